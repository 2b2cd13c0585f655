// Dynamic thread-local storage: objects with one element per thread, created
// and destroyed at run time, reachable from any thread through an accessor.
//
//   zelko::ThreadLocal<Counter> counter;           // one Counter per thread
//   counter->add(1);                                // this thread's element
//   for (auto& c : counter.accessAllThreads()) { total += c.value(); }
//
// Elements die when their thread exits, or all at once when the object is
// destroyed. Objects of one tag share a registry; after fork() the child
// keeps only the forking thread's elements.
#pragma once

#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include <zelko/detail/ThreadLocalDetail.h>

namespace zelko {

template <typename T, typename Tag = void, typename AccessMode = void>
class ThreadLocalPtr {
  using StaticMeta = threadlocal_detail::StaticMeta<Tag, AccessMode>;
  using ElementWrapper = threadlocal_detail::ElementWrapper;

 public:
  constexpr ThreadLocalPtr() = default;
  ThreadLocalPtr(ThreadLocalPtr&& other) noexcept : id_(std::move(other.id_)) {}
  ThreadLocalPtr& operator=(ThreadLocalPtr&& other) noexcept {
    destroy();
    id_ = std::move(other.id_);
    return *this;
  }
  ThreadLocalPtr(ThreadLocalPtr const&) = delete;
  ThreadLocalPtr& operator=(ThreadLocalPtr const&) = delete;
  ~ThreadLocalPtr() { destroy(); }

  // The calling thread's element, or null.
  T* get() const {
    auto& w = StaticMeta::get(&id_);
    return static_cast<T*>(w.ptr);
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  // Takes this thread's element out without destroying it.
  T* release() {
    // The set lock taken below must not be held across a fork: the child's
    // handler rebuilds the sets under their exclusive locks.
    std::shared_lock<SharedMutex> forkGuard(StaticMeta::instance().forkLock);
    auto id = id_.getOrInvalid();
    auto& cache = StaticMeta::localCache();
    if (id == threadlocal_detail::StaticMetaBase::kInvalidEntryId || cache.entry == nullptr ||
        id >= cache.slotCount) {
      auto* entry = StaticMeta::getThreadEntrySlow();
      if (id == threadlocal_detail::StaticMetaBase::kInvalidEntryId || id >= entry->getSlotCount()) {
        return nullptr;
      }
      return static_cast<T*>(entry->releaseElement(id));
    }
    return static_cast<T*>(cache.entry->releaseElement(id));
  }

  // Replaces this thread's element (the old one is destroyed).
  void reset(T* newPtr = nullptr) {
    ElementWrapper w{newPtr, newPtr == nullptr ? 0 : ElementWrapper::deleterFor(&ElementWrapper::defaultDelete<T>)};
    resetWrapper(w);
  }

  // Same, destroying the element later with `deleter(ptr, mode)`.
  template <typename Deleter>
  void reset(T* newPtr, Deleter const& deleter) {
    ElementWrapper w{nullptr, 0};
    if (newPtr != nullptr) {
      w.ptr = newPtr;
      w.deleterWord = ElementWrapper::makeDeleter(
          [deleter](void* p, TLPDestructionMode mode) { deleter(static_cast<T*>(p), mode); });
    }
    resetWrapper(w);
  }

  explicit operator bool() const { return get() != nullptr; }

  class Accessor;
  // Locks the object against thread exits and destruction while iterating.
  Accessor accessAllThreads() const {
    static_assert(!std::is_same_v<Tag, void>, "accessAllThreads needs a tag of its own");
    return Accessor(id_.getOrAllocate(StaticMeta::instance()));
  }

  class Accessor {
    using Set = threadlocal_detail::ThreadEntrySet;

   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = T;
      using difference_type = std::ptrdiff_t;
      using pointer = T*;
      using reference = T&;

      T& operator*() const { return *static_cast<T*>(set_->members[i_].slotCopy.ptr); }
      T* operator->() const { return &**this; }
      Iterator& operator++() {
        ++i_;
        skip();
        return *this;
      }
      bool operator==(Iterator const& o) const { return i_ == o.i_; }
      // Kernel id of the thread holding the current element.
      std::uint64_t getOSThreadId() const { return set_->members[i_].memberEntry->osThreadId; }
      pthread_t getThreadId() const { return set_->members[i_].memberEntry->threadHandle; }

     private:
      friend class Accessor;
      Iterator(Set const* set, std::size_t i) : set_(set), i_(i) { skip(); }
      void skip() {
        while (i_ < set_->members.size() && set_->members[i_].slotCopy.ptr == nullptr) {
          ++i_;
        }
      }
      Set const* set_;
      std::size_t i_;
    };

    Iterator begin() const { return Iterator(&*set_, 0); }
    Iterator end() const { return Iterator(&*set_, set_->members.size()); }

    // Gives the locks back early.
    void release() {
      set_ = decltype(set_)();
      iteration_ = std::unique_lock<SharedMutex>();
      fork_ = std::shared_lock<SharedMutex>();
    }

   private:
    friend class ThreadLocalPtr;
    explicit Accessor(std::uint32_t id)
        : fork_(StaticMeta::instance().forkLock),
          iteration_(StaticMeta::instance().iterationLock),
          set_(StaticMeta::instance().setFor(id).wlock()) {}

    std::shared_lock<SharedMutex> fork_;
    std::unique_lock<SharedMutex> iteration_;
    typename threadlocal_detail::SynchronizedThreadEntrySet::WLockedPtr set_;
  };

 private:
  void resetWrapper(ElementWrapper const& w) {
    auto& meta = StaticMeta::instance();
    std::shared_lock<SharedMutex> forkGuard(meta.forkLock);
    auto id = id_.getOrAllocate(meta);
    auto& cache = StaticMeta::localCache();
    threadlocal_detail::ThreadEntry* entry;
    if (cache.entry == nullptr || id >= cache.slotCount) {
      (void)StaticMeta::getSlowReserveAndCache(&id_);
      entry = StaticMeta::getThreadEntrySlow();
    } else {
      entry = cache.entry;
    }
    try {
      entry->resetElementImplAfterSet(w, id);
    } catch (...) {
      auto copy = w;
      copy.dispose(TLPDestructionMode::OwnerThreadExit);
      throw;
    }
  }

  void destroy() noexcept { StaticMeta::instance().destroy(&id_); }

  mutable threadlocal_detail::StaticMetaBase::EntryID id_;
};

template <typename T, typename Tag = void, typename AccessMode = void>
class ThreadLocal {
 public:
  ThreadLocal() : constructor_([] { return new T(); }) {}
  // `make` returns the new element of a thread on its first access.
  template <typename F>
  explicit ThreadLocal(F make)
    requires std::is_invocable_r_v<T, F>
      : constructor_([make = std::move(make)] { return new T(make()); }) {}

  T* get() const {
    T* p = tlp_.get();
    return p != nullptr ? p : makeTlp();
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  // This thread's element, or null when it has none yet; never creates it.
  T* getIfExist() const { return tlp_.get(); }
  void reset(T* newPtr = nullptr) { tlp_.reset(newPtr); }

  using Accessor = typename ThreadLocalPtr<T, Tag, AccessMode>::Accessor;
  Accessor accessAllThreads() const { return tlp_.accessAllThreads(); }

 private:
  T* makeTlp() const {
    auto* p = constructor_();
    tlp_.reset(p);
    return p;
  }

  mutable ThreadLocalPtr<T, Tag, AccessMode> tlp_;
  std::function<T*()> constructor_;
};

} // namespace zelko

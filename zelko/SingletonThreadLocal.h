// One object per thread and per (type, tag), reached after the first access
// through a per-thread cached pointer, one cache per place that names the
// class: each call written out, or each alias that calls share.
//
//   struct MyTag {};
//   auto& cache = zelko::SingletonThreadLocal<Cache, MyTag>::get();
//   if (auto* c = zelko::SingletonThreadLocal<Cache, MyTag>::try_get()) { ... }  // never creates
//   using Mine = zelko::SingletonThreadLocal<Cache, MyTag>;  // Mine::get() calls share one cache
//
// The object dies when its thread exits; while a thread is exiting, get()
// still returns its object but does not cache it.
#pragma once

#include <unordered_map>
#include <unordered_set>

#include <zelko/ThreadLocal.h>
#include <zelko/detail/ThreadIsDying.h>
#include <zelko/detail/UniqueInstance.h>

namespace zelko {

namespace detail {

struct DefaultTag {};

template <typename T>
struct DefaultMake {
  T* operator()(unsigned char (&buf)[sizeof(T)]) const { return ::new (buf) T(); }
};

// Bookkeeping that lets per-thread caches point at a thread's object and be
// cleared before that object dies.
struct SingletonThreadLocalState {
  struct LocalCache {
    void* cachedObject = nullptr;
  };
  struct LocalLifetime;

  struct Tracking {
    std::unordered_map<LocalCache*, std::uint64_t> cacheRefs;
    std::unordered_map<LocalLifetime*, std::unordered_set<LocalCache*>> lifetimeCaches;

    Tracking() = default;
    ~Tracking() {
      for (auto& [cache, refs] : cacheRefs) {
        cache->cachedObject = nullptr;
      }
    }
    Tracking(Tracking const&) = delete;
    Tracking& operator=(Tracking const&) = delete;
  };

  struct LocalLifetime {
    // Points the cache at the object and records it under this lifetime.
    void track(LocalCache& cache, Tracking& tracking, void* object) {
      cache.cachedObject = object;
      auto inserted = tracking.lifetimeCaches[this].insert(&cache).second;
      tracking.cacheRefs[&cache] += inserted ? 1 : 0;
    }
    // Forgets this lifetime's caches, clearing those nobody else tracks.
    void destroy(Tracking& tracking) {
      auto& caches = tracking.lifetimeCaches[this];
      for (auto* cache : caches) {
        auto it = tracking.cacheRefs.find(cache);
        if (it != tracking.cacheRefs.end() && --it->second == 0) {
          tracking.cacheRefs.erase(it);
          cache->cachedObject = nullptr;
        }
      }
      tracking.lifetimeCaches.erase(this);
    }
  };
};

} // namespace detail

namespace detail {

// The per-thread object of one (T, Tag) and the slow paths shared by every
// site that names it.
template <typename T, typename Tag, typename Make, typename TLTag>
class SingletonThreadLocalBase {
 protected:
  using State = SingletonThreadLocalState;

  struct Wrapper {
    alignas(T) unsigned char buffer[sizeof(T)];
    T* object;
    State::Tracking tracking;

    // Built in the body: the buffer is storage, not a value read before
    // its initialisation (clang warns on a member initializer here).
    Wrapper() { object = Make{}(buffer); }
    ~Wrapper() {
      // Caches go first, so nothing can reach the object while it dies.
      tracking.~Tracking();
      ::new (&tracking) State::Tracking();
      object->~T();
    }
  };

  using WrapperTL = ThreadLocal<Wrapper, TLTag>;

  struct LocalLifetime : State::LocalLifetime {
    ~LocalLifetime() {
      auto& wrapper = getWrapper();
      destroy(wrapper.tracking);
    }
  };

  static WrapperTL& getWrapperTL() { return StaticSingletonManager::create<WrapperTL, SingletonThreadLocalBase>(); }
  static Wrapper& getWrapper() { return *getWrapperTL(); }

  [[gnu::noinline]] static T& getSlow(State::LocalCache& cache) {
    (void)&unique;
    auto& wrapper = getWrapper();
    if (threadlocal_detail::StaticMetaBase::dying()) {
      return *wrapper.object;
    }
    static thread_local LocalLifetime lifetime;
    lifetime.track(cache, wrapper.tracking, wrapper.object);
    return *wrapper.object;
  }

  static T* tryGetSlow() {
    auto* wrapper = getWrapperTL().getIfExist();
    return wrapper != nullptr ? wrapper->object : nullptr;
  }

 public:
  // Every thread's object, with the locks of the thread-local registry held
  // while the accessor lives.
  class Accessor {
   public:
    using Inner = typename WrapperTL::Accessor;
    class Iterator {
     public:
      explicit Iterator(typename Inner::Iterator it) : it_(it) {}
      T& operator*() const { return *it_->object; }
      T* operator->() const { return it_->object; }
      Iterator& operator++() {
        ++it_;
        return *this;
      }
      bool operator==(const Iterator& o) const { return it_ == o.it_; }
      bool operator!=(const Iterator& o) const { return it_ != o.it_; }
      auto getThreadId() const { return it_.getThreadId(); }
      auto getOSThreadId() const { return it_.getOSThreadId(); }

     private:
      typename Inner::Iterator it_;
    };
    explicit Accessor(Inner inner) : inner_(std::move(inner)) {}
    Iterator begin() const { return Iterator(inner_.begin()); }
    Iterator end() const { return Iterator(inner_.end()); }

   private:
    Inner inner_;
  };
  static Accessor accessAllThreads() { return Accessor(getWrapperTL().accessAllThreads()); }

  static inline UniqueInstance unique{
      UniqueInstance::tag_t<SingletonThreadLocalBase>{},
      UniqueInstance::tag_t<T, Tag>{},
      UniqueInstance::tag_t<Make, TLTag>{}};
};

} // namespace detail

// `Site` is what gives each use its own cache: left to its default, every
// place that names the class (a call, or an alias that calls go through)
// gets a closure type of its own, and with it a cache of its own. (The
// closure has a spelled-out return type: g++ 12 mishandles the deduced one
// inside templates.)
template <
    typename T,
    typename Tag = detail::DefaultTag,
    typename Make = detail::DefaultMake<T>,
    typename TLTag = std::conditional_t<std::is_same_v<Tag, detail::DefaultTag>, void, Tag>,
    typename Site = decltype([]() -> void {})>
class SingletonThreadLocal : public detail::SingletonThreadLocalBase<T, Tag, Make, TLTag> {
  using Base = detail::SingletonThreadLocalBase<T, Tag, Make, TLTag>;

  // Read by the inline fast path; pointed at the thread's object by the
  // first get() of this site and cleared before that object dies.
  static inline thread_local detail::SingletonThreadLocalState::LocalCache cache_;

 public:
  // The calling thread's object, created on first use.
  static T& get() {
    if (auto* p = cache_.cachedObject) {
      return *static_cast<T*>(p);
    }
    return Base::getSlow(cache_);
  }

  // The calling thread's object, or null when it has none yet; never creates.
  static T* try_get() {
    if (auto* p = cache_.cachedObject) {
      return static_cast<T*>(p);
    }
    return Base::tryGetSlow();
  }

  // Whether this site's cache holds the calling thread's object, so that
  // get() takes the fast path. For diagnostics and tests.
  static bool cached() noexcept { return cache_.cachedObject != nullptr; }
};

} // namespace zelko

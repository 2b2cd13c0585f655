// One object per thread and per (type, tag), reached after the first access
// through a per-thread cached pointer (one per call-site type).
//
//   struct MyTag {};
//   auto& cache = zelko::SingletonThreadLocal<Cache, MyTag>::get();
//   if (auto* c = zelko::SingletonThreadLocal<Cache, MyTag>::try_get()) { ... }  // never creates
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

template <
    typename T,
    typename Tag = detail::DefaultTag,
    typename Make = detail::DefaultMake<T>,
    typename TLTag = std::conditional_t<std::is_same_v<Tag, detail::DefaultTag>, void, Tag>>
class SingletonThreadLocal {
  using State = detail::SingletonThreadLocalState;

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

  static WrapperTL& getWrapperTL() {
    return detail::StaticSingletonManager::create<WrapperTL, SingletonThreadLocal>();
  }
  static Wrapper& getWrapper() { return *getWrapperTL(); }

  // One cache per call-site type: sites that name their own type get their
  // own cache, all of them pointing at the thread's one object.
  template <typename Site>
  static State::LocalCache& localCache() {
    static thread_local State::LocalCache cache;
    return cache;
  }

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

 public:
  // The calling thread's object, created on first use. `Site` picks the
  // cache the fast path reads (one per type given; the default is shared).
  template <typename Site = void>
  static T& get() {
    auto& cache = localCache<Site>();
    if (auto* p = cache.cachedObject) {
      return *static_cast<T*>(p);
    }
    return getSlow(cache);
  }

  // The calling thread's object, or null when it has none yet.
  static T* try_get() {
    auto* wrapper = getWrapperTL().getIfExist();
    return wrapper != nullptr ? wrapper->object : nullptr;
  }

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

  static inline detail::UniqueInstance unique{
      detail::UniqueInstance::tag_t<SingletonThreadLocal>{},
      detail::UniqueInstance::tag_t<T, Tag>{},
      detail::UniqueInstance::tag_t<Make, TLTag>{}};
};

} // namespace zelko

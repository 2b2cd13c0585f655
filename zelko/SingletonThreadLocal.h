// One object per thread and per (type, tag), reached through a per-thread
// cached pointer after the first access.
//
//   struct MyTag {};
//   auto& cache = zelko::SingletonThreadLocal<Cache, MyTag>::get();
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
  // The calling thread's object, created on first use.
  static T& get() {
    auto& cache = localCache();
    if (auto* p = cache.cachedObject) {
      return *static_cast<T*>(p);
    }
    return getSlow(cache);
  }

  static inline detail::UniqueInstance unique{
      detail::UniqueInstance::tag_t<SingletonThreadLocal>{},
      detail::UniqueInstance::tag_t<T, Tag>{},
      detail::UniqueInstance::tag_t<Make, TLTag>{}};
};

} // namespace zelko

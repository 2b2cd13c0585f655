#include <zelko/debugging/symbolizer/SymbolCache.h>

#include <gflags/gflags.h>

#include <array>

#include <zelko/Synchronized.h>
#include <zelko/container/EvictingCacheMap.h>
#include <zelko/container/GenerationalCacheMap.h>
#include <zelko/synchronization/SharedMutex.h>

DEFINE_uint64(zelko_symbolizer_symbol_cache_capacity, 50000,
              "Capacity of each process-wide symbol cache returned by "
              "zelko::symbolizer::getSharedSymbolCache(), one per LocationInfoMode. An entry "
              "costs roughly 200 bytes, and a cache only grows to what it is actually used "
              "for. Zero disables symbol caching.");

namespace zelko::symbolizer {

namespace {

class LruSymbolCache : public SymbolCacheBase {
 public:
  explicit LruSymbolCache(size_t capacity) : map_(std::in_place, capacity, 1) {}

  // Exclusive even for lookups: a hit reorders the LRU list.
  bool find(uintptr_t address, SymbolizedFrames& frames) override {
    auto map = map_.wlock();
    auto it = map->find(address);
    if (it == map->end()) {
      return false;
    }
    if (&it.value() != &frames) {
      frames = it.value();
    }
    return true;
  }

  void set(uintptr_t address, SymbolizedFrames&& frames) override {
    map_.wlock()->set(address, std::move(frames), true);
  }

 private:
  Synchronized<EvictingCacheMap<uintptr_t, SymbolizedFrames>, SharedMutex> map_;
};

// Lock-free on the common path: the process-wide caches serve stack traces
// taken on many threads at once.
class GenerationalSymbolCache : public SymbolCacheBase {
 public:
  explicit GenerationalSymbolCache(size_t capacity) : map_(capacity) {}

  bool find(uintptr_t address, SymbolizedFrames& frames) override {
    auto ref = map_.find(address);
    if (!ref) {
      return false;
    }
    if (ref.get() != &frames) {
      frames = *ref;
    }
    return true;
  }

  void set(uintptr_t address, SymbolizedFrames&& frames) override {
    map_.set(address, std::move(frames));
  }

 private:
  GenerationalCacheMap<uintptr_t, SymbolizedFrames> map_;
};

class NullSymbolCache : public SymbolCacheBase {
 public:
  bool find(uintptr_t, SymbolizedFrames&) override { return false; }
  void set(uintptr_t, SymbolizedFrames&&) override {}
};

} // namespace

std::unique_ptr<SymbolCacheBase> makeLruSymbolCache(size_t capacity) {
  return std::make_unique<LruSymbolCache>(capacity);
}

std::unique_ptr<SymbolCacheBase> makeGenerationalSymbolCache(size_t capacity) {
  return std::make_unique<GenerationalSymbolCache>(capacity);
}

std::unique_ptr<SymbolCacheBase> makeNullSymbolCache() {
  return std::make_unique<NullSymbolCache>();
}

SymbolCacheBase& getSharedSymbolCache(LocationInfoMode mode) {
  static auto* caches = [] {
    auto* a = new std::array<std::unique_ptr<SymbolCacheBase>, 4>();
    uint64_t capacity = FLAGS_zelko_symbolizer_symbol_cache_capacity;
    for (auto& c : *a) {
      c = capacity != 0 ? makeGenerationalSymbolCache(capacity) : makeNullSymbolCache();
    }
    return a;
  }();
  return *(*caches)[static_cast<size_t>(mode) & 3];
}

} // namespace zelko::symbolizer

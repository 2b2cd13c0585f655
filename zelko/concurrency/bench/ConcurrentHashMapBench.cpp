// Our concurrent hash map beside a std::unordered_map behind one std::mutex
// and TBB's concurrent_hash_map, on the same 64-bit keys: T threads each run
// a fixed mix of lookups (9 in 10 hits) and, in the mixed runs, writes
// (replace or erase-and-reinsert) over a map preloaded with 4096 keys (in
// cache) or 262144 keys (mostly not).
#include <benchmark/benchmark.h>

#include <tbb/concurrent_hash_map.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zelko/concurrency/ConcurrentHashMap.h>

namespace {

constexpr int kOpsPerThread = 1 << 16;

// Scrambled so that keys are not dense in their low bits.
uint64_t keyOf(uint64_t i) {
  return i * 0x9E3779B97F4A7C15ull;
}

struct OursMap {
  zelko::ConcurrentHashMap<uint64_t, uint64_t> m;
  void put(uint64_t k, uint64_t v) { m.insert_or_assign(k, uint64_t(v)); }
  bool get(uint64_t k, uint64_t& v) {
    auto it = m.find(k);
    if (it == m.cend()) {
      return false;
    }
    v = it->second;
    return true;
  }
  void erase(uint64_t k) { m.erase(k); }
};

struct MutexMap {
  std::mutex mutex;  // guards m
  std::unordered_map<uint64_t, uint64_t> m;
  void put(uint64_t k, uint64_t v) {
    std::lock_guard<std::mutex> g(mutex);
    m[k] = v;
  }
  bool get(uint64_t k, uint64_t& v) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = m.find(k);
    if (it == m.end()) {
      return false;
    }
    v = it->second;
    return true;
  }
  void erase(uint64_t k) {
    std::lock_guard<std::mutex> g(mutex);
    m.erase(k);
  }
};

struct TbbMap {
  using Map = tbb::concurrent_hash_map<uint64_t, uint64_t>;
  Map m;
  void put(uint64_t k, uint64_t v) {
    Map::accessor a;
    m.insert(a, k);
    a->second = v;
  }
  bool get(uint64_t k, uint64_t& v) {
    Map::const_accessor a;
    if (!m.find(a, k)) {
      return false;
    }
    v = a->second;
    return true;
  }
  void erase(uint64_t k) { m.erase(k); }
};

// writePercent of the operations write; the rest look up.
template <typename MapT>
void run(benchmark::State& state, int writePercent) {
  int threads = static_cast<int>(state.range(0));
  const auto kKeys = static_cast<uint64_t>(state.range(1));
  MapT map;
  for (uint64_t i = 0; i < kKeys; ++i) {
    map.put(keyOf(i), i);
  }
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        uint64_t sum = 0;
        for (int i = 0; i < kOpsPerThread; ++i) {
          uint64_t r = rng();
          // One lookup in ten misses (keys past the preloaded range).
          uint64_t k = keyOf(r % (kKeys + kKeys / 9));
          if (static_cast<int>((r >> 40) % 100) < writePercent) {
            if ((r >> 32) & 1) {
              map.put(k, r);
            } else {
              map.erase(k);
              map.put(k, r);
            }
          } else {
            uint64_t v = 0;
            if (map.get(k, v)) {
              sum += v;
            }
          }
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    for (auto& th : ts) {
      th.join();
    }
  }
  state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

void BM_Ours_Find(benchmark::State& s) { run<OursMap>(s, 0); }
void BM_Anchor_MutexFind(benchmark::State& s) { run<MutexMap>(s, 0); }
void BM_Anchor_TbbFind(benchmark::State& s) { run<TbbMap>(s, 0); }
void BM_Ours_Mixed(benchmark::State& s) { run<OursMap>(s, 10); }
void BM_Anchor_MutexMixed(benchmark::State& s) { run<MutexMap>(s, 10); }
void BM_Anchor_TbbMixed(benchmark::State& s) { run<TbbMap>(s, 10); }

#define HASHMAP_BENCH(fn, name)                                                     \
  BENCHMARK(fn)                                                                     \
      ->Name(name)                                                                  \
      ->ArgNames({"threads", "keys"})                                               \
      ->ArgsProduct({{1, 4}, {1 << 12, 1 << 18}})                                   \
      ->UseRealTime()                                                               \
      ->Unit(benchmark::kMillisecond)

HASHMAP_BENCH(BM_Ours_Find, "BM_Ours/Find");
HASHMAP_BENCH(BM_Anchor_MutexFind, "BM_Anchor/MutexUnorderedMap/Find");
HASHMAP_BENCH(BM_Anchor_TbbFind, "BM_Anchor/TbbConcurrentHashMap/Find");
HASHMAP_BENCH(BM_Ours_Mixed, "BM_Ours/Mixed10PercentWrites");
HASHMAP_BENCH(BM_Anchor_MutexMixed, "BM_Anchor/MutexUnorderedMap/Mixed10PercentWrites");
HASHMAP_BENCH(BM_Anchor_TbbMixed, "BM_Anchor/TbbConcurrentHashMap/Mixed10PercentWrites");

} // namespace

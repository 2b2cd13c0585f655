// F14 maps beside std::unordered_map and absl::flat_hash_map on identical
// keys: insert n keys into an empty map, look up present keys (hit) and
// absent keys (miss), erase all n keys. u64 keys are random 64-bit numbers,
// string keys short (13 characters, no heap) decimal-hex texts. Each map uses
// its default hasher.
#include <zelko/container/F14Map.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

template <typename K>
struct Keys;

template <>
struct Keys<std::uint64_t> {
  static std::vector<std::uint64_t> make(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> v(n);
    for (auto& k : v) {
      k = rng();
    }
    return v;
  }
};

template <>
struct Keys<std::string> {
  static std::vector<std::string> make(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> v(n);
    char buf[16];
    for (auto& k : v) {
      std::snprintf(buf, sizeof(buf), "k%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffull));
      k = buf;
    }
    return v;
  }
};

// Keys shared by all maps of one kind and size (built once).
template <typename K>
std::vector<K> const& presentKeys(std::size_t n) {
  static std::unordered_map<std::size_t, std::vector<K>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v = Keys<K>::make(n, 1);
  }
  return v;
}
template <typename K>
std::vector<K> const& absentKeys(std::size_t n) {
  static std::unordered_map<std::size_t, std::vector<K>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v = Keys<K>::make(n, 2); // another seed: collisions with the present set are negligible
  }
  return v;
}
// A shuffled copy so that lookups do not follow insertion order.
template <typename K>
std::vector<K> const& shuffledKeys(std::size_t n) {
  static std::unordered_map<std::size_t, std::vector<K>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v = presentKeys<K>(n);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(3));
  }
  return v;
}

template <typename Map>
void fill(Map& m, std::vector<typename Map::key_type> const& keys) {
  std::uint64_t i = 0;
  for (auto const& k : keys) {
    m[k] = i++;
  }
}

template <typename Map>
void insertBench(benchmark::State& state) {
  using K = typename Map::key_type;
  auto n = static_cast<std::size_t>(state.range(0));
  auto const& keys = presentKeys<K>(n);
  for (auto _ : state) {
    Map m;
    fill(m, keys);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    { Map dying(std::move(m)); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <typename Map, bool Hit>
void findBench(benchmark::State& state) {
  using K = typename Map::key_type;
  auto n = static_cast<std::size_t>(state.range(0));
  Map m;
  fill(m, presentKeys<K>(n));
  auto const& probes = Hit ? shuffledKeys<K>(n) : absentKeys<K>(n);
  std::size_t i = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    auto it = m.find(probes[i]);
    found += it != m.end() ? it->second : 1;
    if (++i == probes.size()) {
      i = 0;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

template <typename Map>
void eraseBench(benchmark::State& state) {
  using K = typename Map::key_type;
  auto n = static_cast<std::size_t>(state.range(0));
  auto const& keys = shuffledKeys<K>(n);
  for (auto _ : state) {
    state.PauseTiming();
    Map m;
    fill(m, presentKeys<K>(n));
    state.ResumeTiming();
    for (auto const& k : keys) {
      m.erase(k);
    }
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <typename K>
using Ours = zelko::F14FastMap<K, std::uint64_t>;
template <typename K>
using Std = std::unordered_map<K, std::uint64_t>;
template <typename K>
using Absl = absl::flat_hash_map<K, std::uint64_t>;

template <typename K>
void registerAll(const char* keyName) {
  struct Kind {
    const char* who;
    void (*insert)(benchmark::State&);
    void (*hit)(benchmark::State&);
    void (*miss)(benchmark::State&);
    void (*erase)(benchmark::State&);
  };
  Kind kinds[] = {
      {"BM_Ours/F14FastMap", insertBench<Ours<K>>, findBench<Ours<K>, true>, findBench<Ours<K>, false>,
       eraseBench<Ours<K>>},
      {"BM_Anchor/absl_flat_hash_map", insertBench<Absl<K>>, findBench<Absl<K>, true>,
       findBench<Absl<K>, false>, eraseBench<Absl<K>>},
      {"BM_Anchor/std_unordered_map", insertBench<Std<K>>, findBench<Std<K>, true>,
       findBench<Std<K>, false>, eraseBench<Std<K>>},
  };
  const bool isU64 = std::string(keyName) == "u64";
  for (auto const& kind : kinds) {
    auto name = [&](const char* op) { return std::string(kind.who) + "/" + keyName + "_" + op; };
    auto* ins = benchmark::RegisterBenchmark(name("insert").c_str(), kind.insert);
    auto* hit = benchmark::RegisterBenchmark(name("hit").c_str(), kind.hit);
    auto* miss = benchmark::RegisterBenchmark(name("miss").c_str(), kind.miss);
    auto* era = benchmark::RegisterBenchmark(name("erase").c_str(), kind.erase);
    for (auto* b : {ins, hit, miss, era}) {
      b->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);
    }
    // 10^7 entries only where it says something new: a few cases.
    benchmark::RegisterBenchmark(name("insert").c_str(), kind.insert)
        ->Arg(10000000)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("hit").c_str(), kind.hit)->Arg(10000000);
    if (isU64) {
      benchmark::RegisterBenchmark(name("miss").c_str(), kind.miss)->Arg(10000000);
      benchmark::RegisterBenchmark(name("erase").c_str(), kind.erase)
          ->Arg(10000000)->Iterations(2)->Unit(benchmark::kMillisecond);
    }
  }
}

const bool registered = [] {
  registerAll<std::uint64_t>("u64");
  registerAll<std::string>("string");
  return true;
}();

} // namespace

// Reaching the calling thread's object once it exists: our per-site cached
// singleton beside a function-local C++ thread_local of the same type (the
// language's own per-thread singleton, with its guard check).
#include <benchmark/benchmark.h>

#include <string>

#include <zelko/SingletonThreadLocal.h>

namespace {

struct PerThread {
  std::string name = "per-thread object";
  long counter = 0;
};
struct BenchTag {};

using Ours = zelko::SingletonThreadLocal<PerThread, BenchTag>;

PerThread& anchorGet() {
  static thread_local PerThread object;
  return object;
}

void BM_Ours_GetExisting(benchmark::State& state) {
  Ours::get();
  for (auto _ : state) {
    auto& o = Ours::get();
    ++o.counter;
    benchmark::DoNotOptimize(&o);
  }
}
BENCHMARK(BM_Ours_GetExisting)->ThreadRange(1, 8);

void BM_Anchor_ThreadLocalKeyword(benchmark::State& state) {
  anchorGet();
  for (auto _ : state) {
    auto& o = anchorGet();
    ++o.counter;
    benchmark::DoNotOptimize(&o);
  }
}
BENCHMARK(BM_Anchor_ThreadLocalKeyword)->ThreadRange(1, 8);

void BM_Ours_TryGetExisting(benchmark::State& state) {
  Ours::get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Ours::try_get());
  }
}
BENCHMARK(BM_Ours_TryGetExisting);

} // namespace

BENCHMARK_MAIN();

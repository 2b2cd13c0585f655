// The per-thread reference count beside one shared atomic count, on the same
// increment-decrement pairs: uncontended (one thread) and from 4 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include <zelko/experimental/TLRefCount.h>

static void BM_Ours_TLRefCountIncDec(benchmark::State& state) {
  static zelko::TLRefCount* count = nullptr;
  if (state.thread_index() == 0) {
    count = new zelko::TLRefCount();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(++*count);
    benchmark::DoNotOptimize(--*count);
  }
  if (state.thread_index() == 0) {
    delete count;
  }
}
BENCHMARK(BM_Ours_TLRefCountIncDec)->Threads(1)->Threads(4)->UseRealTime();

static void BM_Anchor_AtomicIncDec(benchmark::State& state) {
  alignas(64) static std::atomic<std::int64_t> count{1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(count.fetch_add(1, std::memory_order_acq_rel) + 1);
    benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel) - 1);
  }
}
BENCHMARK(BM_Anchor_AtomicIncDec)->Threads(1)->Threads(4)->UseRealTime();

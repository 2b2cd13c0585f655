// A promise, ten value continuations and a blocking get: ours beside
// std::promise/std::future (which has no continuations: the ten steps run
// after get) and boost::future with then(). Allocations per iteration are
// counted by the replaced global operator new of this program.
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#define BOOST_THREAD_VERSION 4
#define BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION
#include <boost/thread/future.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

#include <zelko/futures/Future.h>

namespace {
std::atomic<uint64_t> gAllocations{0};
} // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

template <class F>
void runCounted(benchmark::State& state, F&& body) {
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    body();
  }
  state.counters["allocs_per_iter"] =
      benchmark::Counter(double(gAllocations.load() - before) / double(state.iterations()));
}

void BM_Ours_PromiseThen10Get(benchmark::State& state) {
  long sum = 0;
  runCounted(state, [&] {
    zelko::Promise<int> p;
    auto f = p.getFuture();
    auto g = std::move(f)
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; })
                 .thenValue([](int v) { return v + 1; });
    p.setValue(1);
    sum += std::move(g).get();
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Ours_PromiseThen10Get);

void BM_Anchor_StdPromiseGet10Steps(benchmark::State& state) {
  long sum = 0;
  runCounted(state, [&] {
    std::promise<int> p;
    auto f = p.get_future();
    p.set_value(1);
    int v = f.get();
    for (int i = 0; i < 10; ++i) {
      benchmark::DoNotOptimize(v = v + 1);
    }
    sum += v;
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Anchor_StdPromiseGet10Steps);

void BM_Anchor_BoostPromiseThen10Get(benchmark::State& state) {
  long sum = 0;
  using BF = boost::future<int>;
  auto step = [] { return [](BF f) { return f.get() + 1; }; };
  runCounted(state, [&] {
    boost::promise<int> p;
    auto f = p.get_future();
    auto g = f.then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step())
                 .then(boost::launch::sync, step());
    p.set_value(1);
    sum += g.get();
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Anchor_BoostPromiseThen10Get);

} // namespace

BENCHMARK_MAIN();

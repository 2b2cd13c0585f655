// A promise fulfilled and consumed through our future core beside
// std::promise / std::future, on one thread and across two.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <zelko/futures/detail/Core.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;
using namespace zelko::futures::detail;

static void BM_Ours_CoreFulfillConsume(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) {
    auto* core = Core<int>::make();
    core->setResult(Try<int>(1));
    core->setCallback([&sum](Executor::KeepAlive<>&&, Try<int>&& t) { sum += *t; }, nullptr,
                      InlineContinuation::allowed);
    core->detachOne();
    core->detachOne();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Ours_CoreFulfillConsume);

static void BM_Anchor_StdPromiseFulfillConsume(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) {
    std::promise<int> p;
    auto f = p.get_future();
    p.set_value(1);
    sum += f.get();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Anchor_StdPromiseFulfillConsume);

// The consumer waits (baton in the callback) while another thread fulfils.
static void BM_Ours_CoreCrossThread(benchmark::State& state) {
  for (auto _ : state) {
    auto* core = Core<int>::make();
    Baton<> done;
    int got = 0;
    core->setCallback(
        [&](Executor::KeepAlive<>&&, Try<int>&& t) {
          got = *t;
          done.post();
        },
        nullptr, InlineContinuation::allowed);
    std::thread producer([core] {
      core->setResult(Try<int>(2));
      core->detachOne();
    });
    done.wait();
    core->detachOne();
    producer.join();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Ours_CoreCrossThread)->UseRealTime();

static void BM_Anchor_StdPromiseCrossThread(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<int> p;
    auto f = p.get_future();
    std::thread producer([&p] { p.set_value(2); });
    benchmark::DoNotOptimize(f.get());
    producer.join();
  }
}
BENCHMARK(BM_Anchor_StdPromiseCrossThread)->UseRealTime();

// Our unbounded MPMC queue beside moodycamel::ConcurrentQueue: P producers
// push 65536 items in total, one consumer takes them all.
#include <benchmark/benchmark.h>

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <thread>
#include <vector>

#include <zelko/concurrency/UnboundedQueue.h>

namespace {
constexpr int kItems = 1 << 16;

template <typename Push, typename Pop>
void runProducersConsumer(int producers, Push push, Pop pop) {
  std::vector<std::thread> ts;
  int per = kItems / producers;
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < per; ++i) {
        push(p * per + i);
      }
    });
  }
  long sum = 0;
  for (int i = 0; i < per * producers; ++i) {
    sum += pop();
  }
  benchmark::DoNotOptimize(sum);
  for (auto& t : ts) {
    t.join();
  }
}
} // namespace

static void BM_Ours_UnboundedQueue(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zelko::UMPMCQueue<int, false> q;
    runProducersConsumer(
        producers, [&](int v) { q.enqueue(v); }, [&] { return q.dequeue(); });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Ours_UnboundedQueue)->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same run through the queue's single-consumer form (the benchmark has
// one consumer), and with one producer through the single-sided form.
static void BM_Ours_UnboundedQueueOneConsumer(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zelko::UnboundedQueue<int, false, true, false> q;
    runProducersConsumer(
        producers, [&](int v) { q.enqueue(v); }, [&] { return q.dequeue(); });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Ours_UnboundedQueueOneConsumer)->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Ours_UnboundedQueueOneProducerOneConsumer(benchmark::State& state) {
  for (auto _ : state) {
    zelko::USPSCQueue<int, false> q;
    runProducersConsumer(
        1, [&](int v) { q.enqueue(v); }, [&] { return q.dequeue(); });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Ours_UnboundedQueueOneProducerOneConsumer)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Anchor_MoodycamelQueue(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    moodycamel::ConcurrentQueue<int> q;
    runProducersConsumer(
        producers, [&](int v) { q.enqueue(v); },
        [&] {
          int v;
          while (!q.try_dequeue(v)) {
          }
          return v;
        });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Anchor_MoodycamelQueue)->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// Our CPU thread pool beside boost::asio::thread_pool on identical work:
// a million tiny tasks from 1 and from 15 producers, and the latency of
// waking an idle pool for one task.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;

namespace {

constexpr size_t kWorkers = 8;
constexpr int kTasks = 1000000;

struct OursPool {
  CPUThreadPoolExecutor pool{std::make_pair(kWorkers, kWorkers), CPUThreadPoolExecutor::defaultThreadFactory()};
  template <typename F>
  void post(F&& f) {
    pool.add(std::forward<F>(f));
  }
};

struct AnchorPool {
  boost::asio::thread_pool pool{kWorkers};
  template <typename F>
  void post(F&& f) {
    boost::asio::post(pool, std::forward<F>(f));
  }
  ~AnchorPool() { pool.join(); }
};

template <typename Pool>
void tinyTasks(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Pool pool;
  for (auto _ : state) {
    std::atomic<int> done{0};
    Baton<> finished;
    std::vector<std::thread> threads;
    const int perProducer = kTasks / producers;
    const int total = perProducer * producers;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < perProducer; ++i) {
          pool.post([&] {
            if (done.fetch_add(1, std::memory_order_relaxed) + 1 == total) {
              finished.post();
            }
          });
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    finished.wait();
    state.SetItemsProcessed(state.items_processed() + total);
  }
}

template <typename Pool>
void wakeUpLatency(benchmark::State& state) {
  Pool pool;
  for (auto _ : state) {
    // Long enough for every worker to go to sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    Baton<> ran;
    std::chrono::steady_clock::time_point reached;
    auto start = std::chrono::steady_clock::now();
    pool.post([&] {
      reached = std::chrono::steady_clock::now();
      ran.post();
    });
    ran.wait();
    state.SetIterationTime(std::chrono::duration<double>(reached - start).count());
  }
}

} // namespace

static void BM_Ours_TinyTasks1M(benchmark::State& state) { tinyTasks<OursPool>(state); }
static void BM_Anchor_TinyTasks1M(benchmark::State& state) { tinyTasks<AnchorPool>(state); }
BENCHMARK(BM_Ours_TinyTasks1M)->ArgName("producers")->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_TinyTasks1M)->ArgName("producers")->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Ours_WakeUpLatency(benchmark::State& state) { wakeUpLatency<OursPool>(state); }
static void BM_Anchor_WakeUpLatency(benchmark::State& state) { wakeUpLatency<AnchorPool>(state); }
BENCHMARK(BM_Ours_WakeUpLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anchor_WakeUpLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

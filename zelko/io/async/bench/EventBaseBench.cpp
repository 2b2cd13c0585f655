// Cross-thread hand-off and timer churn of the event loop beside Boost.Asio's
// io_context on the same work.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/HHWheelTimer.h>

namespace {

using Clock = std::chrono::steady_clock;

// A loop running on its own thread for the benchmark's lifetime.
struct OurLoop {
  zelko::EventBase evb;
  std::thread thread{[this] { evb.loopForever(); }};
  OurLoop() { evb.waitUntilRunning(); }
  ~OurLoop() {
    evb.terminateLoopSoon();
    thread.join();
  }
  template <typename F>
  void post(F&& f) {
    evb.runInEventBaseThread(std::forward<F>(f));
  }
};

// The same with no per-pass limit on queued functions.
struct OurUnboundedLoop : OurLoop {
  OurUnboundedLoop() {
    evb.runInEventBaseThreadAndWait([this] { evb.setMaxReadAtOnce(0); });
  }
};

struct AsioLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~AsioLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <typename F>
  void post(F&& f) {
    boost::asio::post(io, std::forward<F>(f));
  }
};

// One producer posts a batch of tasks; the batch ends when the loop ran them all.
template <typename Loop>
void crossThreadPost(benchmark::State& state) {
  Loop loop;
  const int64_t batch = state.range(0);
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < batch; ++i) {
      loop.post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    while (done.load(std::memory_order_acquire) != batch) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// One post to an idle loop and the time until it runs there.
template <typename Loop>
void wakeLatency(benchmark::State& state) {
  Loop loop;
  std::atomic<int64_t> ranAt{0};
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the loop go to sleep
    ranAt.store(0, std::memory_order_relaxed);
    auto start = Clock::now();
    loop.post([&ranAt] { ranAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release); });
    int64_t at;
    while ((at = ranAt.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::time_point(Clock::duration(at)) - start).count());
  }
}

void BM_Ours_CrossThreadPost(benchmark::State& state) { crossThreadPost<OurLoop>(state); }
void BM_Ours_CrossThreadPostUnbounded(benchmark::State& state) { crossThreadPost<OurUnboundedLoop>(state); }
void BM_Anchor_CrossThreadPost(benchmark::State& state) { crossThreadPost<AsioLoop>(state); }
void BM_Ours_WakeLatency(benchmark::State& state) { wakeLatency<OurLoop>(state); }
void BM_Anchor_WakeLatency(benchmark::State& state) { wakeLatency<AsioLoop>(state); }

struct NoopCallback : zelko::HHWheelTimer::Callback {
  void timeoutExpired() noexcept override {}
  void callbackCanceled() noexcept override {}
};

// Schedule and cancel one timer per item, 1,000,000 items per iteration.
void BM_Ours_TimerScheduleCancel(benchmark::State& state) {
  zelko::EventBase evb;
  auto& wheel = evb.timer();
  NoopCallback cb;
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      wheel.scheduleTimeout(&cb, std::chrono::milliseconds(1000 + (i & 1023)));
      cb.cancelTimeout();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_Anchor_TimerScheduleCancel(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      timer.expires_after(std::chrono::milliseconds(1000 + (i & 1023)));
      timer.async_wait([](const boost::system::error_code&) {});
      timer.cancel();
      if ((i & 1023) == 1023) {
        io.poll();  // run the cancelled waits' handlers
        io.restart();
      }
    }
    io.poll();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

} // namespace

BENCHMARK(BM_Ours_CrossThreadPost)->Arg(10000)->UseRealTime()->Name("BM_Ours/CrossThreadPost/10000");
BENCHMARK(BM_Ours_CrossThreadPostUnbounded)->Arg(10000)->UseRealTime()->Name("BM_Ours/CrossThreadPostNoReadLimit/10000");
BENCHMARK(BM_Anchor_CrossThreadPost)->Arg(10000)->UseRealTime()->Name("BM_Anchor/CrossThreadPost/10000");
BENCHMARK(BM_Ours_WakeLatency)->UseManualTime()->Name("BM_Ours/WakeLatency");
BENCHMARK(BM_Anchor_WakeLatency)->UseManualTime()->Name("BM_Anchor/WakeLatency");
BENCHMARK(BM_Ours_TimerScheduleCancel)->Unit(benchmark::kMillisecond)->Name("BM_Ours/TimerScheduleCancel/1000000");
BENCHMARK(BM_Anchor_TimerScheduleCancel)->Unit(benchmark::kMillisecond)->Name("BM_Anchor/TimerScheduleCancel/1000000");

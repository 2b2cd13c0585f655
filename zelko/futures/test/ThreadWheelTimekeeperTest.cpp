#include <zelko/futures/ThreadWheelTimekeeper.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <zelko/futures/HeapTimekeeper.h>

using namespace zelko;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(ThreadWheelTimekeeper, FiresAfterTheRoundedUpDuration) {
  ThreadWheelTimekeeper tk;
  struct Case {
    std::chrono::microseconds dur;
    std::chrono::microseconds atLeast;  // whole milliseconds, rounded up
  };
  for (auto c : {Case{0us, 0us}, Case{1us, 1ms}, Case{1500us, 2ms}, Case{20ms, 20ms}}) {
    auto start = Clock::now();
    std::move(tk.after(c.dur)).get(2s);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast) << c.dur.count();
    EXPECT_LT(took, 1s) << c.dur.count();
  }
}

TEST(ThreadWheelTimekeeper, CancelBeforeFiringAndAfter) {
  ThreadWheelTimekeeper tk;
  auto pending = tk.after(10s);
  pending.cancel();
  auto t = std::move(pending).getTry(2s);  // completed on the loop thread
  EXPECT_TRUE(t.hasException<FutureCancellation>());

  auto fired = tk.after(0us);
  fired.wait();
  fired.cancel();
  EXPECT_TRUE(fired.result().hasValue());
}

TEST(ThreadWheelTimekeeper, DestroyingFailsPendingFutures) {
  std::vector<SemiFuture<Unit>> pending;
  {
    ThreadWheelTimekeeper tk;
    for (int i = 0; i < 3; ++i) {
      pending.push_back(tk.after(std::chrono::hours(1)));
    }
    std::move(tk.after(0us)).get(2s);  // the three are on the wheel by now
  }
  for (auto& sf : pending) {
    ASSERT_TRUE(sf.isReady());
    EXPECT_EQ(std::string(sf.result().tryGetExceptionObject()->what()), "No timekeeper available");
  }
}

TEST(ThreadWheelTimekeeper, ThreadIsNamed) {
  ThreadWheelTimekeeper tk;
  std::move(tk.after(0us)).get(2s);
  bool found = false;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found |= name == "FutureTimekeepr";
  }
  EXPECT_TRUE(found);
}

TEST(ThreadWheelTimekeeper, ServesWithinFromManyThreads) {
  ThreadWheelTimekeeper tk;
  std::vector<std::thread> threads;
  std::atomic<int> timeouts{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Promise<int> never;
        try {
          never.getSemiFuture().within(1ms, &tk).get(2s);
        } catch (const FutureTimeout&) {
          ++timeouts;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(timeouts.load(), 300);
}

} // namespace

DECLARE_bool(zelko_futures_use_thread_wheel_timekeeper);

namespace {

TEST(DefaultTimekeeper, FlagSetBeforeFirstUsePicksTheWheelOne) {
  FLAGS_zelko_futures_use_thread_wheel_timekeeper = true;
  auto tk = detail::getTimekeeperSingleton();
  EXPECT_NE(dynamic_cast<ThreadWheelTimekeeper*>(tk.get()), nullptr);
  FLAGS_zelko_futures_use_thread_wheel_timekeeper = false;  // too late to matter
  EXPECT_EQ(detail::getTimekeeperSingleton(), tk);
  EXPECT_TRUE(futures::sleep(1ms).wait(2s));
}

} // namespace

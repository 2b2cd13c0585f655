#include <zelko/futures/HeapTimekeeper.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(HeapTimekeeper, FiresNoEarlierThanTheDeadline) {
  HeapTimekeeper tk;
  struct Case {
    std::chrono::microseconds dur;
  };
  for (auto c : {Case{-5ms}, Case{0us}, Case{1us}, Case{15ms}}) {
    auto start = Clock::now();
    std::move(tk.after(c.dur)).get(2s);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::max<std::chrono::microseconds>(c.dur, 0us)) << c.dur.count();
    EXPECT_LT(took, 1s) << c.dur.count();
  }
}

TEST(HeapTimekeeper, ManyTimersFireInDeadlineOrder) {
  HeapTimekeeper tk;
  std::mutex m;
  std::vector<int> order;
  std::vector<SemiFuture<Unit>> all;
  // Inserted out of order, with two equal deadlines.
  for (int ms : {40, 10, 30, 20, 20, 50, 0}) {
    all.push_back(tk.after(std::chrono::milliseconds(ms)).deferValue([&, ms](Unit) {
      std::lock_guard g(m);
      order.push_back(ms);
    }));
  }
  std::vector<Future<Unit>> running;
  for (auto& sf : all) {
    running.push_back(std::move(sf).via(&InlineExecutor::instance()));
  }
  for (auto& f : running) {
    std::move(f).get(2s);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 20, 30, 40, 50}));
}

TEST(HeapTimekeeper, CancelCompletesAtOnceOnTheCancellingThread) {
  HeapTimekeeper tk;
  auto sf = tk.after(10s);
  auto start = Clock::now();
  sf.cancel();
  ASSERT_TRUE(sf.isReady());
  EXPECT_TRUE(sf.result().hasException<FutureCancellation>());
  EXPECT_LT(Clock::now() - start, 1s);

  auto fired = tk.after(0us);
  fired.wait();
  fired.cancel();  // after firing: nothing changes
  EXPECT_TRUE(fired.result().hasValue());
}

TEST(HeapTimekeeper, DestroyingFailsPendingTimersWithNoTimekeeper) {
  std::vector<SemiFuture<Unit>> pending;
  {
    HeapTimekeeper tk;
    for (int i = 0; i < 3; ++i) {
      pending.push_back(tk.after(std::chrono::hours(1)));
    }
  }
  for (auto& sf : pending) {
    ASSERT_TRUE(sf.isReady());
    EXPECT_TRUE(sf.result().hasException<FutureNoTimekeeper>());
  }
}

TEST(HeapTimekeeper, WorkerThreadIsNamed) {
  auto namedThreads = [] {
    int n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "FutureTimekeepr";
    }
    return n;
  };
  int before = namedThreads();
  HeapTimekeeper tk;
  std::move(tk.after(0us)).get(2s);  // the worker has started and named itself
  EXPECT_EQ(namedThreads(), before + 1);
}

// Many threads insert and cancel at once; every future completes exactly
// once, with a value or the cancellation.
TEST(HeapTimekeeper, StressInsertAndCancelFromManyThreads) {
  HeapTimekeeper tk;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<SemiFuture<Unit>> mine;
      for (int i = 0; i < kPerThread; ++i) {
        mine.push_back(tk.after(std::chrono::microseconds((i * 37 + t) % 3000)));
        if (i % 3 == 0) {
          mine.back().cancel();
        }
      }
      for (auto& sf : mine) {
        auto r = std::move(sf).getTry(5s);
        EXPECT_TRUE(r.hasValue() || r.hasException<FutureCancellation>());
        ++done;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(done.load(), kThreads * kPerThread);
}

} // namespace

namespace {

TEST(DefaultTimekeeper, IsTheHeapTimekeeperByDefault) {
  auto tk = detail::getTimekeeperSingleton();
  EXPECT_NE(dynamic_cast<HeapTimekeeper*>(tk.get()), nullptr);
  auto start = Clock::now();
  futures::sleep(2ms).get(2s);
  EXPECT_GE(Clock::now() - start, 2ms);
}

} // namespace

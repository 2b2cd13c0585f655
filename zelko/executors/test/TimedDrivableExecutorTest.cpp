#include <zelko/executors/TimedDrivableExecutor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

TEST(TimedDrivableExecutor, RunBoundsAndOrder) {
  TimedDrivableExecutor e;
  std::vector<int> ran;
  EXPECT_EQ(e.run(), 0u);  // empty: does not block
  for (int i = 0; i < 3; ++i) {
    e.add([&, i] { ran.push_back(i); });
  }
  e.wait();
  EXPECT_EQ(e.run(), 2u);  // the taken task plus the rest up to the bound of 3
  EXPECT_EQ(e.drain(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

  e.add([&] { ran.push_back(3); });
  e.add([&] { ran.push_back(4); });
  e.drive();
  EXPECT_EQ(ran.size(), 4u);  // one drive, one task
  e.drive();
  EXPECT_EQ(ran.size(), 5u);
}

TEST(TimedDrivableExecutor, TimedWaits) {
  TimedDrivableExecutor e;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.try_wait_until(start - 1s));
  EXPECT_FALSE(e.try_wait_for(10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    e.add([] {});
  });
  EXPECT_TRUE(e.try_wait_for(2s));
  EXPECT_TRUE(e.try_wait_until(start - 1s));  // already holds a task
  EXPECT_EQ(e.run(), 1u);
  producer.join();
}

TEST(TimedDrivableExecutor, DestructorRunsQueuedTasksAndWhatTheyAdd) {
  int ran = 0;
  {
    TimedDrivableExecutor e;
    e.add([&] {
      ++ran;
      e.add([&] { ++ran; });
    });
  }
  EXPECT_EQ(ran, 2);
}

TEST(TimedDrivableExecutor, WaitViaRunsTheContinuationOnTheWaitingThread) {
  TimedDrivableExecutor e;
  Promise<int> p;
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    p.setValue(4);
  });
  EXPECT_EQ(p.getFuture().getVia(&e, 2s), 4);
  producer.join();

  Promise<int> never;
  EXPECT_THROW(never.getFuture().getVia(&e, 0ms), FutureTimeout);  // zero: no driving at all
  EXPECT_EQ(makeFuture(1).getVia(static_cast<DrivableExecutor*>(&e)), 1);
}

TEST(TimedDrivableExecutor, StressManyProducersOneOwner) {
  TimedDrivableExecutor e;
  constexpr int kThreads = 6;
  constexpr int kEach = 3000;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        e.add([&] { ran.fetch_add(1, std::memory_order_relaxed); });
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ran.load() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    if (e.try_wait_for(10ms)) {
      e.run();
    }
  }
  for (auto& p : producers) {
    p.join();
  }
  e.drain();
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

} // namespace

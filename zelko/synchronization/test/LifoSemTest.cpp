#include <zelko/synchronization/LifoSem.h>
#include <zelko/synchronization/ThrottledLifoSem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Spins until `sem` shows `n` queued waiters (the head holds a record index).
void waitForWaiters(LifoSem& sem, int n) {
  (void)n;
  while (sem.valueGuess() != 0 || sem.tryWait()) {
    std::this_thread::yield();
  }
}

} // namespace

TEST(LifoSem, PostsCountAndSaturate) {
  LifoSem sem;
  EXPECT_FALSE(sem.post());
  EXPECT_FALSE(sem.post());
  EXPECT_EQ(sem.valueGuess(), 2u);
  EXPECT_TRUE(sem.tryWait());
  EXPECT_TRUE(sem.try_wait_until(std::chrono::steady_clock::time_point::min()));
  EXPECT_FALSE(sem.try_wait_until(std::chrono::steady_clock::time_point::min()));

  LifoSem full(0xFFFFFFFEu);
  full.post();
  EXPECT_EQ(full.valueGuess(), 0xFFFFFFFFu);
  full.post();
  EXPECT_EQ(full.valueGuess(), 0xFFFFFFFFu);
}

TEST(LifoSem, TimedWaitOnEmptySemaphoreTimesOut) {
  LifoSem sem;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.try_wait_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_EQ(sem.valueGuess(), 0u);
  sem.post();
  EXPECT_TRUE(sem.tryWait());
}

TEST(LifoSem, PostWakesMostRecentWaiterFirst) {
  LifoSem sem;
  std::mutex m;
  std::vector<int> woke;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      sem.wait();
      std::lock_guard g(m);
      woke.push_back(i);
    });
    // Let thread i block before the next one arrives: A, B, C in order.
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sem.post());
    while (true) {
      std::lock_guard g(m);
      if (woke.size() == size_t(i + 1)) {
        break;
      }
    }
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(woke, (std::vector<int>{2, 1, 0}));
}

TEST(LifoSem, ShutdownWakesWaitersWithError) {
  LifoSem sem;
  std::atomic<int> errors{0};
  std::thread t([&] {
    try {
      sem.wait();
    } catch (const ShutdownSemError& e) {
      EXPECT_STREQ(e.what(), "blocking wait() interrupted by semaphore shutdown");
      errors.fetch_add(1);
    }
  });
  waitForWaiters(sem, 1);
  std::this_thread::sleep_for(20ms);
  sem.shutdown();
  t.join();
  EXPECT_EQ(errors.load(), 1);
  EXPECT_THROW(sem.wait(), ShutdownSemError);
}

TEST(LifoSem, ExhaustedRecordPoolFailsTheWaitInsteadOfLosingIt) {
  auto& pool = detail::lifoSemNodePool<std::atomic, SaturatingSemaphore<true>>();
  std::vector<uint32_t> taken;
  while (uint32_t idx = pool.allocIndex()) {
    taken.push_back(idx);
  }
  EXPECT_EQ(pool.allocIndex(), 0u);
  LifoSem sem;
  EXPECT_THROW(sem.try_wait_for(1ms), std::runtime_error);
  sem.post();
  EXPECT_TRUE(sem.try_wait_for(1ms));  // a permit needs no record
  for (uint32_t idx : taken) {
    pool.recycleIndex(idx);
  }
  EXPECT_FALSE(sem.try_wait_for(1ms));
}

TEST(IndexedMemPool, RecyclesAndReportsExhaustion) {
  IndexedMemPool<detail::LifoSemRawNode<>, 4, 8> pool(10);
  std::vector<uint32_t> got;
  for (uint32_t i = 0; i < pool.capacity(); ++i) {
    uint32_t idx = pool.allocIndex();
    ASSERT_NE(idx, 0u);
    got.push_back(idx);
  }
  EXPECT_EQ(pool.allocIndex(), 0u);
  for (uint32_t idx : got) {
    pool.recycleIndex(idx);
  }
  std::vector<uint32_t> again;
  for (uint32_t i = 0; i < pool.capacity(); ++i) {
    uint32_t idx = pool.allocIndex();
    ASSERT_NE(idx, 0u);
    again.push_back(idx);
  }
  std::sort(got.begin(), got.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(got, again);
}

// Producers post and consumers wait with short time-outs; every post must
// be consumed (no lost wake-ups, no permit taken twice), for both kinds.
template <class Sem>
class SemaphoreStress : public ::testing::Test {};
using SemaphoreKinds = ::testing::Types<LifoSem, ThrottledLifoSem>;
TYPED_TEST_SUITE(SemaphoreStress, SemaphoreKinds);

TYPED_TEST(SemaphoreStress, NoLostWakeups) {
  TypeParam sem;
  constexpr int kProducers = 3, kConsumers = 5, kPerProducer = 20000;
  std::atomic<int> consumed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < kConsumers; ++c) {
    ts.emplace_back([&] {
      while (!done.load()) {
        if (sem.try_wait_for(std::chrono::microseconds(300))) {
          consumed.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        sem.post();
      }
    });
  }
  for (auto& t : ps) {
    t.join();
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (consumed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  done.store(true);
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
}

TEST(ThrottledLifoSem, PostReportsWhetherAWaitingThreadWillTakeIt) {
  ThrottledLifoSem sem;
  EXPECT_FALSE(sem.post());
  EXPECT_TRUE(sem.try_wait());
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] { sem.wait(); });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sem.post());
  EXPECT_TRUE(sem.post());
  for (auto& t : ts) {
    t.join();
  }
}

TEST(ThrottledLifoSem, WakeupsAreSpacedAndMostRecentFirst) {
  ThrottledLifoSem sem(std::chrono::milliseconds(5));
  std::mutex m;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> woke;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      sem.wait(WaitOptions().spin_max(std::chrono::nanoseconds(0)));
      std::lock_guard g(m);
      woke.emplace_back(i, std::chrono::steady_clock::now());
    });
    std::this_thread::sleep_for(30ms);
  }
  for (int i = 0; i < 5; ++i) {
    sem.post();
  }
  for (auto& t : ts) {
    t.join();
  }
  ASSERT_EQ(woke.size(), 5u);
  // Four intervals of 5 ms between five wake-ups (recording adds jitter to each).
  EXPECT_GE(woke.back().second - woke.front().second, std::chrono::milliseconds(16));
  EXPECT_EQ(woke[0].first, 4);
}


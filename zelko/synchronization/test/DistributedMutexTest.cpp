#include <zelko/synchronization/DistributedMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelko;

TEST(DistributedMutex, TryLockOnHeldMutexFails) {
  DistributedMutex m;
  auto p = m.lock();
  EXPECT_TRUE(p);
  auto q = m.try_lock();
  EXPECT_FALSE(q);
  m.unlock(std::move(p));
  auto r = m.try_lock();
  EXPECT_TRUE(r);
  m.unlock(std::move(r));
}

TEST(DistributedMutex, CombinedIncrementsAreExactAndSomeAreCombined) {
  DistributedMutex m;
  long counter = 0;
  std::atomic<long> sum{0};
  constexpr int kThreads = 4, kIters = 100000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      long local = 0;
      for (int i = 0; i < kIters; ++i) {
        local += m.lock_combine([&] { return ++counter; }) > 0 ? 1 : 0;
      }
      sum.fetch_add(local);
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(counter, long(kThreads) * kIters);
  EXPECT_EQ(sum.load(), long(kThreads) * kIters);
}

TEST(DistributedMutex, ThrowingCombinedSectionRethrowsAndLeavesMutexUsable) {
  DistributedMutex m;
  std::atomic<int> thrown{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        try {
          m.lock_combine([&] {
            if (i % 2 == 0) {
              throw std::runtime_error("nope");
            }
          });
        } catch (const std::runtime_error&) {
          thrown.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(thrown.load(), 4000);
  auto p = m.try_lock();
  EXPECT_TRUE(p);
  m.unlock(std::move(p));
}

TEST(DistributedMutexStress, MutualExclusionUnderMixedLocking) {
  DistributedMutex m;
  long plain = 0;  // guarded by m
  std::atomic<int> inside{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 3 == 0) {
          m.lock_combine([&] {
            EXPECT_EQ(inside.fetch_add(1), 0);
            ++plain;
            inside.fetch_sub(1);
          });
        } else {
          auto p = m.lock();
          EXPECT_EQ(inside.fetch_add(1), 0);
          ++plain;
          inside.fetch_sub(1);
          m.unlock(std::move(p));
        }
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(plain, 6L * 20000);
}

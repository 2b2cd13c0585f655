#include <zelko/synchronization/DistributedMutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Runs `body(t)` on `n` threads started together; aborts the test binary when they have not
// all finished within `limit`, since a lost waiter would otherwise hang it.
void runThreads(int n, std::chrono::seconds limit, const std::function<void(int)>& body) {
  std::vector<std::thread> ts;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  auto allDone = all.get_future();
  for (int t = 0; t < n; ++t) {
    ts.emplace_back([&, t] {
      // Start together, so that the threads really contend.
      started.fetch_add(1);
      while (started.load() < n) {
        std::this_thread::yield();
      }
      body(t);
      if (done.fetch_add(1) + 1 == n) {
        all.set_value();
      }
    });
  }
  if (allDone.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "threads still blocked after %llds: a waiter was lost\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  for (auto& t : ts) {
    t.join();
  }
}

void spinFor(std::chrono::microseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

} // namespace

TEST(DistributedMutex, TryLockOnHeldMutexFailsAndChangesNothing) {
  DistributedMutex m;
  auto p = m.lock();
  EXPECT_TRUE(p);
  auto q = m.try_lock();
  EXPECT_FALSE(q);
  m.unlock(q); // a failed proxy releases nothing
  auto q2 = m.try_lock();
  EXPECT_FALSE(q2);
  m.unlock(p);
  auto r = m.try_lock();
  EXPECT_TRUE(r);
  m.unlock(r);
}

TEST(DistributedMutex, TimedLockTimesOutOnHeldMutexAndLeavesItUsable) {
  DistributedMutex m;
  auto p = m.lock();
  std::thread other([&] {
    auto start = std::chrono::steady_clock::now();
    auto q = m.try_lock_for(50ms);
    EXPECT_FALSE(q);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    auto past = m.try_lock_until(std::chrono::steady_clock::now() - 1s);
    EXPECT_FALSE(past);
  });
  other.join();
  m.unlock(p);
  // The mark the timed waiter left must not keep the lock from working.
  auto r = m.try_lock_for(1s);
  ASSERT_TRUE(r);
  m.unlock(r);
  auto s = m.try_lock();
  EXPECT_TRUE(s);
  m.unlock(s);
}

// A timed waiter parks on the mutex word; whichever path finds its mark
// (a plain release, a waiter that later takes the lock, or a waiter whose
// section is run for it) must wake it long before its deadline.
TEST(DistributedMutex, TimedWaitersAreWokenByEveryReleasePath) {
  enum class Between { Nothing, PlainWaiter, CombiningWaiter };
  for (Between between : {Between::Nothing, Between::PlainWaiter, Between::CombiningWaiter}) {
    SCOPED_TRACE(static_cast<int>(between));
    DistributedMutex m;
    int guarded = 0;
    auto p = m.lock();
    std::vector<std::thread> timed;
    std::atomic<int> acquired{0};
    std::atomic<int> parked{0};
    for (int i = 0; i < 3; ++i) {
      timed.emplace_back([&] {
        parked.fetch_add(1);
        auto start = std::chrono::steady_clock::now();
        auto q = m.try_lock_for(20s);
        EXPECT_TRUE(q);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ++guarded;
        acquired.fetch_add(1);
        m.unlock(q);
      });
    }
    while (parked.load() < 3) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms); // let them mark the word and park
    std::thread waiter;
    if (between == Between::PlainWaiter) {
      waiter = std::thread([&] {
        auto q = m.lock();
        ++guarded;
        m.unlock(q);
      });
    } else if (between == Between::CombiningWaiter) {
      waiter = std::thread([&] { m.lock_combine([&] { ++guarded; }); });
    }
    std::this_thread::sleep_for(20ms); // the waiter takes the mark with it
    m.unlock(p);
    for (auto& t : timed) {
      t.join();
    }
    if (waiter.joinable()) {
      waiter.join();
    }
    EXPECT_EQ(acquired.load(), 3);
    EXPECT_EQ(guarded, between == Between::Nothing ? 3 : 4);
  }
}

// Every call gets back exactly the value its own section produced: the
// values seen by all callers are 1..N, each once, and some sections ran on a
// thread other than the caller's.
TEST(DistributedMutex, CombinedResultsReachTheirOwnCallers) {
  DistributedMutex m;
  long counter = 0;
  constexpr int kThreads = 4, kIters = 50000;
  std::vector<std::vector<long>> seen(kThreads);
  std::atomic<long> ranElsewhere{0};
  runThreads(kThreads, 25s, [&](int t) {
    auto me = std::this_thread::get_id();
    seen[t].reserve(kIters);
    long elsewhere = 0;
    for (int i = 0; i < kIters; ++i) {
      std::pair<long, bool> r = m.lock_combine([&] {
        return std::make_pair(++counter, std::this_thread::get_id() != me);
      });
      seen[t].push_back(r.first);
      elsewhere += r.second;
    }
    ranElsewhere.fetch_add(elsewhere);
  });
  std::vector<long> all;
  for (auto& v : seen) {
    // One caller's values grow: its sections ran one after another.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads) * kIters);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], long(i) + 1);
  }
  // Which sections get combined depends on timing; the count is reported
  // when the test fails, to tell a hand-over fault from a combining one.
  RecordProperty("ranElsewhere", std::to_string(ranElsewhere.load()));
}

TEST(DistributedMutex, TwoThreadsCombiningIncrementsReachExactly200000) {
  DistributedMutex m;
  long counter = 0;
  constexpr int kThreads = 2, kIters = 100000;
  std::atomic<long> sumOfResults{0};
  runThreads(kThreads, 25s, [&](int) {
    long local = 0;
    for (int i = 0; i < kIters; ++i) {
      local += m.lock_combine([&] { return ++counter; });
    }
    sumOfResults.fetch_add(local);
  });
  constexpr long kN = long(kThreads) * kIters;
  EXPECT_EQ(counter, kN);
  EXPECT_EQ(sumOfResults.load(), kN * (kN + 1) / 2);
}

// A combining request queued behind a held lock runs on the releasing
// thread; the lock is free afterwards without the requester unlocking.
TEST(DistributedMutex, QueuedRequestRunsOnTheReleasingThread) {
  DistributedMutex m;
  auto p = m.lock();
  auto releaser = std::this_thread::get_id();
  std::promise<std::thread::id> ranOn;
  std::atomic<bool> calling{false};
  std::thread requester([&] {
    calling.store(true);
    int r = m.lock_combine([&] {
      ranOn.set_value(std::this_thread::get_id());
      return 42;
    });
    EXPECT_EQ(r, 42);
  });
  while (!calling.load()) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(200ms); // it publishes its request meanwhile
  m.unlock(p);
  EXPECT_EQ(ranOn.get_future().get(), releaser);
  requester.join();
  auto q = m.try_lock();
  EXPECT_TRUE(q);
  m.unlock(q);
}

TEST(DistributedMutex, ThrowingCombinedSectionRethrowsOnItsCallerAndLeavesMutexUsable) {
  DistributedMutex m;
  std::atomic<int> thrown{0};
  runThreads(4, 25s, [&](int t) {
    for (int i = 0; i < 2000; ++i) {
      try {
        m.lock_combine([&] {
          if (i % 2 == 0) {
            throw std::runtime_error(std::to_string(t));
          }
        });
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::to_string(t));
        thrown.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(thrown.load(), 4000);
  auto p = m.try_lock();
  EXPECT_TRUE(p);
  m.unlock(p);
}

// Plain locks, combined sections, try_lock and timed locks on one mutex; the
// two halves of a non-atomic invariant must always be seen equal.
TEST(DistributedMutexStress, MutualExclusionUnderMixedLocking) {
  DistributedMutex m;
  long a = 0, b = 0; // guarded by m; a == b outside critical sections
  std::atomic<int> inside{0};
  std::atomic<long> done{0};
  auto section = [&] {
    EXPECT_EQ(inside.fetch_add(1, std::memory_order_relaxed), 0);
    EXPECT_EQ(a, b);
    ++a;
    volatile int sink = 0;
    for (int k = 0; k < 20; ++k) {
      sink = sink + k;
    }
    ++b;
    inside.fetch_sub(1, std::memory_order_relaxed);
  };
  constexpr int kThreads = 8, kIters = 15000;
  runThreads(kThreads, 25s, [&](int t) {
    long mine = 0;
    for (int i = 0; i < kIters; ++i) {
      switch ((i + t) % 5) {
        case 0:
        case 1:
          m.lock_combine(section);
          ++mine;
          break;
        case 2: {
          auto p = m.try_lock();
          if (p) {
            section();
            ++mine;
            m.unlock(p);
          }
          break;
        }
        case 3: {
          auto p = m.try_lock_for(1ms);
          if (p) {
            section();
            ++mine;
            m.unlock(p);
          }
          break;
        }
        default: {
          auto p = m.lock();
          section();
          ++mine;
          m.unlock(p);
        }
      }
    }
    done.fetch_add(mine);
  });
  EXPECT_EQ(a, done.load());
  EXPECT_EQ(b, a);
}

// Holders that keep the lock far longer than a waiter spins push waiters
// into their sleep path: skipped, parked on the sleeper list, woken one by
// one. Every waiter must still get through, plain or combining.
TEST(DistributedMutexStress, NoWaiterIsLostWhenWaitersFallAsleep) {
  DistributedMutex m;
  long count = 0; // guarded by m
  constexpr int kThreads = 8, kIters = 300;
  runThreads(kThreads, 25s, [&](int t) {
    for (int i = 0; i < kIters; ++i) {
      bool longHold = (i + t) % 16 == 0;
      if ((i + t) % 2 == 0) {
        auto p = m.lock();
        ++count;
        if (longHold) {
          spinFor(300us);
        }
        m.unlock(p);
      } else {
        m.lock_combine([&] {
          ++count;
          if (longHold) {
            spinFor(300us);
          }
        });
      }
    }
  });
  EXPECT_EQ(count, long(kThreads) * kIters);
}

// A waiter that stops running while queued (here: it is held off by a
// holder that sleeps, so its stamp goes stale) is passed over, not waited
// for, and later takes the lock.
TEST(DistributedMutexStress, StaleWaitersAreSkippedAndLaterAcquire) {
  DistributedMutex m;
  int acquired = 0; // guarded by m
  std::atomic<bool> held{false};
  runThreads(5, 25s, [&](int t) {
    if (t == 0) {
      auto p = m.lock();
      held.store(true);
      std::this_thread::sleep_for(30ms); // well past any spin budget
      m.unlock(p);
      return;
    }
    while (!held.load()) {
      std::this_thread::yield();
    }
    auto q = m.lock();
    ++acquired;
    m.unlock(q);
  });
  auto q = m.lock();
  EXPECT_EQ(acquired, 4);
  m.unlock(q);
}

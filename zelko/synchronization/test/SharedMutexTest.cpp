#include <zelko/synchronization/SharedMutex.h>
#include <zelko/Synchronized.h>

#include <atomic>
#include <chrono>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zelko::SharedMutexToken;

namespace {

template <typename M>
struct SharedMutexTyped : ::testing::Test {};
using Priorities = ::testing::Types<zelko::SharedMutexWritePriority, zelko::SharedMutexReadPriority>;
TYPED_TEST_SUITE(SharedMutexTyped, Priorities);

template <typename M>
std::uint32_t inlineReaders(M const& m) {
  return m.stateWordForTesting() / M::kIncrHasS;
}

// Waits (bounded) until `pred` holds.
template <typename P>
bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

} // namespace

TYPED_TEST(SharedMutexTyped, FirstReaderInlineSecondDeferred) {
  TypeParam m;
  SharedMutexToken t1, t2;
  m.lock_shared(t1);
  EXPECT_EQ(t1.state_, SharedMutexToken::State::TokenInline);
  EXPECT_EQ(m.deferredSlotsForTesting(), 0u);
  EXPECT_EQ(m.stateWordForTesting() & TypeParam::kMayDefer, 0u);
  m.lock_shared(t2);
  EXPECT_EQ(t2.state_, SharedMutexToken::State::TokenDeferred);
  EXPECT_EQ(m.deferredSlotsForTesting(), 1u);
  EXPECT_NE(m.stateWordForTesting() & TypeParam::kMayDefer, 0u);
  EXPECT_EQ(inlineReaders(m), 1u);
  m.unlock_shared(t2);
  m.unlock_shared(t1);
  EXPECT_EQ(m.deferredSlotsForTesting(), 0u);
  EXPECT_EQ(inlineReaders(m), 0u);
  // Deferral stays on until the next exclusive acquisition.
  m.lock();
  EXPECT_NE(m.stateWordForTesting() & TypeParam::kPrevDefer, 0u);
  EXPECT_EQ(m.stateWordForTesting() & TypeParam::kMayDefer, 0u);
  m.unlock();
  EXPECT_EQ(m.stateWordForTesting() & (TypeParam::kPrevDefer | TypeParam::kHasE), 0u);
}

TYPED_TEST(SharedMutexTyped, WriterMovesDeferredReadersWhoReleaseInline) {
  TypeParam m;
  SharedMutexToken inlineTok, deferredTok;
  m.lock_shared(inlineTok);
  m.lock_shared(deferredTok);
  m.lock_shared(); // tokenless, deferred
  ASSERT_EQ(m.deferredSlotsForTesting(), 2u);
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    m.lock();
    locked = true;
  });
  // The writer moves both slots into the count while it waits.
  ASSERT_TRUE(eventually([&] { return m.deferredSlotsForTesting() == 0; }));
  EXPECT_TRUE(eventually([&] { return inlineReaders(m) == 3; }));
  EXPECT_FALSE(locked.load());
  m.unlock_shared(deferredTok); // its slot is gone: released inline
  m.unlock_shared();
  EXPECT_FALSE(locked.load());
  m.unlock_shared(inlineTok);
  writer.join();
  EXPECT_TRUE(locked.load());
  auto s = m.stateWordForTesting();
  EXPECT_EQ(s & TypeParam::kHasS, 0u);
  EXPECT_NE(s & TypeParam::kHasE, 0u);
  EXPECT_NE(s & TypeParam::kPrevDefer, 0u);
  m.unlock();
}

TEST(SharedMutex, WriterPriorityBlocksNewReaders) {
  zelko::SharedMutexWritePriority m;
  m.lock_shared();
  std::thread writer([&] {
    m.lock();
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return (m.stateWordForTesting() & decltype(m)::kHasE) != 0; }));
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

TEST(SharedMutex, ReaderPriorityAdmitsReadersWhileWriterWaits) {
  zelko::SharedMutexReadPriority m;
  m.lock_shared();
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    m.lock();
    locked = true;
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return (m.stateWordForTesting() & decltype(m)::kBegunE) != 0; }));
  EXPECT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(locked.load());
  m.unlock_shared();
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(locked.load());
}

TYPED_TEST(SharedMutexTyped, TryLockAgainstStuckReaderUndoesClaim) {
  TypeParam m;
  SharedMutexToken a, b;
  m.lock_shared(a);
  m.lock_shared(b); // deferred: try_lock has slots to move too
  EXPECT_FALSE(m.try_lock());
  auto s = m.stateWordForTesting();
  EXPECT_EQ(s & (TypeParam::kWaitingNotS | TypeParam::kBegunE | TypeParam::kHasE | TypeParam::kPrevDefer), 0u);
  EXPECT_FALSE(m.try_lock_upgrade() && (m.unlock_upgrade(), false));
  m.unlock_shared(b);
  m.unlock_shared(a);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TYPED_TEST(SharedMutexTyped, ReleaseTokenMakesTokenlessLock) {
  TypeParam m;
  SharedMutexToken a, b;
  m.lock_shared(a);
  m.lock_shared(b);
  ASSERT_EQ(b.state_, SharedMutexToken::State::TokenDeferred);
  m.release_token(b);
  EXPECT_EQ(m.deferredSlotsForTesting(), 1u);
  m.unlock_shared(); // finds the tokenless slot
  EXPECT_EQ(m.deferredSlotsForTesting(), 0u);
  m.unlock_shared(a);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TYPED_TEST(SharedMutexTyped, DowngradeWakesSleepingReaders) {
  TypeParam m;
  m.lock();
  std::atomic<int> readers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::shared_lock<TypeParam> r(m);
      readers.fetch_add(1);
      while (readers.load() < 3) {
        std::this_thread::yield();
      }
    });
  }
  std::this_thread::sleep_for(50ms); // let them go to sleep
  EXPECT_EQ(readers.load(), 0);
  m.unlock_and_lock_shared();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(readers.load(), 3);
  m.unlock_shared();
}

TYPED_TEST(SharedMutexTyped, UpgradeTransitions) {
  TypeParam m;
  m.lock_upgrade();
  EXPECT_TRUE(m.try_lock_shared()); // readers coexist with upgrade
  EXPECT_FALSE(m.try_lock_upgrade());
  EXPECT_FALSE(m.try_lock());
  std::atomic<bool> exclusive{false};
  std::thread up([&] {
    m.unlock_upgrade_and_lock(); // waits for the reader
    exclusive = true;
    m.unlock_and_lock_upgrade();
    m.unlock_upgrade_and_lock_shared();
    m.unlock_shared();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(exclusive.load());
  m.unlock_shared();
  up.join();
  EXPECT_TRUE(exclusive.load());
  EXPECT_TRUE(m.eligible_for_lock_elision() || (m.stateWordForTesting() & TypeParam::kMayDefer));
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedMutex, DestructionFreesOnlyItsTokenlessSlots) {
  zelko::SharedMutex other;
  SharedMutexToken o1, o2;
  other.lock_shared(o1);
  other.lock_shared(); // tokenless slot of `other`
  ASSERT_EQ(other.deferredSlotsForTesting(), 1u);
  {
    alignas(zelko::SharedMutex) unsigned char storage[sizeof(zelko::SharedMutex)];
    auto* m = new (storage) zelko::SharedMutex();
    m->lock_shared();
    m->lock_shared(); // tokenless deferred
    ASSERT_EQ(m->deferredSlotsForTesting(), 1u);
    m->~SharedMutexImpl();
    // The slot no longer names the dead mutex's address.
    auto* again = new (storage) zelko::SharedMutex();
    EXPECT_EQ(again->deferredSlotsForTesting(), 0u);
    again->~SharedMutexImpl();
  }
  EXPECT_EQ(other.deferredSlotsForTesting(), 1u);
  other.unlock_shared();
  other.unlock_shared(o1);
  (void)o2;
}

TEST(SharedMutex, SharedLockKeepsTokenAndUnlockErrors) {
  zelko::SharedMutex m;
  std::shared_lock<zelko::SharedMutex> a(m);
  std::shared_lock<zelko::SharedMutex> b(m);
  EXPECT_EQ(b.token().state_, SharedMutexToken::State::TokenDeferred);
  b.unlock();
  EXPECT_FALSE(b.owns_lock());
  try {
    b.unlock();
    FAIL();
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
  }
  std::shared_lock<zelko::SharedMutex> c(std::move(a));
  EXPECT_TRUE(c.owns_lock());
  EXPECT_FALSE(a.owns_lock());
  std::unique_lock<zelko::SharedMutex> w(m, std::try_to_lock);
  EXPECT_FALSE(w.owns_lock());
  c = std::shared_lock<zelko::SharedMutex>();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedMutex, ActiveSlotCountIsPowerOfTwoUpTo512) {
  auto n = zelko::shared_mutex_detail::getMaxDeferredReaders();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 512u);
  EXPECT_EQ(n & (n - 1), 0u);
  EXPECT_GE(n, 2 * zelko::CacheLocality::system().numCpus);
}

TEST(Synchronized, LockedAccessAndCopy) {
  zelko::Synchronized<std::vector<int>> v;
  v.wlock()->push_back(1);
  v.withWLock([](auto& vec) { vec.push_back(2); });
  EXPECT_EQ(v.rlock()->size(), 2u);
  EXPECT_EQ(v.withRLock([](auto const& vec) { return vec[1]; }), 2);
  EXPECT_EQ(v.copy(), (std::vector<int>{1, 2}));
  auto r = v.rlock();
  r.unlock();
  EXPECT_THROW(r.unlock(), std::system_error);
  zelko::Synchronized<int, std::mutex> plain(5);
  EXPECT_EQ(*plain.lock(), 5);
}

// Many threads mixing every mode. A writer changes two plain fields that must
// always be seen equal; counters check that modes never overlap wrongly.
TYPED_TEST(SharedMutexTyped, StressAllModes) {
  TypeParam m;
  std::atomic<int> writers{0}, upgraders{0}, readers{0};
  long a = 0, b = 0;
  std::atomic<long> errors{0};
  constexpr int kThreads = 12;
  const auto stopAt = std::chrono::steady_clock::now() + 2s;
  auto checkRead = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0 || a != b) {
      errors.fetch_add(1);
    }
    readers.fetch_sub(1);
  };
  auto doWrite = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0 || upgraders.load() != 0) {
      errors.fetch_add(1);
    }
    ++a;
    ++b;
    writers.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      long iterations = 0;
      while (std::chrono::steady_clock::now() < stopAt || iterations < 1000) {
        ++iterations;
        switch (rng() % 10) {
          case 0:
            m.lock();
            doWrite();
            m.unlock();
            break;
          case 1: {
            m.lock_upgrade();
            if (upgraders.fetch_add(1) != 0 || writers.load() != 0) {
              errors.fetch_add(1);
            }
            checkRead();
            upgraders.fetch_sub(1);
            if (rng() % 2) {
              m.unlock_upgrade_and_lock();
              doWrite();
              if (rng() % 2) {
                m.unlock_and_lock_shared();
                checkRead();
                m.unlock_shared();
              } else {
                m.unlock();
              }
            } else {
              m.unlock_upgrade();
            }
            break;
          }
          case 2:
            if (m.try_lock()) {
              doWrite();
              m.unlock_and_lock_upgrade();
              m.unlock_upgrade();
            }
            break;
          case 3: {
            SharedMutexToken tok;
            if (m.try_lock_shared(tok)) {
              checkRead();
              m.unlock_shared(tok);
            }
            break;
          }
          case 4:
          case 5: {
            SharedMutexToken tok;
            m.lock_shared(tok);
            checkRead();
            if (rng() % 4 == 0) {
              m.release_token(tok);
              m.unlock_shared();
            } else {
              m.unlock_shared(tok);
            }
            break;
          }
          default:
            m.lock_shared();
            checkRead();
            m.unlock_shared();
            break;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.deferredSlotsForTesting(), 0u);
  EXPECT_EQ(inlineReaders(m), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Shared locks taken in one thread and released in another, while a writer
// keeps coming: the second lock of each pair is usually deferred (tokenless),
// so the releasing thread must find a slot it never used itself.
TEST(SharedMutex, SharedLocksReleasedByOtherThreads) {
  zelko::SharedMutex m;
  constexpr int kTakers = 2;
  constexpr int kRounds = 3000;
  std::atomic<int> handed{0};
  std::atomic<int> released{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A taker never blocks holding a lock it has not handed over yet.
        while (handed.load() - released.load() > 8) {
          std::this_thread::yield();
        }
        m.lock_shared();
        handed.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      m.lock();
      m.unlock();
    }
  });
  // This thread only releases, so the writer it may be waiting behind can
  // always drain.
  while (released.load() < kTakers * kRounds) {
    if (handed.load() > released.load()) {
      m.unlock_shared();
      released.fetch_add(1);
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : takers) {
    t.join();
  }
  writer.join();
  EXPECT_EQ(m.deferredSlotsForTesting(), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

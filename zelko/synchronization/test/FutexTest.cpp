#include <zelko/synchronization/Futex.h>
#include <zelko/synchronization/ParkingLot.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace std::chrono_literals;
using zelko::detail::EmulatedFutexAtomic;
using zelko::detail::futexWait;
using zelko::detail::futexWaitImpl;
using zelko::detail::futexWaitUntil;
using zelko::detail::futexWake;
using zelko::detail::FutexResult;

namespace {

std::atomic<std::uint64_t>& bucketCount(const void* addr) {
  auto key = zelko::parking_lot_detail::mixKey(reinterpret_cast<std::uint64_t>(addr));
  return zelko::parking_lot_detail::Bucket::bucketFor(key).count_;
}

void waitForParked(const void* addr, std::uint64_t n) {
  while (bucketCount(addr).load() < n) {
    std::this_thread::sleep_for(1ms);
  }
}

template <typename T>
struct FutexTypes : ::testing::Test {};
using Both = ::testing::Types<std::atomic<std::uint32_t>, EmulatedFutexAtomic<std::uint32_t>>;
TYPED_TEST_SUITE(FutexTypes, Both);

} // namespace

TEST(ParkingLot, MixIsWangsHash) {
  // Reference values computed by hand from the shift/multiply sequence.
  std::uint64_t k = 1;
  k = (k << 21) + ~k;
  k ^= k >> 24;
  k *= 265;
  k ^= k >> 14;
  k *= 21;
  k ^= k >> 28;
  k *= 2147483649ull;
  EXPECT_EQ(zelko::parking_lot_detail::mixKey(1), k);
  EXPECT_NE(zelko::parking_lot_detail::mixKey(0x1000), zelko::parking_lot_detail::mixKey(0x1008));
}

TYPED_TEST(FutexTypes, WakeWithoutWaitersReturnsZero) {
  TypeParam f{0};
  EXPECT_EQ(futexWake(&f), 0);
  EXPECT_EQ(futexWake(&f, 1, 0x1), 0);
}

TYPED_TEST(FutexTypes, MismatchReturnsAtOnce) {
  TypeParam f{5};
  auto before = bucketCount(&f).load();
  EXPECT_EQ(futexWait(&f, 4), FutexResult::ValueMismatch);
  EXPECT_EQ(bucketCount(&f).load(), before);
}

TYPED_TEST(FutexTypes, PastDeadlinesTimeOut) {
  TypeParam f{0};
  auto start = steady_clock::now();
  EXPECT_EQ(futexWaitUntil(&f, 0, steady_clock::now() - 1s), FutexResult::TimedOut);
  EXPECT_EQ(futexWaitUntil(&f, 0, steady_clock::time_point(-5s)), FutexResult::TimedOut);
  EXPECT_EQ(futexWaitUntil(&f, 0, system_clock::now() - 1s), FutexResult::TimedOut);
  EXPECT_EQ(futexWaitUntil(&f, 0, steady_clock::now() + 20ms), FutexResult::TimedOut);
  EXPECT_GE(steady_clock::now() - start, 20ms);
  EXPECT_LT(steady_clock::now() - start, 2s);
}

TYPED_TEST(FutexTypes, SystemDeadlineWinsOverSteady) {
  TypeParam f{0};
  auto sys = system_clock::now() - 1s;
  auto steady = steady_clock::now() + 1h;
  auto start = steady_clock::now();
  EXPECT_EQ(futexWaitImpl(&f, 0, &sys, &steady, ~0u), FutexResult::TimedOut);
  EXPECT_LT(steady_clock::now() - start, 10s);
}

TYPED_TEST(FutexTypes, MasksSelectWaiters) {
  TypeParam f{0};
  std::atomic<bool> woke{false};
  std::thread t([&] {
    while (f.load() == 0) {
      futexWait(&f, 0, 0x1);
    }
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(futexWake(&f, 1, 0x2), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  f.store(1);
  int n = 0;
  while (!woke.load()) {
    n += futexWake(&f, 1, 0x3);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_GE(n, 0);
}

TEST(EmulatedFutex, CountWakesFirstParkedOnly) {
  for (int count : {1, 0, -5, 2147483647}) {
    SCOPED_TRACE(count);
    EmulatedFutexAtomic<std::uint32_t> f{0};
    auto base = bucketCount(&f).load();
    std::atomic<int> wokenOrder[3] = {{-1}, {-1}, {-1}};
    std::atomic<int> order{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        futexWait(&f, 0);
        wokenOrder[i] = order.fetch_add(1);
      });
      waitForParked(&f, base + i + 1);
    }
    int woken = futexWake(&f, count);
    if (count == 2147483647) {
      EXPECT_EQ(woken, 3);
    } else {
      EXPECT_EQ(woken, 1);
      while (wokenOrder[0].load() < 0) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(wokenOrder[1].load(), -1);
      EXPECT_EQ(wokenOrder[2].load(), -1);
      EXPECT_EQ(futexWake(&f), 2);
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(bucketCount(&f).load(), base);
  }
}

TEST(ParkingLot, LotsSharingAKeyStayApart) {
  zelko::ParkingLot<int> a;
  zelko::ParkingLot<int> b;
  int key = 0;
  std::atomic<bool> aWoken{false};
  std::thread t([&] {
    a.park(&key, 7, [] { return true; }, [] {});
    aWoken = true;
  });
  waitForParked(&key, 1);
  int calls = 0;
  b.unpark(&key, [&](int) {
    ++calls;
    return zelko::UnparkControl::RemoveBreak;
  });
  EXPECT_EQ(calls, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(aWoken.load());
  a.unpark(&key, [&](int data) {
    EXPECT_EQ(data, 7);
    return zelko::UnparkControl::RemoveBreak;
  });
  t.join();
  EXPECT_TRUE(aWoken.load());
}

TEST(ParkingLot, TimeoutRacingWakeIsCountedOnce) {
  // Waiters with short deadlines against a waker that keeps waking: every
  // park ends once, and the bucket count returns to where it started.
  zelko::ParkingLot<int> lot;
  int key = 0;
  auto base = bucketCount(&key).load();
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0}, timedOut{0};
  std::thread waker([&] {
    while (!stop.load()) {
      lot.unpark(&key, [](int) { return zelko::UnparkControl::RemoveContinue; });
    }
  });
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto r = lot.park_for(&key, 0, [] { return true; }, [] {}, microseconds(i % 50));
        (r == zelko::ParkResult::Woken ? woken : timedOut).fetch_add(1);
      }
    });
  }
  for (auto& t : waiters) {
    t.join();
  }
  stop = true;
  waker.join();
  EXPECT_EQ(woken + timedOut, 1200);
  EXPECT_EQ(bucketCount(&key).load(), base);
}

// A counter handed between threads through futex waits: every hand-over must
// be seen, or the test hangs (bounded by ctest's time-out) or miscounts.
TYPED_TEST(FutexTypes, StressNoLostWakeups) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  TypeParam turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::uint32_t mine = static_cast<std::uint32_t>(r * kThreads + t);
        std::uint32_t cur;
        while ((cur = turn.load(std::memory_order_acquire)) != mine) {
          futexWait(&turn, cur, 1u << (mine % kThreads % 32));
        }
        turn.store(mine + 1, std::memory_order_release);
        futexWake(&turn, zelko::detail::kFutexWakeAll, 1u << ((mine + 1) % kThreads % 32));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(turn.load(), static_cast<std::uint32_t>(kThreads * kRounds));
}

TEST(ParkingLot, StressSemaphore) {
  // A counting semaphore made of a word and the parking lot.
  zelko::ParkingLot<std::uint32_t> lot;
  std::atomic<int> tokens{0};
  std::atomic<long> consumed{0};
  constexpr int kProducers = 2, kConsumers = 4, kEach = 20000;
  auto take = [&] {
    while (true) {
      int v = tokens.load();
      if (v > 0) {
        if (tokens.compare_exchange_weak(v, v - 1)) {
          return;
        }
        continue;
      }
      lot.park(&tokens, 0u, [&] { return tokens.load() == 0; }, [] {});
    }
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach * kConsumers / kProducers; ++i) {
        tokens.fetch_add(1);
        lot.unpark(&tokens, [](std::uint32_t) { return zelko::UnparkControl::RemoveBreak; });
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        take();
        consumed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(consumed.load(), long(kEach) * kConsumers);
  EXPECT_EQ(tokens.load(), 0);
}

#include <zelko/synchronization/Baton.h>
#include <zelko/synchronization/SaturatingSemaphore.h>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

TEST(Baton, PostBeforeWaitReturnsAtOnce) {
  Baton<> b;
  b.post();
  EXPECT_TRUE(b.ready());
  b.wait();
  EXPECT_TRUE(b.try_wait_for(0ms));
}

TEST(Baton, TimedWaitExpiresInSpinAndInSleep) {
  Baton<> spinOut;
  EXPECT_FALSE(spinOut.try_wait_for(std::chrono::nanoseconds(500),
                                    WaitOptions().spin_max(std::chrono::milliseconds(10))));
  spinOut.post();  // still unposted after a spin time-out: post works
  EXPECT_TRUE(spinOut.ready());

  Baton<> sleepOut;
  EXPECT_FALSE(sleepOut.try_wait_for(10ms));
  sleepOut.post();  // timed out while asleep: a late post does nothing
  EXPECT_FALSE(sleepOut.ready());
}

TEST(Baton, WakesSleepingWaiter) {
  Baton<> b;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.post();
  });
  EXPECT_TRUE(b.try_wait_for(10s));
  t.join();
}

TEST(BatonStress, PostRacesWaitWithoutLoss) {
  for (int i = 0; i < 2000; ++i) {
    Baton<> b;
    std::thread t([&] { b.post(); });
    EXPECT_TRUE(b.try_wait_for(10s, WaitOptions().spin_max(std::chrono::nanoseconds(i % 2 ? 0 : 2000))));
    t.join();
  }
}

TEST(MemoryIdler, VariationStaysInRangeAndDiffersPerThread) {
  constexpr uint64_t idle = 5000000000ull;
  std::vector<uint64_t> a, b;
  for (int i = 0; i < 100; ++i) {
    uint64_t v = detail::MemoryIdler::getVariationTimeoutCount(idle, 0.5f);
    EXPECT_GE(v, idle);
    EXPECT_LT(v, idle + idle / 2);
    a.push_back(v);
  }
  std::thread([&] {
    for (int i = 0; i < 100; ++i) {
      b.push_back(detail::MemoryIdler::getVariationTimeoutCount(idle, 0.5f));
    }
  }).join();
  EXPECT_NE(a, b);
}

TEST(MemoryIdler, IdlesOnlyWhenTheDeadlineIsFarEnough) {
  std::atomic<uint32_t> word{0};
  auto deadline = std::chrono::steady_clock::now() + 5ms;
  auto r = detail::MemoryIdler::futexWaitUntil(word, 0, deadline, ~0u, std::chrono::seconds(1));
  EXPECT_EQ(r, detail::exec_futex::Result::TIMEDOUT);
  deadline = std::chrono::steady_clock::now() + 5ms;
  // Zero idle time-out: the idle work runs first, then the sleep.
  r = detail::MemoryIdler::futexWaitUntil(word, 0, deadline, ~0u, std::chrono::seconds(0));
  EXPECT_EQ(r, detail::exec_futex::Result::TIMEDOUT);
  EXPECT_EQ(detail::MemoryIdler::isUnmapUnusedStackAvailable(), false);  // main thread
}

TEST(SaturatingSemaphore, ManyWaitersReleasedByOnePost) {
  SaturatingSemaphore<true> s;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      s.wait(WaitOptions().spin_max(std::chrono::nanoseconds(0)));
      passed.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(20ms);
  s.post();
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(passed.load(), 4);
  EXPECT_FALSE(SaturatingSemaphore<false>().try_wait_for(1ms));
}

TEST(CachedPid, ForkedChildSeesItsOwnPid) {
  EXPECT_EQ(get_cached_pid(), ::getpid());
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(get_cached_pid() == ::getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

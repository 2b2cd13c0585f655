#include <zelko/detail/ThreadId.h>
#include <zelko/detail/ThreadIsDying.h>
#include <zelko/synchronization/AsymmetricThreadFence.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(ThreadId, OSThreadIdMatchesGettidAndIsCached) {
  auto tid = zelko::getOSThreadID();
  EXPECT_EQ(tid, static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(zelko::getOSThreadID(), tid);
  EXPECT_EQ(zelko::detail::osThreadIdCache.tid, tid);
  EXPECT_EQ(zelko::detail::osThreadIdCache.epoch, zelko::detail::osThreadIdForkEpoch.load());
  std::uint64_t other = 0;
  std::thread([&] { other = zelko::getOSThreadID(); }).join();
  EXPECT_NE(other, tid);
  EXPECT_EQ(zelko::getCurrentThreadID(), static_cast<std::uint64_t>(pthread_self()));
}

TEST(ThreadId, ForkedChildSeesItsOwnId) {
  auto parentTid = zelko::getOSThreadID();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint64_t ids[2] = {zelko::getOSThreadID(), static_cast<std::uint64_t>(::syscall(SYS_gettid))};
    (void)!::write(pipefd[1], ids, sizeof(ids));
    ::_exit(0);
  }
  std::uint64_t ids[2] = {};
  ASSERT_EQ(::read(pipefd[0], ids, sizeof(ids)), static_cast<ssize_t>(sizeof(ids)));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], parentTid);
  EXPECT_EQ(zelko::getOSThreadID(), parentTid);
}

TEST(ThreadIsDying, MarkIsPerThreadAndIdempotent) {
  EXPECT_FALSE(zelko::detail::thread_is_dying());
  std::atomic<bool> before{true}, after{false}, twice{false};
  std::thread([&] {
    before = zelko::detail::thread_is_dying();
    zelko::detail::thread_is_dying_mark();
    zelko::detail::thread_is_dying_mark();
    after = zelko::detail::thread_is_dying();
    twice = true;
  }).join();
  EXPECT_FALSE(before.load());
  EXPECT_TRUE(after.load());
  EXPECT_FALSE(zelko::detail::thread_is_dying());
}

// Dekker's pattern: the light side stores then loads with only a compiler
// barrier; the heavy side must still never let both sides miss each other.
TEST(AsymmetricThreadFence, DekkerNeverBothMiss) {
  constexpr int kRounds = 2000;
  std::atomic<int> flagLight{0}, flagHeavy{0};
  std::atomic<int> round{0};
  std::atomic<int> bothMissed{0};
  std::atomic<int> lightSaw{-1}, heavySaw{-1};
  std::atomic<int> done{0};
  std::thread light([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load(std::memory_order_acquire) != r) {
      }
      flagLight.store(r, std::memory_order_relaxed);
      zelko::asymmetric_thread_fence_light(std::memory_order_seq_cst);
      lightSaw.store(flagHeavy.load(std::memory_order_relaxed), std::memory_order_relaxed);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  for (int r = 1; r <= kRounds; ++r) {
    round.store(r, std::memory_order_release);
    flagHeavy.store(r, std::memory_order_relaxed);
    zelko::asymmetric_thread_fence_heavy(std::memory_order_seq_cst);
    int seen = flagLight.load(std::memory_order_relaxed);
    while (done.load(std::memory_order_acquire) != r) {
    }
    if (seen != r && lightSaw.load(std::memory_order_relaxed) != r) {
      bothMissed.fetch_add(1);
    }
  }
  light.join();
  EXPECT_EQ(bothMissed.load(), 0);
}

TEST(AsymmetricThreadFence, MembarrierProbeAgreesWithKernel) {
  long mask = ::syscall(SYS_membarrier, 0 /* query */, 0);
  bool expected = mask != -1 && (mask & 8) && (mask & 16);
  EXPECT_EQ(zelko::detail::sysMembarrierPrivateExpeditedAvailable(), expected);
  if (expected) {
    EXPECT_EQ(zelko::detail::sysMembarrierPrivateExpedited(), 0);
  }
}

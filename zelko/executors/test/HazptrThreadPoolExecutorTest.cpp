#include <zelko/executors/HazptrThreadPoolExecutor.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <testing/executors/ProcessThreads.h>
#include <testing/singleton/VaultReady.h>
#include <zelko/ThreadName.h>
#include <zelko/synchronization/Hazptr.h>

DECLARE_bool(zelko_hazptr_use_executor);

using namespace zelko;

namespace {

std::atomic<int> gLive{0};
std::atomic<int> gOnPoolThread{0};
std::atomic<int> gOnOtherThreads{0};

struct Node : hazptr_obj_base<Node> {
  Node() { ++gLive; }
  ~Node() {
    auto name = getCurrentThreadName().value_or("");
    (name == "hazptr-tpe-0" ? gOnPoolThread : gOnOtherThreads)++;
    --gLive;
  }
};

// Retires enough objects to start reclamation passes, then waits (bounded)
// until all of them are gone.
bool retireAndAwaitReclamation(int n, bool awaitPool = false) {
  for (int i = 0; i < n; ++i) {
    (new Node())->retire();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Passes started by the retirements run on the pool; give them the chance
  // before this thread sweeps up the rest.
  while (awaitPool && gOnPoolThread.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (gLive.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    default_hazptr_domain().cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gLive.load() == 0;
}

// Made before the pool, destroyed after it: retires once the pool is gone.
struct AfterShutdown {
  ~AfterShutdown() {
    gOnPoolThread = 0;
    gOnOtherThreads = 0;
    bool done = retireAndAwaitReclamation(3000);
    std::fprintf(stderr, "after shutdown reclaimed=%d pool=%d\n", int(done), gOnPoolThread.load());
  }
};

} // namespace

TEST(HazptrThreadPoolExecutorDeathTest, DefaultDomainReclaimsOnItsOwnThreadWhenEnabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static AfterShutdown probe;
        FLAGS_zelko_hazptr_use_executor = true;
        enable_hazptr_thread_pool_executor();
        bool reclaimed = retireAndAwaitReclamation(3000, true);
        bool poolThread = zelko::testing::processThreadNames().count("hazptr-tpe-0") > 0;
        bool ok = reclaimed && gOnPoolThread.load() > 0 && poolThread;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "after shutdown reclaimed=1 pool=0");
}

TEST(HazptrThreadPoolExecutorDeathTest, FlagOffLeavesReclamationOnTheRetiringThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FLAGS_zelko_hazptr_use_executor = false;
        enable_hazptr_thread_pool_executor();
        FLAGS_zelko_hazptr_use_executor = true;  // the hook was never installed
        bool reclaimed = retireAndAwaitReclamation(3000);
        bool poolThread = zelko::testing::processThreadNames().count("hazptr-tpe-0") > 0;
        bool ok = reclaimed && gOnPoolThread.load() == 0 && !poolThread;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

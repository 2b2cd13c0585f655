#include <zelko/executors/GlobalExecutor.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <testing/executors/GlogCapture.h>
#include <testing/singleton/VaultReady.h>
#include <zelko/ThreadName.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/IOThreadPoolExecutor.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/synchronization/Baton.h>

DECLARE_uint32(zelko_global_cpu_executor_threads);
DECLARE_uint32(zelko_global_io_executor_threads);

using namespace zelko;

TEST(GlobalCPUExecutor, CreatedOnFirstUseWithTheFlagsThreadCountAndNamedThreads) {
  FLAGS_zelko_global_cpu_executor_threads = 3;
  auto counters = getGlobalCPUExecutorCounters();
  EXPECT_EQ(counters.threadCount, 3u);
  EXPECT_EQ(counters.pendingTaskCount, 0u);
  FLAGS_zelko_global_cpu_executor_threads = 5;  // read once: no resize
  EXPECT_EQ(getGlobalCPUExecutorCounters().threadCount, 3u);

  std::string name;
  Baton<> done;
  getGlobalCPUExecutor()->add([&] {
    name = getCurrentThreadName().value_or("");
    done.post();
  });
  done.wait();
  EXPECT_EQ(name, "GlobalCPUThread");  // the 19-character prefix is cut to 15

  auto weak = getGlobalCPUExecutorWeakRef();
  Baton<> viaWeak;
  weak->add([&] { viaWeak.post(); });
  viaWeak.wait();
  EXPECT_EQ(detail::tryGetImmutableCPUPtr().get(), getGlobalCPUExecutor().get());
}

TEST(GlobalCPUExecutor, MutableSlotDefaultsInlineFollowsLiveOverridesAndCanPointAtThePool) {
  auto inlineExecutor = getUnsafeMutableGlobalCPUExecutor();
  ASSERT_NE(inlineExecutor, nullptr);
  auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  inlineExecutor->add([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
  EXPECT_THROW(inlineExecutor->addWithPriority([] {}, 1), std::runtime_error);

  {
    auto mine = std::make_shared<CPUThreadPoolExecutor>(1);
    setCPUExecutor(mine);
    EXPECT_EQ(getCPUExecutor(), mine);
    mine->join();
  }
  // The override expired: the default answers again.
  EXPECT_EQ(getUnsafeMutableGlobalCPUExecutor(), inlineExecutor);

  auto other = std::make_shared<CPUThreadPoolExecutor>(1);
  setUnsafeMutableGlobalCPUExecutor(other);
  setUnsafeMutableGlobalCPUExecutorToGlobalCPUExecutor();
  EXPECT_EQ(getUnsafeMutableGlobalCPUExecutor(), detail::tryGetImmutableCPUPtr());
  other->join();
}

TEST(GlobalIOExecutor, CreatedOnFirstUseWithNamedLoopThreadsAndAnOverridableSlot) {
  FLAGS_zelko_global_io_executor_threads = 2;
  auto io = getGlobalIOExecutor();
  ASSERT_TRUE(io);
  auto* pool = dynamic_cast<IOThreadPoolExecutor*>(io.get());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->numThreads(), 2u);

  std::string name;
  Baton<> done;
  io->add([&] {
    name = getCurrentThreadName().value_or("");
    done.post();
  });
  done.wait();
  EXPECT_EQ(name, "GlobalIOThreadP");

  // The slot defaults to the global pool and yields its loops.
  EXPECT_EQ(getIOExecutor().get(), io.get());
  EventBase* evb = getEventBase();
  ASSERT_NE(evb, nullptr);
  Baton<> onLoop;
  bool inLoopThread = false;
  evb->runInEventBaseThread([&] {
    inLoopThread = evb->isInEventBaseThread();
    onLoop.post();
  });
  onLoop.wait();
  EXPECT_TRUE(inLoopThread);

  {
    auto mine = std::make_shared<IOThreadPoolExecutor>(1);
    setIOExecutor(mine);
    EXPECT_EQ(getUnsafeMutableGlobalIOExecutor(), mine);
  }
  EXPECT_EQ(getIOExecutor().get(), io.get());
}

TEST(GlobalCPUExecutor, AForkedChildLogsItsFirstUseOfTheParentsPoolOnce) {
  getGlobalCPUExecutor();  // made in the parent
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      zelko::testing::GlogCapture log;
      getGlobalCPUExecutorCounters();
      getGlobalCPUExecutorCounters();
      int lines = 0;
      for (auto& l : log.lines()) {
        lines += l.text.find("Attempting to use singleton") == 0 &&
                 l.text.find("CPUThreadPoolExecutor") != std::string::npos &&
                 l.text.find("in child process after fork") != std::string::npos;
      }
      code = lines == 1 ? 0 : 1;
    }
    _exit(code);  // the parent's pool threads do not exist here
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Destroyed after the process singletons (made before them): sees the
// accessors as they are once shutdown has begun.
struct ShutdownProbe {
  ExecutorKeepAlive<Executor> weak;
  ~ShutdownProbe() {
    bool ran = false;
    weak->add([&] { ran = true; });
    std::fprintf(stderr, "weak ran=%d\n", int(ran));
    std::fprintf(stderr, "immutable empty=%d\n", int(detail::tryGetImmutableCPUPtr() == nullptr));
    try {
      getGlobalCPUExecutor();
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "threw: %s\n", e.what());
    }
    try {
      getGlobalIOExecutor();
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "threw: %s\n", e.what());
    }
    std::fprintf(stderr, "io slot empty=%d\n", int(getIOExecutor() == nullptr && getEventBase() == nullptr));
  }
};

} // namespace

TEST(GlobalCPUExecutorDeathTest, AfterShutdownAccessorsRefuseAndWeakReferencesDropWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ShutdownProbe probe;
        probe.weak = getGlobalCPUExecutorWeakRef();
        getGlobalIOExecutor();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "weak ran=0\nimmutable empty=1\nthrew: Requested global CPU executor during shutdown\\.\n"
      "threw: Requested global IO executor during shutdown\\.\nio slot empty=1");
}

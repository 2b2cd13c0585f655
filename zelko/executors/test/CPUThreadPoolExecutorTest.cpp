#include <zelko/executors/CPUThreadPoolExecutor.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <testing/executors/GlogCapture.h>
#include <testing/executors/ProcessThreads.h>
#include <zelko/ThreadName.h>
#include <zelko/detail/ThreadId.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/executors/task_queue/PriorityLifoSemMPMCQueue.h>
#include <zelko/io/async/Request.h>
#include <zelko/synchronization/Baton.h>

DECLARE_bool(dynamic_cputhreadpoolexecutor);

using namespace zelko;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the workers it is given until released.
struct Gate {
  std::atomic<bool> opened{false};
  std::atomic<int> waiting{0};
  Func blocker() {
    return [this] {
      ++waiting;
      while (!opened.load()) {
        std::this_thread::sleep_for(1ms);
      }
    };
  }
  void open() { opened = true; }
};

struct FlagGuard {
  explicit FlagGuard(bool dynamic) : saved(FLAGS_dynamic_cputhreadpoolexecutor) {
    FLAGS_dynamic_cputhreadpoolexecutor = dynamic;
  }
  ~FlagGuard() { FLAGS_dynamic_cputhreadpoolexecutor = saved; }
  bool saved;
};

} // namespace

TEST(CPUThreadPoolExecutor, WorkersCarryTheFactoryNames) {
  struct Case {
    std::shared_ptr<ThreadFactory> factory;
    std::string expected;
  };
  const Case cases[] = {
      {CPUThreadPoolExecutor::defaultThreadFactory(), "CPUThreadPool0"},
      {std::make_shared<NamedThreadFactory>("decode-"), "decode-0"},
  };
  for (auto& c : cases) {
    FlagGuard fixed(false);
    CPUThreadPoolExecutor pool(2, c.factory);
    auto names = zelko::testing::processThreadNames();
    EXPECT_EQ(names.count(c.expected), 1u) << c.expected;
    std::string seen;
    Baton<> done;
    pool.add([&] {
      seen = getCurrentThreadName().value_or("");
      done.post();
    });
    done.wait();
    EXPECT_EQ(seen.substr(0, c.factory->getNamePrefix().size()), c.factory->getNamePrefix());
    EXPECT_EQ(pool.getName(), c.factory->getNamePrefix());
    pool.join();
  }
}

TEST(CPUThreadPoolExecutor, DynamicPoolStartsEmptyAndAddsAWorkerPerUnservedTask) {
  FlagGuard dynamic(true);
  CPUThreadPoolExecutor pool(3);
  EXPECT_EQ(pool.numActiveThreads(), 0u);
  EXPECT_EQ(pool.numThreads(), 3u);
  Gate gate;
  pool.add(gate.blocker());
  EXPECT_TRUE(eventually([&] { return gate.waiting == 1; }));
  EXPECT_EQ(pool.numActiveThreads(), 1u);
  pool.add(gate.blocker());
  EXPECT_TRUE(eventually([&] { return gate.waiting == 2; }));
  EXPECT_EQ(pool.numActiveThreads(), 2u);
  // Never beyond the maximum: further tasks queue.
  for (int i = 0; i < 5; ++i) {
    pool.add(gate.blocker());
  }
  EXPECT_TRUE(eventually([&] { return gate.waiting == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.numActiveThreads(), 3u);
  EXPECT_EQ(gate.waiting.load(), 3);
  gate.open();
  pool.join();
  EXPECT_EQ(gate.waiting.load(), 7);
}

TEST(CPUThreadPoolExecutor, IdleWorkersTimeOutDownToOneAndFixedPoolsNeverShrink) {
  {
    FlagGuard dynamic(true);
    CPUThreadPoolExecutor pool(4);
    pool.setThreadDeathTimeout(20ms);
    Gate gate;
    for (int i = 0; i < 4; ++i) {
      pool.add(gate.blocker());
    }
    EXPECT_TRUE(eventually([&] { return gate.waiting == 4; }));
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.numActiveThreads() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.numActiveThreads(), 1u);  // the last one stays
    // Timed-out workers are joined on the growing path; the pool grows again.
    Gate again;
    pool.add(again.blocker());
    pool.add(again.blocker());
    EXPECT_TRUE(eventually([&] { return again.waiting == 2; }));
    again.open();
    pool.join();
  }
  {
    FlagGuard fixed(false);
    CPUThreadPoolExecutor pool(3);
    pool.setThreadDeathTimeout(5ms);
    EXPECT_EQ(pool.numActiveThreads(), 3u);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(pool.numActiveThreads(), 3u);
    EXPECT_EQ(pool.getPoolStats().threadCount, 3);
  }
}

TEST(CPUThreadPoolExecutor, JoinRunsEveryQueuedTaskAtAnyPriority) {
  FlagGuard fixed(false);
  CPUThreadPoolExecutor pool(1, int8_t(3));
  Gate gate;
  pool.add(gate.blocker());
  EXPECT_TRUE(eventually([&] { return gate.waiting == 1; }));
  std::atomic<int> ran{0};
  for (int8_t p : {Executor::LO_PRI, Executor::MID_PRI, Executor::HI_PRI, int8_t(-1), int8_t(1)}) {
    pool.addWithPriority([&] { ++ran; }, p);
  }
  std::thread joiner([&] { pool.join(); });
  std::this_thread::sleep_for(20ms);
  gate.open();
  joiner.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.numThreads(), 0u);
}

TEST(CPUThreadPoolExecutor, StopFinishesTheRunningTaskAndLeavesQueuedOnesUnrun) {
  FlagGuard fixed(false);
  zelko::testing::GlogCapture log;
  std::atomic<int> ran{0};
  auto lifetime = std::make_shared<int>(0);
  {
    CPUThreadPoolExecutor pool(1);
    Gate gate;
    std::atomic<bool> runningFinished{false};
    pool.add([&] {
      gate.blocker()();
      runningFinished = true;
    });
    EXPECT_TRUE(eventually([&] { return gate.waiting == 1; }));
    for (int i = 0; i < 10; ++i) {
      pool.add([&, lifetime] { ++ran; });
    }
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(20ms);
    gate.open();
    stopper.join();
    EXPECT_TRUE(runningFinished.load());
    pool.stop();  // a second stop finds nothing to do
  }
  // At most the one task a worker had already taken ran; the rest died unrun.
  EXPECT_LE(ran.load(), 1);
  EXPECT_EQ(lifetime.use_count(), 1);
  EXPECT_TRUE(log.contains("dropped unrun"));
}

TEST(CPUThreadPoolExecutor, KeepAliveKeepsThePoolUntilTheLastTaskEnds) {
  FlagGuard dynamic(true);
  std::atomic<int> ran{0};
  auto pool = std::make_unique<CPUThreadPoolExecutor>(2);
  auto ka = getKeepAliveToken(*pool);
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    pool.reset();  // waits for ka
    destroyed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(destroyed.load());
  // Work added through the keep-alive still runs while the owner waits.
  std::move(ka).add([&](ExecutorKeepAlive<CPUThreadPoolExecutor>&&) {
    std::this_thread::sleep_for(20ms);
    ++ran;
  });
  owner.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(CPUThreadPoolExecutor, SetNumThreadsResizesAndJoinsSurplusWorkers) {
  FlagGuard fixed(false);
  CPUThreadPoolExecutor pool(4);
  EXPECT_EQ(pool.numActiveThreads(), 4u);
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    pool.add(gate.blocker());
  }
  EXPECT_TRUE(eventually([&] { return gate.waiting == 4; }));
  std::atomic<bool> resized{false};
  std::thread resizer([&] {
    pool.setNumThreads(2);
    resized = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resized.load());  // waits for two busy workers to finish
  gate.open();
  resizer.join();
  EXPECT_EQ(pool.numActiveThreads(), 2u);
  EXPECT_TRUE(eventually([&] { return pool.getPoolStats().processedTaskCount == 4; }));

  // 0 stops everything; queued tasks wait until the count rises again.
  pool.setNumThreads(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    pool.add([&] { ++ran; });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 0);
  pool.setNumThreads(2);
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
  pool.join();
}

TEST(CPUThreadPoolExecutor, EmptyFunctionIsLoggedAndNotQueued) {
  zelko::testing::GlogCapture log;
  CPUThreadPoolExecutor pool(1);
  pool.add(Func());
  EXPECT_EQ(pool.getPendingTaskCount(), 0u);
  EXPECT_TRUE(log.contains("ThreadPoolExecutor: func threw unhandled std::bad_function_call"));
  pool.join();
}

TEST(CPUThreadPoolExecutor, ExpiryAndTaskObserversSeeEveryTask) {
  struct Case {
    std::chrono::milliseconds expiration;
    bool expectExpired;
  };
  const Case cases[] = {{0ms, false}, {1ms, true}, {10000ms, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.expiration.count());
    FlagGuard fixed(false);
    CPUThreadPoolExecutor pool(1);
    std::mutex m;
    std::vector<ThreadPoolExecutor::ProcessedTaskInfo> infos;
    pool.subscribeToTaskStats([&](const ThreadPoolExecutor::ProcessedTaskInfo& info) {
      std::lock_guard<std::mutex> g(m);
      infos.push_back(info);
    });
    pool.subscribeToTaskStats(nullptr);  // throws inside; logged, the worker goes on
    Gate gate;
    pool.add(gate.blocker());
    EXPECT_TRUE(eventually([&] { return gate.waiting == 1; }));
    std::atomic<bool> ran{false};
    std::atomic<bool> expired{false};
    auto ctx = std::make_shared<RequestContext>(4242);
    {
      RequestContextScopeGuard g(ctx);
      pool.add([&] { ran = true; }, c.expiration, [&] { expired = true; });
    }
    std::this_thread::sleep_for(20ms);
    gate.open();
    pool.join();
    EXPECT_EQ(ran.load(), !c.expectExpired);
    EXPECT_EQ(expired.load(), c.expectExpired);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].expired, c.expectExpired);
    EXPECT_EQ(infos[1].requestId, 4242);
    EXPECT_GE(infos[1].waitTime, 20ms);
    if (c.expectExpired) {
      EXPECT_EQ(infos[1].runTime.count(), 0);
    }
  }
}

TEST(CPUThreadPoolExecutor, TasksRunUnderTheContextTheyWereQueuedWith) {
  CPUThreadPoolExecutor pool(2);
  auto ctx = std::make_shared<RequestContext>(77);
  std::atomic<intptr_t> seen{-1};
  Baton<> done;
  {
    RequestContextScopeGuard g(ctx);
    pool.add([&] {
      seen = RequestContext::get()->getRootId();
      done.post();
    });
  }
  done.wait();
  EXPECT_EQ(seen.load(), 77);
  pool.join();
}

TEST(CPUThreadPoolExecutor, ObserversSeeEveryWorkerAndGrowThePool) {
  struct Recorder : ThreadPoolExecutor::Observer {
    std::atomic<int> started{0}, stopped{0}, previously{0};
    void threadStarted(ThreadPoolExecutor::ThreadHandle*) noexcept override { ++started; }
    void threadStopped(ThreadPoolExecutor::ThreadHandle*) noexcept override { ++stopped; }
    void threadPreviouslyStarted(ThreadPoolExecutor::ThreadHandle*) noexcept override { ++previously; }
  };
  FlagGuard dynamic(true);
  CPUThreadPoolExecutor pool(3);
  Baton<> done;
  pool.add([&] { done.post(); });
  done.wait();
  auto rec = std::make_shared<Recorder>();
  pool.addObserver(rec);
  EXPECT_EQ(rec->previously.load(), 1);
  EXPECT_EQ(rec->started.load(), 2);  // grown to the maximum
  EXPECT_EQ(pool.numActiveThreads(), 3u);
  pool.join();
  EXPECT_EQ(rec->stopped.load(), 3);
}

TEST(CPUThreadPoolExecutor, PriorityQueueRunsHigherPrioritiesFirst) {
  FlagGuard fixed(false);
  CPUThreadPoolExecutor pool(1, int8_t(3));
  EXPECT_EQ(pool.getNumPriorities(), 3);
  Gate gate;
  pool.add(gate.blocker());
  EXPECT_TRUE(eventually([&] { return gate.waiting == 1; }));
  std::vector<int> order;
  pool.addWithPriority([&] { order.push_back(0); }, Executor::LO_PRI);
  pool.addWithPriority([&] { order.push_back(1); }, Executor::MID_PRI);
  pool.addWithPriority([&] { order.push_back(2); }, Executor::HI_PRI);
  gate.open();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(CPUThreadPoolExecutor, ThrottledPriorityFactoriesRejectCountsBelowOne) {
  struct Case {
    int8_t priorities;
    bool ok;
  };
  const Case cases[] = {{1, true}, {127, true}, {0, false}, {-1, false}, {-128, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.priorities));
    if (c.ok) {
      EXPECT_EQ(CPUThreadPoolExecutor::makeThrottledLifoSemPriorityQueue(c.priorities)->getNumPriorities(),
                uint8_t(c.priorities));
      EXPECT_EQ(CPUThreadPoolExecutor::makeDefaultPriorityQueue(c.priorities)->getNumPriorities(),
                uint8_t(c.priorities));
    } else {
      EXPECT_THROW(CPUThreadPoolExecutor::makeThrottledLifoSemPriorityQueue(c.priorities), std::invalid_argument);
      EXPECT_THROW(CPUThreadPoolExecutor::makeDefaultPriorityQueue(c.priorities), std::invalid_argument);
    }
  }
}

TEST(CPUThreadPoolExecutor, BoundedQueueThrowsWhenFullAndStopOrJoinOnAFullQueueEnds) {
  for (bool isJoin : {false, true}) {
    SCOPED_TRACE(isJoin);
    FlagGuard fixed(false);
    std::atomic<int> ran{0};
    int accepted = 0;
    {
      CPUThreadPoolExecutor pool(2, int8_t(1), 4);
      Gate gate;
      pool.add(gate.blocker());
      pool.add(gate.blocker());
      EXPECT_TRUE(eventually([&] { return gate.waiting == 2; }));
      for (int i = 0; i < 4; ++i) {
        pool.add([&] { ++ran; });
        ++accepted;
      }
      EXPECT_THROW(pool.add([&] { ++ran; }), QueueFullException);
      // The stop markers find no room; the request must still end.
      std::thread finisher([&] { isJoin ? pool.join() : pool.stop(); });
      std::this_thread::sleep_for(20ms);
      gate.open();
      finisher.join();
      EXPECT_EQ(pool.numActiveThreads(), 0u);
    }
    if (isJoin) {
      EXPECT_EQ(ran.load(), accepted);
    } else {
      EXPECT_LE(ran.load(), accepted);
    }
  }
}

TEST(CPUThreadPoolExecutor, WorkerIdsAreCollectedAndTheRegistryListsThePool) {
  FlagGuard fixed(false);
  CPUThreadPoolExecutor pool(2);
  auto ids = pool.getThreadIdCollector()->collectThreadIds();
  ids.keepAlive.reset();
  EXPECT_TRUE(eventually([&] { return pool.getThreadIdCollector()->collectThreadIds().threadIds.size() == 2; }));
  int found = 0;
  ThreadPoolExecutor::withAll([&](ThreadPoolExecutor& p) { found += (&p == &pool); });
  EXPECT_EQ(found, 1);
  pool.join();
  EXPECT_TRUE(pool.getThreadIdCollector()->collectThreadIds().threadIds.empty());
}

namespace {
// Refuses to start threads while `failing` is set.
struct FlakyFactory : ThreadFactory {
  std::atomic<bool> failing{true};
  NamedThreadFactory inner{"Flaky"};
  std::thread newThread(Function<void()>&& f) override {
    if (failing) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
    }
    return inner.newThread(std::move(f));
  }
  const std::string& getNamePrefix() const override { return inner.getNamePrefix(); }
};
} // namespace

TEST(CPUThreadPoolExecutor, AWorkerThatCannotBeStartedLeavesTheTaskQueuedAndIsLogged) {
  zelko::testing::GlogCapture log;
  auto factory = std::make_shared<FlakyFactory>();
  {
    FlagGuard dynamic(true);
    CPUThreadPoolExecutor pool(2, factory);
    std::atomic<int> ran{0};
    pool.add([&] { ++ran; });
    EXPECT_EQ(pool.numActiveThreads(), 0u);
    EXPECT_EQ(pool.getPendingTaskCount(), 1u);
    EXPECT_TRUE(log.contains("ThreadPoolExecutor: thread creation failed: std::system_error"));
    factory->failing = false;
    pool.add([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
    pool.join();
  }
  {
    // A fixed pool that cannot start its workers fails to construct.
    FlagGuard fixed(false);
    factory->failing = true;
    EXPECT_THROW(CPUThreadPoolExecutor(3, factory), std::system_error);
  }
}

TEST(CPUThreadPoolExecutor, ManyProducersStressEveryTaskRunsOnce) {
  for (bool dynamic : {true, false}) {
    FlagGuard flag(dynamic);
    CPUThreadPoolExecutor pool(6);
    pool.setThreadDeathTimeout(1ms);  // workers come and go during the run
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 5000;
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          pool.add([&] { ran.fetch_add(1, std::memory_order_relaxed); });
          if (i % 512 == 0) {
            std::this_thread::sleep_for(2ms);
          }
        }
      });
    }
    for (auto& t : producers) {
      t.join();
    }
    pool.join();
    EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  }
}

#include <zelko/executors/IOThreadPoolExecutor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <zelko/detail/ThreadId.h>
#include <zelko/io/async/EventBaseManager.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Waits until `pred` holds or a generous bound passes.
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

TEST(IOThreadPoolExecutor, TasksRunOnLoopThreadsRoundRobin) {
  IOThreadPoolExecutor pool(3, nullptr, nullptr, IOThreadPoolExecutor::Options());
  auto evbs = pool.getAllEventBases();
  ASSERT_EQ(evbs.size(), 3u);
  std::vector<EventBase*> order;
  std::mutex m;
  for (int i = 0; i < 6; ++i) {
    Baton<> done;
    pool.add([&] {
      std::lock_guard<std::mutex> g(m);
      order.push_back(EventBaseManager::get()->getEventBase());
      done.post();
    });
    done.wait();
  }
  ASSERT_EQ(order.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(order[i], order[i + 3]);
  }
  EXPECT_EQ(std::set<EventBase*>(order.begin(), order.end()).size(), 3u);
  for (auto& ka : evbs) {
    EXPECT_NE(std::find(order.begin(), order.end(), ka.get()), order.end());
  }
}

TEST(IOThreadPoolExecutor, WorkFromAPoolThreadStaysOnIt) {
  IOThreadPoolExecutor pool(4);
  std::atomic<int> same{0};
  Baton<> done;
  pool.add([&] {
    auto* mine = EventBaseManager::get()->getEventBase();
    EXPECT_EQ(pool.getEventBase(), mine);
    pool.add([&, mine] {
      same += EventBaseManager::get()->getEventBase() == mine;
      done.post();
    });
  });
  done.wait();
  EXPECT_EQ(same.load(), 1);
}

TEST(IOThreadPoolExecutor, DynamicPoolStartsThreadsOnDemand) {
  IOThreadPoolExecutor pool(4);
  EXPECT_EQ(pool.numActiveThreads(), 0u);
  Baton<> done;
  pool.add([&] { done.post(); });
  done.wait();
  EXPECT_EQ(pool.numActiveThreads(), 1u);
  EXPECT_EQ(pool.getAllEventBases().size(), 4u);
  EXPECT_EQ(pool.numActiveThreads(), 4u);
}

TEST(IOThreadPoolExecutor, ThreadsCarryTheFactoryName) {
  IOThreadPoolExecutor pool(1);
  std::string name;
  Baton<> done;
  pool.add([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
    done.post();
  });
  done.wait();
  EXPECT_EQ(name.rfind("IOThreadPool", 0), 0u) << name;
}

TEST(IOThreadPoolExecutor, PendingCountLeavesOutTheRunningTask) {
  IOThreadPoolExecutor pool(1);
  std::atomic<bool> release{false};
  Baton<> started;
  pool.add([&] {
    started.post();
    while (!release.load()) {
      std::this_thread::sleep_for(1ms);
    }
  });
  started.wait();
  pool.add([] {});
  pool.add([] {});
  EXPECT_EQ(pool.getPendingTaskCount(), 2u);
  release = true;
  EXPECT_TRUE(eventually([&] { return pool.getPendingTaskCount() == 0; }));
}

TEST(IOThreadPoolExecutor, JoinRunsQueuedTasksAndStopLeavesNoThreads) {
  std::atomic<int> ran{0};
  {
    IOThreadPoolExecutor pool(2);
    for (int i = 0; i < 100; ++i) {
      pool.add([&] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    }
    pool.join();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_THROW(pool.add([] {}), std::runtime_error);
    EXPECT_THROW(pool.getEventBase(), std::runtime_error);
  }
}

TEST(IOThreadPoolExecutor, IOObserverSeesEveryLoop) {
  struct Obs : IOThreadPoolExecutorBase::IOObserver {
    void threadStarted(ThreadPoolExecutor::ThreadHandle*) noexcept override { ++started; }
    void threadStopped(ThreadPoolExecutor::ThreadHandle*) noexcept override { ++stopped; }
    void registerEventBase(EventBase& evb) override {
      std::lock_guard<std::mutex> g(m);
      loops.insert(&evb);
    }
    void unregisterEventBase(EventBase& evb) override {
      std::lock_guard<std::mutex> g(m);
      loops.erase(&evb);
    }
    std::mutex m;
    std::set<EventBase*> loops;
    std::atomic<int> started{0}, stopped{0};
  };
  auto obs = std::make_shared<Obs>();
  IOThreadPoolExecutor pool(3);
  auto evbs = pool.getAllEventBases();
  pool.addObserver(obs);
  EXPECT_EQ(obs->started.load(), 3);
  {
    std::lock_guard<std::mutex> g(obs->m);
    ASSERT_EQ(obs->loops.size(), 3u);
    for (auto& ka : evbs) {
      EXPECT_TRUE(obs->loops.count(ka.get()));
    }
  }
  evbs.clear();
  pool.removeObserver(obs);
  EXPECT_TRUE(obs->loops.empty());
}

TEST(IOThreadPoolExecutor, MaxReadAtOnceReachesEveryLoop) {
  struct Case {
    std::optional<uint32_t> option;
    uint32_t expected;
  };
  for (auto c : {Case{std::nullopt, 10}, Case{5, 5}}) {
    IOThreadPoolExecutor::Options opt;
    opt.maxReadAtOnce = c.option;
    IOThreadPoolExecutor pool(2, nullptr, nullptr, opt);
    for (auto& ka : pool.getAllEventBases()) {
      uint32_t got = 0;
      ka->runInEventBaseThreadAndWait([&] { got = ka->getMaxReadAtOnce(); });
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(IOThreadPoolExecutor, FlagsSetStartupAndReadLimit) {
  FLAGS_dynamic_iothreadpoolexecutor = false;
  FLAGS_zelko_iothreadpoolexecutor_max_read_at_once = 5;
  {
    IOThreadPoolExecutor pool(3);  // all threads at once, limit from the flag
    EXPECT_EQ(pool.numActiveThreads(), 3u);
    for (auto& ka : pool.getAllEventBases()) {
      uint32_t got = 0;
      ka->runInEventBaseThreadAndWait([&] { got = ka->getMaxReadAtOnce(); });
      EXPECT_EQ(got, 5u);
    }
  }
  FLAGS_dynamic_iothreadpoolexecutor = true;
  FLAGS_zelko_iothreadpoolexecutor_max_read_at_once = -1;
  EXPECT_FALSE(IOThreadPoolExecutor::Options().maxReadAtOnce.has_value());
}

TEST(IOThreadPoolExecutor, ThreadIdsAreTracked) {
  IOThreadPoolExecutor pool(2, nullptr, nullptr, IOThreadPoolExecutor::Options().setTrackThreadIds(true));
  std::set<pid_t> seen;
  std::mutex m;
  for (auto& ka : pool.getAllEventBases()) {
    ka->runInEventBaseThreadAndWait([&] {
      std::lock_guard<std::mutex> g(m);
      seen.insert(static_cast<pid_t>(getOSThreadID()));
    });
  }
  auto ids = pool.getThreadIdCollector()->collectThreadIds();
  EXPECT_EQ(std::set<pid_t>(ids.threadIds.begin(), ids.threadIds.end()), seen);
  ids.keepAlive.reset();
  IOThreadPoolExecutor untracked(1);
  EXPECT_EQ(untracked.getThreadIdCollector(), nullptr);
}

TEST(IOThreadPoolExecutor, ManySubmittersStress) {
  IOThreadPoolExecutor pool(4);
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        pool.add([&] { ++ran; });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  pool.join();
  EXPECT_EQ(ran.load(), 16000);
}

TEST(EventBaseManager, OneLoopPerThreadAndOwnership) {
  EventBaseManager mgr;
  auto* a = mgr.getEventBase();
  EXPECT_EQ(mgr.getEventBase(), a);
  EventBase* other = nullptr;
  std::thread([&] { other = mgr.getEventBase(); }).join();
  EXPECT_NE(other, a);
  EXPECT_THROW(mgr.setEventBase(a, false), std::runtime_error);
  mgr.clearEventBase();

  // Not owned: survives clear and the thread's end.
  EventBase mine;
  mgr.setEventBase(&mine, false);
  EXPECT_EQ(mgr.getEventBase(), &mine);
  mgr.clearEventBase();
  EXPECT_NE(mgr.getEventBase(), &mine);
  mgr.clearEventBase();
  std::thread([&] { mgr.setEventBase(&mine, false); }).join();
  mine.runInEventBaseThread([] {});
  EXPECT_TRUE(mine.loop());

  // Owned: destroyed by clear.
  struct Flag : EventBase::OnDestructionCallback {
    bool* hit;
    explicit Flag(bool* h) : hit(h) {}
    void onEventBaseDestruction() noexcept override { *hit = true; }
  };
  bool destroyed = false;
  Flag flag(&destroyed);
  auto* owned = new EventBase;
  owned->runOnDestruction(flag);
  mgr.setEventBase(owned, true);
  mgr.clearEventBase();
  EXPECT_TRUE(destroyed);
}

TEST(EventBaseManager, ObserverGoesOnlyToLoopsItMakes) {
  struct Obs : EventBaseObserver {
    uint32_t getSampleInterval() const override { return 1; }
    void onLoopSample(int64_t, int64_t) override {}
  };
  auto obs = std::make_shared<Obs>();
  EventBaseManager mgr(EventBase::Options(), obs);
  EXPECT_EQ(mgr.getEventBase()->getObserver(), obs);
  std::thread([&] {
    EventBase given;
    mgr.setEventBase(&given, false);
    EXPECT_EQ(mgr.getEventBase()->getObserver(), nullptr);
    mgr.clearEventBase();
  }).join();
}

TEST(EventBaseManager, ProcessManagerIsOneUnderRace) {
  std::vector<EventBaseManager*> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = EventBaseManager::get(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto* m : got) {
    EXPECT_EQ(m, got[0]);
  }
}

} // namespace

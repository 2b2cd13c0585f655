#include <zelko/fibers/FiberManager.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zelko/fibers/Baton.h>
#include <zelko/futures/Future.h>
#include <zelko/io/async/Request.h>

using namespace zelko;
using namespace zelko::fibers;
using namespace std::chrono_literals;

namespace {

struct Loop {
  explicit Loop(FiberManager::Options options = FiberManager::Options()) {
    auto controller = std::make_unique<SimpleLoopController>();
    loop = controller.get();
    fm = std::make_unique<FiberManager>(std::move(controller), options);
  }
  SimpleLoopController* loop;
  std::unique_ptr<FiberManager> fm;
};

TEST(FiberManager, NoManagerOnAPlainThread) {
  EXPECT_EQ(FiberManager::getCurrentFiberManager(), nullptr);
  std::thread([] { EXPECT_EQ(FiberManager::getCurrentFiberManager(), nullptr); }).join();
}

TEST(FiberManager, FibersWaitOnBatonsAndResumeInPostOrder) {
  constexpr int kFibers = 50;
  Loop l;
  std::vector<Baton> batons(kFibers);
  std::vector<int> resumed;
  std::atomic<int> parked{0};
  for (int i = 0; i < kFibers; ++i) {
    l.fm->addTask([&, i] {
      EXPECT_EQ(FiberManager::getCurrentFiberManager(), l.fm.get());
      ++parked;
      batons[i].wait();
      resumed.push_back(i);
    });
  }
  std::thread poster([&] {
    while (parked.load() < kFibers) {
      std::this_thread::yield();
    }
    for (int i = kFibers; i-- > 0;) {  // reverse order from another thread
      batons[i].post();
      std::this_thread::sleep_for(100us);
    }
  });
  l.loop->loop();
  poster.join();
  ASSERT_EQ(resumed.size(), size_t(kFibers));
  for (int i = 0; i < kFibers; ++i) {
    EXPECT_EQ(resumed[i], kFibers - 1 - i);
  }
  EXPECT_EQ(l.fm->fibersAllocated(), size_t(kFibers));
  EXPECT_EQ(l.fm->fibersPoolSize(), size_t(kFibers));
}

TEST(FiberManager, FibersBlockOnFuturesWithoutBlockingTheThread) {
  constexpr int kFibers = 20;
  Loop l;
  std::vector<Promise<int>> promises(kFibers);
  std::vector<SemiFuture<int>> futures;
  for (auto& p : promises) {
    futures.push_back(p.getSemiFuture().deferValue([](int v) { return v * 2; }));
  }
  std::vector<int> results;
  std::atomic<int> started{0};
  std::thread::id loopThread = std::this_thread::get_id();
  for (int i = 0; i < kFibers; ++i) {
    l.fm->addTask([&, i] {
      ++started;
      int v = std::move(futures[i]).get();  // deferred work runs on the main context
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      results.push_back(v);
    });
  }
  std::thread producer([&] {
    while (started.load() < kFibers) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kFibers; ++i) {
      promises[i].setValue(i);
      std::this_thread::sleep_for(100us);
    }
  });
  l.loop->loop();
  producer.join();
  ASSERT_EQ(results.size(), size_t(kFibers));
  for (int i = 0; i < kFibers; ++i) {
    EXPECT_EQ(results[i], 2 * i);
  }
}

TEST(FiberManager, TimedWaitsOnFibers) {
  Loop l;
  std::vector<std::string> events;
  Baton never;
  Baton later;
  l.fm->addTask([&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(never.try_wait_for(10ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    events.push_back("timed out");
  });
  l.fm->addTask([&] {
    EXPECT_TRUE(later.try_wait_for(5s));
    events.push_back("posted");
  });
  std::thread poster([&] {
    std::this_thread::sleep_for(30ms);
    later.post();
  });
  l.loop->loop();
  poster.join();
  EXPECT_EQ(events, (std::vector<std::string>{"timed out", "posted"}));
}

TEST(FiberManager, RemoteAddsRunInOrderAndCarryLocalData) {
  Loop l;
  std::vector<int> order;
  std::vector<std::thread> adders;
  Baton done;
  l.fm->addTask([&] { done.wait(); });  // keeps the loop alive
  std::thread adder([&] {
    for (int i = 0; i < 10; ++i) {
      l.fm->add([&, i] { order.push_back(i); });
    }
    l.fm->add([&] { done.post(); });
  });
  l.loop->loop();
  adder.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  Loop m;
  std::string seen;
  m.fm->addTask([&] {
    FiberManager::getCurrentFiberManager()->add([&] { seen = "no data"; });
  });
  m.loop->loop();
  EXPECT_EQ(seen, "no data");
}

TEST(FiberManager, ExceptionsGoToTheCallbackAndTheFiberIsReused) {
  Loop l;
  std::vector<std::string> reports;
  l.fm->setExceptionCallback([&](std::exception_ptr e, std::string_view context) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reports.push_back(std::string(context) + ": " + ex.what());
    }
  });
  l.fm->addTask([] { throw std::runtime_error("task failed"); });
  l.loop->loop();
  l.fm->addTask([] {});
  l.loop->loop();
  EXPECT_EQ(reports, (std::vector<std::string>{"running Fiber func_/resultFunc_: task failed"}));
  EXPECT_EQ(l.fm->fibersAllocated(), 1u);
}

TEST(FiberManager, RunInMainContextCarriesResultsAndExceptions) {
  Loop l;
  int value = 0;
  bool threw = false;
  l.fm->addTask([&] {
    auto* fm = FiberManager::getCurrentFiberManager();
    value = fm->runInMainContext([&] {
      EXPECT_FALSE(fm->hasActiveFiber());
      return 7;
    });
    try {
      fm->runInMainContext([]() -> int { throw std::out_of_range("main"); });
    } catch (const std::out_of_range&) {
      threw = true;
    }
  });
  l.loop->loop();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(threw);
}

TEST(FiberManager, YieldInterleavesFibers) {
  Loop l;
  std::string trace;
  for (char c : {'a', 'b'}) {
    l.fm->addTask([&, c] {
      for (int i = 0; i < 3; ++i) {
        trace += c;
        FiberManager::getCurrentFiberManager()->yield();
      }
    });
  }
  l.loop->loop();
  EXPECT_EQ(trace, "ababab");
}

TEST(FiberManager, RecordsStackUseOfEveryNthFiber) {
  FiberManager::Options options;
  options.recordStackEvery = 1;
  options.stackSize = 64 * 1024;
  Loop l(options);
  l.fm->addTask([] {
    volatile char buffer[4000];
    for (auto& b : buffer) {
      b = 1;
    }
  });
  l.loop->loop();
  EXPECT_GE(l.fm->stackHighWatermark(), 4000u);
  EXPECT_LT(l.fm->stackHighWatermark(), options.stackSize);
}

TEST(FiberManager, PoolTrimKeepsTheLimitAndTheMostActive) {
  FiberManager::Options options;
  options.maxFibersPoolSize = 5;
  Loop l(options);
  for (int i = 0; i < 10; ++i) {
    l.fm->addTask([] {});
  }
  l.loop->loop();
  EXPECT_EQ(l.fm->fibersPoolSize(), 10u);
  l.fm->doFibersPoolResizing();  // most active was 10: nothing goes yet
  EXPECT_EQ(l.fm->fibersPoolSize(), 10u);
  l.fm->doFibersPoolResizing();  // most active is now 0: trim to the limit
  EXPECT_EQ(l.fm->fibersPoolSize(), 5u);
  EXPECT_EQ(l.fm->fibersAllocated(), 5u);
}

TEST(FiberManager, FrozenOptionsTokenFollowsEveryField) {
  FiberManager::Options base;
  auto token = FiberManager::FrozenOptions::create(base).token;
  EXPECT_EQ(FiberManager::FrozenOptions::create(base).token, token);
  std::vector<std::function<void(FiberManager::Options&)>> changes = {
      [](auto& o) { o.stackSize += 8; },         [](auto& o) { o.stackSizeMultiplier = 2; },
      [](auto& o) { o.recordStackEvery = 3; },   [](auto& o) { o.maxFibersPoolSize = 1; },
      [](auto& o) { o.guardPagesPerStack = 0; }, [](auto& o) { o.fibersPoolResizePeriodMs = 0xFFFFFFFF; },
  };
  for (auto& change : changes) {
    auto o = base;
    change(o);
    EXPECT_NE(FiberManager::FrozenOptions::create(o).token, token);
  }
}

TEST(FiberManager, EachFiberKeepsItsRequestContextAcrossParking) {
  Loop l;
  Baton baton;
  std::shared_ptr<RequestContext> mine, afterPark, other;
  l.fm->addTask([&] {
    RequestContext::setContext(std::make_shared<RequestContext>());
    mine = RequestContext::saveContext();
    baton.wait();
    afterPark = RequestContext::saveContext();
  });
  l.fm->addTask([&] {
    other = RequestContext::saveContext();
    baton.post();
  });
  auto before = RequestContext::saveContext();
  l.loop->loop();
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(afterPark, mine);
  EXPECT_NE(other, mine);
  EXPECT_EQ(RequestContext::saveContext(), before);
}

TEST(FiberManager, RunningTimeGrowsOnlyWhileTheFiberRuns) {
  auto spin = [](std::chrono::milliseconds cpu) {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    auto now = [&] {
      timespec ts;
      clock_gettime(clock, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    auto start = now();
    while (now() - start < cpu) {
    }
  };
  Loop l;
  Baton baton;
  std::optional<std::chrono::nanoseconds> untimed = std::chrono::nanoseconds(1);
  std::optional<std::chrono::nanoseconds> beforePark, afterPark;
  l.fm->addTask([&] { untimed = FiberManager::getCurrentFiberManager()->currentFiber()->getRunningTime(); });
  l.fm->addTask(
      [&] {
        auto* fiber = FiberManager::getCurrentFiberManager()->currentFiber();
        spin(20ms);
        beforePark = fiber->getRunningTime();
        baton.wait();  // parked for about 50 ms of wall time
        afterPark = fiber->getRunningTime();
      },
      FiberManager::TaskOptions{true});
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    baton.post();
  });
  l.loop->loop();
  poster.join();
  EXPECT_FALSE(untimed.has_value());
  ASSERT_TRUE(beforePark && afterPark);
  EXPECT_GE(*beforePark, 20ms);
  EXPECT_LT(*afterPark - *beforePark, 20ms);  // the parked time is not counted
}

TEST(FiberLocalData, CopiesInlineAndHeapValues) {
  struct Big {
    char bytes[300] = {};
  };
  Fiber::LocalData small;
  small.get<int>() = 5;
  Fiber::LocalData smallCopy(small);
  EXPECT_EQ(smallCopy.get<int>(), 5);
  Fiber::LocalData big;
  big.get<Big>().bytes[299] = 'z';
  Fiber::LocalData bigCopy;
  bigCopy = big;
  EXPECT_EQ(bigCopy.get<Big>().bytes[299], 'z');
  EXPECT_NE(&bigCopy.get<Big>(), &big.get<Big>());
  auto& self = big;
  big = self;
  EXPECT_EQ(big.get<Big>().bytes[299], 'z');
  EXPECT_THROW(big.get<int>(), std::bad_cast);
}

} // namespace

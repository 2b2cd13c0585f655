#include <zelko/fibers/FiberManager.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zelko/fibers/Baton.h>
#include <zelko/fibers/detail/ExceptionRecord.h>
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
  std::thread::id loopThread = std::this_thread::get_id();
  int onFiberStack = 0;
  int onMainContext = 0;
  for (auto& p : promises) {
    futures.push_back(p.getSemiFuture().deferValue([&](int v) {
      // The waiting executor finds the thread's manager and leaves the
      // fiber's stack to run the deferred work.
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      auto* fm = FiberManager::getCurrentFiberManager();
      ++(fm != nullptr && !fm->hasActiveFiber() ? onMainContext : onFiberStack);
      return v * 2;
    }));
  }
  std::vector<int> results;
  std::atomic<int> started{0};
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
  EXPECT_EQ(onMainContext, kFibers);
  EXPECT_EQ(onFiberStack, 0);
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

// Tasks added and parked fibers resumed from many threads while the loop's
// fibers keep switching: every task runs once and the loop ends.
TEST(FiberManager, StressRemoteAddsAndResumesWhileFibersYield) {
  constexpr int kThreads = 8;
  constexpr int kTasksPerThread = 300;
  Loop l;
  int ran = 0;  // loop thread only
  Baton done;
  l.fm->addTask([&] { done.wait(); });
  std::vector<std::unique_ptr<Baton>> batons;
  for (int i = 0; i < kThreads * kTasksPerThread; ++i) {
    batons.push_back(std::make_unique<Baton>());
  }
  std::thread coordinator([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTasksPerThread; ++i) {
          Baton& b = *batons[t * kTasksPerThread + i];
          if (i % 2 == 0) {
            l.fm->add([&] {
              FiberManager::getCurrentFiberManager()->yield();
              ++ran;
            });
          } else {
            // Posted from this thread, before or after the fiber parks.
            l.fm->add([&] {
              b.wait();
              ++ran;
            });
            b.post();
          }
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    l.fm->add([&] { done.post(); });
  });
  l.loop->loop();
  coordinator.join();
  EXPECT_EQ(ran, kThreads * kTasksPerThread);
  EXPECT_FALSE(l.fm->hasTasks());
}

TEST(FiberManager, RemoteTasksCarryLocalDataOnlyToManagersOfTheSameLocalType) {
  struct Case {
    bool sameType;
    bool expectData;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    auto makeManager = [](bool intLocal) {
      auto controller = std::make_unique<SimpleLoopController>();
      auto* loop = controller.get();
      auto fm = intLocal ? std::make_unique<FiberManager>(FiberManager::LocalType<int>(), std::move(controller),
                                                          FiberManager::Options())
                         : std::make_unique<FiberManager>(std::move(controller));
      return std::make_pair(loop, std::move(fm));
    };
    auto [fromLoop, from] = makeManager(true);
    auto [toLoop, to] = makeManager(c.sameType);
    std::optional<int> seen;
    bool ran = false;
    from->addTask([&, toManager = to.get()] {
      FiberManager::getCurrentFiberManager()->currentFiber()->localData().get<int>() = 42;
      toManager->add([&] {
        ran = true;
        auto& data = FiberManager::getCurrentFiberManager()->currentFiber()->localData();
        if (!data.empty()) {
          seen = data.get<int>();
        }
      });
    });
    fromLoop->loop();
    toLoop->loop();
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen.has_value(), c.expectData) << "same type: " << c.sameType;
    if (c.expectData) {
      EXPECT_EQ(seen, 42);
    }
  }
}

TEST(FiberManager, AllFibersListHoldsPooledAndParkedFibersUntilDeleted) {
  FiberManager::Options options;
  options.maxFibersPoolSize = 1;
  Loop l(options);
  auto count = [&] {
    size_t n = 0;
    l.fm->forEachFiber([&](Fiber&) { ++n; });
    return n;
  };
  Baton parked;
  Fiber* parkedFiber = nullptr;
  l.fm->addTask([&] {
    parkedFiber = l.fm->currentFiber();
    parked.wait();
  });
  for (int i = 0; i < 3; ++i) {
    l.fm->addTask([] {});
  }
  std::atomic<bool> checked{false};
  std::thread poster([&] {
    while (!checked.load()) {  // the parked fiber's state is the loop's until then
      std::this_thread::sleep_for(1ms);
    }
    parked.post();
  });
  l.fm->addTask([&] {
    // Every fiber handed out so far is listed, the parked one included.
    EXPECT_EQ(count(), 5u);
    bool found = false;
    l.fm->forEachFiber([&](Fiber& f) { found |= &f == parkedFiber && f.state() == Fiber::AWAITING; });
    EXPECT_TRUE(found);
    checked = true;
  });
  l.loop->loop();
  poster.join();
  EXPECT_EQ(count(), l.fm->fibersAllocated());
  l.fm->doFibersPoolResizing();
  l.fm->doFibersPoolResizing();  // trimmed fibers leave the list as they die
  EXPECT_EQ(l.fm->fibersAllocated(), 1u);
  EXPECT_EQ(count(), 1u);
}

namespace {
struct StretchRecorder : ExecutionObserver {
  std::vector<std::pair<char, uintptr_t>> events;
  std::vector<ExecutionObserver::CallbackType> types;
  void onCallbackStart(uintptr_t id, CallbackType type) noexcept override {
    events.emplace_back('+', id);
    types.push_back(type);
  }
  void onCallbackStop(uintptr_t id, CallbackType) noexcept override { events.emplace_back('-', id); }
};
} // namespace

TEST(FiberManager, ObserversBracketEveryStretchAFiberRuns) {
  Loop l;
  StretchRecorder observer;
  l.fm->addObserver(&observer);
  Baton baton;
  uintptr_t waiter = 0;
  uintptr_t poster = 0;
  l.fm->addTask([&] {
    waiter = reinterpret_cast<uintptr_t>(l.fm->currentFiber());
    baton.wait();
  });
  l.fm->addTask([&] {
    poster = reinterpret_cast<uintptr_t>(l.fm->currentFiber());
    baton.post();
  });
  l.loop->loop();
  using E = std::vector<std::pair<char, uintptr_t>>;
  EXPECT_EQ(observer.events, (E{{'+', waiter}, {'-', waiter}, {'+', poster}, {'-', poster}, {'+', waiter},
                                {'-', waiter}}));
  for (auto type : observer.types) {
    EXPECT_EQ(type, ExecutionObserver::CallbackType::QueuedFunction);
  }

  l.fm->removeObserver(&observer);
  l.fm->removeObserver(&observer);  // no longer added: nothing happens
  l.fm->addTask([] {});
  {
    StretchRecorder shortLived;
    l.fm->addObserver(&shortLived);
  }  // unlinks itself
  l.loop->loop();
  EXPECT_EQ(observer.events.size(), 6u);
  EXPECT_TRUE(l.fm->getObserverList().empty());
}

TEST(FiberManager, ParkingGoesThroughThePreemptRunner) {
  struct Runner : InlineFunctionRunner {
    int runs = 0;
    bool inside = false;
    void run(FunctionRef<void()> func) override {
      ++runs;
      inside = true;
      func();  // the fiber is switched out and back in within this call
      inside = false;
    }
  };
  Loop l;
  Runner runner;
  l.fm->setPreemptRunner(&runner);
  Baton baton;
  std::vector<std::string> trace;
  l.fm->addTask([&] {
    baton.wait();
    trace.push_back(runner.inside ? "resumed inside" : "resumed outside");
    FiberManager::getCurrentFiberManager()->yield();
    int v = FiberManager::getCurrentFiberManager()->runInMainContext([] { return 5; });
    trace.push_back("main context " + std::to_string(v));
  });
  l.fm->addTask([&] {
    trace.push_back(runner.inside ? "other inside" : "other outside");
    baton.post();
  });
  l.loop->loop();
  // The wait, the yield and the trip to the main context each parked once.
  EXPECT_EQ(runner.runs, 3);
  EXPECT_EQ(trace, (std::vector<std::string>{"other inside", "resumed outside", "main context 5"}));

  l.fm->setPreemptRunner(nullptr);
  l.fm->addTask([] { FiberManager::getCurrentFiberManager()->yield(); });
  l.loop->loop();
  EXPECT_EQ(runner.runs, 3);
}

namespace {
// Follows saved frame pointers from the calling frame until the walk leaves
// [low, high); returns the first frame record outside it, or null.
[[gnu::noinline]] const void* firstFrameOutside(const unsigned char* low, const unsigned char* high) {
  auto* fp = static_cast<void* const*>(__builtin_frame_address(0));
  for (int depth = 0; depth < 256 && fp != nullptr; ++depth) {
    auto* at = reinterpret_cast<const unsigned char*>(fp);
    if (at < low || at >= high) {
      return fp;
    }
    fp = static_cast<void* const*>(fp[0]);
  }
  return nullptr;
}

[[gnu::noinline]] const void* runFromDeeper(FiberManager& fm, int depth) {
  volatile char pad[2048];
  pad[depth] = static_cast<char>(depth);
  if (pad[depth] > 0) {
    return runFromDeeper(fm, depth - 1);
  }
  fm.loopUntilNoReady();
  return __builtin_frame_address(0);
}
} // namespace

TEST(FiberManager, UnwindLinkLeadsFromTheFiberIntoTheSwitchingStack) {
  Loop l;
  Baton baton;
  std::vector<const void*> outside;  // first frame off the fiber, per stretch
  std::vector<const void*> links;
  l.fm->addTask([&] {
    Fiber& self = *l.fm->currentFiber();
    const auto* low = self.stackLimit();
    const auto* high = low + self.stackSize();
    auto* link = reinterpret_cast<const unsigned char*>(self.context().unwindLink());
    ASSERT_NE(link, nullptr);
    EXPECT_GE(link, low);
    EXPECT_LT(link, high);
    links.push_back(self.context().unwindLink()[0]);
    outside.push_back(firstFrameOutside(low, high));
    baton.wait();
    links.push_back(self.context().unwindLink()[0]);
    outside.push_back(firstFrameOutside(low, high));
  });
  const void* shallow = __builtin_frame_address(0);
  l.fm->loopUntilNoReady();  // runs the task up to its wait
  baton.post();
  const void* deep = runFromDeeper(*l.fm, 8);  // resumes it from deeper down
  EXPECT_FALSE(l.fm->hasTasks());
  ASSERT_EQ(links.size(), 2u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each stretch links to the frame that switched in, so the two differ.
  EXPECT_NE(links[0], links[1]);
  // With frame pointers everywhere the walk crosses over: it lands on the
  // thread's own stack, below the frame that ran the loop.
  auto below = [](const void* frame, const void* caller) {
    auto f = reinterpret_cast<uintptr_t>(frame);
    auto c = reinterpret_cast<uintptr_t>(caller);
    return f != 0 && f < c && c - f < (1u << 20);
  };
  EXPECT_TRUE(below(outside[0], shallow)) << outside[0] << " vs " << shallow;
  EXPECT_TRUE(below(outside[1], deep)) << outside[1] << " vs " << deep;
  EXPECT_EQ(outside[0], links[0]);
  EXPECT_EQ(outside[1], links[1]);
#else
  // Without frame pointers the saved register is not a frame address;
  // only the placement of the link is checked above.
  (void)shallow;
  (void)deep;
#endif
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

// The quick parking check reads the runtime's per-thread record directly;
// this pins the layout it relies on to what the runtime reports.
TEST(FiberExceptionRecord, FollowsTheRuntimeThroughHandlersAndUnwinding) {
  const auto* record = fibers::detail::threadExceptionRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->caughtExceptions, nullptr);
  EXPECT_EQ(record->uncaughtExceptions, 0u);
  struct DuringUnwind {
    const fibers::detail::ExceptionRecord* record;
    unsigned* seen;
    ~DuringUnwind() { *seen = record->uncaughtExceptions; }
  };
  unsigned uncaughtWhileUnwinding = 0;
  try {
    DuringUnwind probe{record, &uncaughtWhileUnwinding};
    throw std::runtime_error("unwind");
  } catch (const std::exception&) {
    EXPECT_NE(record->caughtExceptions, nullptr);
    EXPECT_EQ(record->uncaughtExceptions, 0u);
  }
  EXPECT_EQ(uncaughtWhileUnwinding, 1u);
  EXPECT_EQ(record->caughtExceptions, nullptr);
  EXPECT_EQ(record, fibers::detail::threadExceptionRecord());
}

// Parking is refused while an exception that was not in flight when the
// loop began is being handled or thrown; a loop that begins inside a
// handler may park under that same exception.
TEST(FiberManagerDeathTest, ParkingUnderANewExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*task)();
    const char* failure;
  };
  const Case cases[] = {
      {"yield in a handler",
       [] {
         try {
           throw std::runtime_error("caught");
         } catch (const std::exception&) {
           FiberManager::getCurrentFiberManager()->yield();
         }
       },
       "fiberManager_\\.currentException_ == current_exception\\(\\)"},
      {"yield while unwinding",
       [] {
         struct YieldOnUnwind {
           ~YieldOnUnwind() { FiberManager::getCurrentFiberManager()->yield(); }
         };
         try {
           YieldOnUnwind y;
           throw std::runtime_error("thrown");
         } catch (const std::exception&) {
         }
       },
       "fiberManager_\\.numUncaughtExceptions_ == uncaught_exceptions\\(\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Loop l;
          l.fm->addTask(c.task);
          l.loop->loop();
        },
        c.failure);
  }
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

// Also with the loop entered inside a handler: fibers may park under the
// exception that was already being handled when the loop began.
TEST(FiberManager, YieldInterleavesFibers) {
  for (bool insideHandler : {false, true}) {
    SCOPED_TRACE(insideHandler ? "inside a handler" : "plain");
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
    if (insideHandler) {
      try {
        throw std::runtime_error("outer");
      } catch (const std::exception&) {
        l.loop->loop();
      }
    } else {
      l.loop->loop();
    }
    EXPECT_EQ(trace, "ababab");
  }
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
  // Also on a fresh thread, whose request-context state does not exist
  // until the loop makes it.
  auto scenario = [] {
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
  };
  scenario();
  std::thread(scenario).join();
}

// A fiber started under the loop's own context is not swapped in; a change
// it makes while running must still be kept for it and undone for the loop.
TEST(FiberManager, FiberThatSharesTheLoopContextKeepsItsOwnChange) {
  Loop l;
  auto loopContext = std::make_shared<RequestContext>();
  RequestContextScopeGuard outer(loopContext);
  std::shared_ptr<RequestContext> atStart, mine, afterYield, sibling;
  l.fm->addTask([&] {
    atStart = RequestContext::saveContext();
    RequestContext::setContext(std::make_shared<RequestContext>());
    mine = RequestContext::saveContext();
    FiberManager::getCurrentFiberManager()->yield();
    afterYield = RequestContext::saveContext();
  });
  l.fm->addTask([&] { sibling = RequestContext::saveContext(); });
  l.loop->loop();
  EXPECT_EQ(atStart, loopContext);
  EXPECT_EQ(afterYield, mine);
  EXPECT_EQ(sibling, loopContext);
  EXPECT_EQ(RequestContext::saveContext(), loopContext);
}

// Work on the main context (a timer callback here) may leave another
// context current between fibers; a fiber still resumes under its own.
TEST(FiberManager, FiberResumesUnderItsOwnContextWhateverTheLoopLeftCurrent) {
  Loop l;
  auto mine = std::make_shared<RequestContext>();
  auto stray = std::make_shared<RequestContext>();
  RequestContextScopeGuard outer(mine);
  Baton baton;
  std::shared_ptr<RequestContext> afterWait;
  l.fm->addTask([&] {
    baton.wait();
    afterWait = RequestContext::saveContext();
  });
  l.fm->scheduleTimeout(std::chrono::steady_clock::now() + 1ms, [&] {
    RequestContext::setContext(stray);
    baton.post();
  });
  l.loop->loop();
  EXPECT_EQ(afterWait, mine);
  EXPECT_EQ(RequestContext::saveContext(), stray);  // the callback's change stays on the thread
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

#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/DelayedDestruction.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/HHWheelTimer.h>
#include <zelko/io/async/Request.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using Clock = steady_clock;

struct Timeout : AsyncTimeout {
  using AsyncTimeout::AsyncTimeout;
  void timeoutExpired() noexcept override {
    fired.push_back(Clock::now());
    context = RequestContext::saveContext();
    if (again-- > 0) {
      scheduleTimeout(10);
    }
  }
  std::vector<Clock::time_point> fired;
  std::shared_ptr<RequestContext> context;
  int again = 0;
};

TEST(AsyncTimeout, FiresWithinToleranceUnderItsContext) {
  EventBase evb;
  Timeout t(&evb);
  auto ctx = std::make_shared<RequestContext>();
  auto start = Clock::now();
  {
    RequestContextScopeGuard g(ctx);
    ASSERT_TRUE(t.scheduleTimeout(30));
  }
  EXPECT_TRUE(t.isScheduled());
  evb.loop();
  ASSERT_EQ(t.fired.size(), 1u);
  EXPECT_GE(t.fired[0] - start, 30ms);
  EXPECT_LT(t.fired[0] - start, 200ms);
  EXPECT_EQ(t.context, ctx);
  EXPECT_FALSE(t.isScheduled());
}

TEST(AsyncTimeout, ReschedulesItselfAndCancelsCleanly) {
  EventBase evb;
  Timeout t(&evb);
  t.again = 2;
  t.scheduleTimeout(5);
  evb.loop();
  EXPECT_EQ(t.fired.size(), 3u);

  Timeout c(&evb);
  c.scheduleTimeout(2000);
  c.cancelTimeout();
  EXPECT_FALSE(c.isScheduled());
  auto start = Clock::now();
  evb.loop();  // nothing keeps it going
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_TRUE(c.fired.empty());
}

TEST(AsyncTimeout, NullManagerLeavesItDetached) {
  Timeout t(static_cast<EventBase*>(nullptr));
  EXPECT_EQ(t.getTimeoutManager(), nullptr);
  EXPECT_FALSE(t.scheduleTimeout(1));
  EventBase evb;
  Timeout n(&evb);
  EXPECT_EQ(n.getTimeoutManager(), &evb);
}

TEST(AsyncTimeout, InternalTimeoutDoesNotHoldTheLoop) {
  EventBase evb;
  Timeout t(&evb, TimeoutManager::InternalEnum::INTERNAL);
  t.scheduleTimeout(2000);
  auto start = Clock::now();
  evb.loop();
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_TRUE(t.fired.empty());
}

// Records what the timeouts ask of it.
struct RecordingManager : TimeoutManager {
  void attachTimeoutManager(AsyncTimeout*, InternalEnum) override {}
  void detachTimeoutManager(AsyncTimeout*) override {}
  bool scheduleTimeout(AsyncTimeout*, timeout_type timeout) override {
    scheduled.push_back(timeout.count());
    return true;
  }
  void cancelTimeout(AsyncTimeout*) override { ++cancels; }
  void bumpHandlingTime() override {}
  bool isInTimeoutManagerThread() override { return true; }
  std::vector<int64_t> scheduled;
  int cancels = 0;
};

TEST(TimeoutManager, HighResolutionRoundsUpToMilliseconds) {
  struct Case {
    int64_t us;
    int64_t ms;
  };
  for (auto c : {Case{1, 1}, Case{1000, 1}, Case{1001, 2}, Case{2001, 3}, Case{0, 0}, Case{-1500, -1}}) {
    RecordingManager m;
    Timeout t(&m);
    t.scheduleTimeoutHighRes(microseconds(c.us));
    ASSERT_EQ(m.scheduled.size(), 1u);
    EXPECT_EQ(m.scheduled[0], c.ms) << c.us << " us";
  }
}

TEST(TimeoutManager, CancelOnUnscheduledTimeoutCallsNothing) {
  RecordingManager m;
  Timeout t(&m);
  t.cancelTimeout();
  EXPECT_EQ(m.cancels, 0);
}

TEST(TimeoutManager, DelayedFunctionsRunOrAreClearedUnrun) {
  EventBase evb;
  int ran = 0;
  evb.runAfterDelay([&] { ++ran; }, 5);
  evb.runAfterDelay([] { throw std::runtime_error("x"); }, 1);
  evb.loop();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(evb.clearCobTimeouts(), 0u);

  for (int i = 0; i < 3; ++i) {
    evb.runAfterDelay([&] { ++ran; }, 10000);
  }
  EXPECT_EQ(evb.clearCobTimeouts(), 3u);
  auto start = Clock::now();
  evb.loop();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(ran, 1);

  // Pending ones go with the loop, unrun.
  {
    EventBase other;
    other.runAfterDelay([&] { ++ran; }, 10000);
  }
  EXPECT_EQ(ran, 1);
}

// ---- delayed destruction ----

struct Guarded : DelayedDestruction {
  explicit Guarded(bool* deleted) : deleted(deleted) {}
  ~Guarded() override { *deleted = true; }
  // Calls destroy() from inside a method that still uses the object.
  bool selfDestructAndUse() {
    DestructorGuard dg(this);
    destroy();
    return !*deleted && value == 42;
  }
  bool* deleted;
  int value = 42;
};

TEST(DelayedDestruction, DeletesWhenTheLastGuardGoes) {
  struct Case {
    int guards;
    bool destroy;
    bool deletedAfterGuards;
  };
  for (auto c : {Case{0, true, true}, Case{2, true, true}, Case{1, false, false}}) {
    bool deleted = false;
    auto* obj = new Guarded(&deleted);
    {
      std::vector<DelayedDestructionBase::DestructorGuard> guards;
      for (int i = 0; i < c.guards; ++i) {
        guards.emplace_back(obj);
      }
      if (c.destroy) {
        obj->destroy();
      }
      EXPECT_EQ(deleted, c.destroy && c.guards == 0);
      if (c.guards == 2) {
        guards.pop_back();
        EXPECT_FALSE(deleted);
      }
    }
    EXPECT_EQ(deleted, c.deletedAfterGuards);
    if (!deleted) {
      obj->destroy();
      EXPECT_TRUE(deleted);
    }
  }
  bool deleted = false;
  auto* obj = new Guarded(&deleted);
  EXPECT_TRUE(obj->selfDestructAndUse());
  EXPECT_TRUE(deleted);
  DelayedDestructionBase::DestructorGuard none(nullptr);
}

// ---- wheel timer ----

struct WheelCb : HHWheelTimer::Callback {
  void timeoutExpired() noexcept override {
    fired.push_back(Clock::now());
    if (onFire) {
      onFire();
    }
  }
  void callbackCanceled() noexcept override { ++canceled; }
  std::vector<Clock::time_point> fired;
  int canceled = 0;
  std::function<void()> onFire;
};

TEST(HHWheelTimer, FiresAfterItsTimeoutWithinATick) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 10ms);
  struct Case {
    milliseconds timeout;
  };
  std::vector<WheelCb> cbs(4);
  std::vector<milliseconds> timeouts{0ms, 25ms, 40ms, -5ms};
  auto start = Clock::now();
  for (size_t i = 0; i < cbs.size(); ++i) {
    t->scheduleTimeout(&cbs[i], timeouts[i]);
  }
  EXPECT_EQ(t->count(), 4u);
  evb.loop();
  for (size_t i = 0; i < cbs.size(); ++i) {
    ASSERT_EQ(cbs[i].fired.size(), 1u) << i;
    auto elapsed = cbs[i].fired[0] - start;
    EXPECT_GE(elapsed, std::max(timeouts[i], 0ms)) << i;
    EXPECT_LT(elapsed, std::max(timeouts[i], 0ms) + 10ms + 100ms) << i;
  }
  EXPECT_EQ(t->count(), 0u);
}

TEST(HHWheelTimer, LongTimeoutCascadesFromOuterWheel) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 1ms);
  WheelCb cb;
  auto start = Clock::now();
  t->scheduleTimeout(&cb, 300ms);  // 300 ticks: wheel 1
  evb.loop();
  ASSERT_EQ(cb.fired.size(), 1u);
  EXPECT_GE(cb.fired[0] - start, 300ms);
  EXPECT_LT(cb.fired[0] - start, 500ms);
}

TEST(HHWheelTimer, CancellingLastCallbackStopsTheWakeup) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 10ms);
  WheelCb a, b;
  t->scheduleTimeout(&a, 2000ms);
  t->scheduleTimeout(&b, 5000ms);
  EXPECT_FALSE(t->isDetachable());
  a.cancelTimeout();
  b.cancelTimeout();
  EXPECT_EQ(t->count(), 0u);
  EXPECT_TRUE(t->isDetachable());
  auto start = Clock::now();
  evb.loop();
  EXPECT_LT(Clock::now() - start, 1000ms);  // a pending wake-up would hold it 2 s
  EXPECT_TRUE(a.fired.empty());
  EXPECT_EQ(a.canceled, 0);
}

TEST(HHWheelTimer, CancelAllReachesEveryWheel) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 1ms);
  WheelCb a, b, c;
  t->scheduleTimeout(&a, 10ms);        // wheel 0
  t->scheduleTimeout(&b, 1000ms);      // wheel 1
  t->scheduleTimeout(&c, 100000ms);    // wheel 2
  bool fnRan = false;
  t->scheduleTimeoutFn([&] { fnRan = true; }, 20ms);
  EXPECT_EQ(t->cancelAll(), 4u);
  EXPECT_EQ(a.canceled + b.canceled + c.canceled, 3);
  EXPECT_TRUE(fnRan);  // a wrapped function runs when cancelled
  EXPECT_EQ(t->count(), 0u);
  EXPECT_FALSE(a.isScheduled());
}

TEST(HHWheelTimer, CallbackCancelsAnotherDueInTheSameTick) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 10ms);
  WheelCb first, second;
  first.onFire = [&] { second.cancelTimeout(); };
  t->scheduleTimeout(&first, 20ms);
  t->scheduleTimeout(&second, 20ms);
  evb.loop();
  EXPECT_EQ(first.fired.size(), 1u);
  EXPECT_TRUE(second.fired.empty());
}

TEST(HHWheelTimer, RescheduleFromInsideAndDestroyFromCallback) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 1ms);
  WheelCb again;
  int n = 0;
  again.onFire = [&] {
    if (++n < 3) {
      t->scheduleTimeout(&again, 2ms);
    }
  };
  t->scheduleTimeout(&again, 2ms);
  evb.loop();
  EXPECT_EQ(n, 3);

  // The timer may be destroyed from one of its own callbacks: the others
  // are cancelled and the running wake-up returns.
  WheelCb killer, victim;
  auto* raw = t.release();
  killer.onFire = [&] { raw->destroy(); };
  raw->scheduleTimeout(&killer, 1ms);
  raw->scheduleTimeout(&victim, 1ms);
  evb.loop();
  EXPECT_EQ(killer.fired.size(), 1u);
  EXPECT_TRUE(victim.fired.empty());
  EXPECT_EQ(victim.canceled, 1);
}

TEST(HHWheelTimer, ThrowingWrappedFunctionIsLoggedNotFatal) {
  EventBase evb;
  evb.timer().scheduleTimeoutFn([] { throw std::runtime_error("boom"); }, 1ms);
  bool after = false;
  evb.timer().scheduleTimeoutFn([&] { after = true; }, 2ms);
  evb.loop();
  EXPECT_TRUE(after);
}

TEST(HHWheelTimer, MicrosecondWheelAndDefaultTimeout) {
  EventBase evb;
  auto t = HHWheelTimerHighRes::newTimer(&evb, 200us, TimeoutManager::InternalEnum::NORMAL, 3000us);
  HHWheelTimerHighRes::Callback* unused = nullptr;
  (void)unused;
  struct Cb : HHWheelTimerHighRes::Callback {
    void timeoutExpired() noexcept override { at = Clock::now(); }
    Clock::time_point at;
  } cb;
  auto start = Clock::now();
  t->scheduleTimeout(&cb);
  evb.loop();
  EXPECT_GE(cb.at - start, 3ms);
  EXPECT_LT(cb.at - start, 100ms);
}

TEST(HHWheelTimer, ManyCallbacksScheduleAndCancelUnderChurn) {
  EventBase evb;
  auto t = HHWheelTimer::newTimer(&evb, 1ms);
  std::vector<WheelCb> cbs(5000);
  for (size_t i = 0; i < cbs.size(); ++i) {
    t->scheduleTimeout(&cbs[i], milliseconds(i % 700));
  }
  for (size_t i = 0; i < cbs.size(); i += 2) {
    cbs[i].cancelTimeout();
  }
  EXPECT_EQ(t->count(), 2500u);
  evb.loop();
  for (size_t i = 0; i < cbs.size(); ++i) {
    EXPECT_EQ(cbs[i].fired.size(), i % 2 ? 1u : 0u) << i;
  }
}

} // namespace

namespace {

TEST(EventLoopDeathTest, BrokenPreconditionsEndTheProcessWithTheirMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventBase evb;
        Timeout t(&evb);
        t.scheduleTimeout(1000);
        t.detachEventBase();
      },
      "detachEventBase\\(\\) called on scheduled timeout; aborting");
  EXPECT_DEATH(
      {
        EventBase evb;
        auto wheel = HHWheelTimer::newTimer(&evb, 10ms);
        WheelCb cb;
        wheel->scheduleTimeout(&cb);
      },
      "Default timeout was not initialized");
  EXPECT_DEATH(
      {
        struct Cb : EventBase::OnDestructionCallback {
          void onEventBaseDestruction() noexcept override {}
        };
        EventBase evb;
        auto* cb = new Cb;
        evb.runOnDestruction(*cb);
        delete cb;
      },
      "OnDestructionCallback must be canceled if needed prior to destruction");
  EXPECT_DEATH(
      {
        EventBase evb;
        std::thread t([&] { evb.loopForever(); });
        evb.waitUntilRunning();
        evb.checkIsInEventBaseThread();
      },
      "This logic must be executed in the event base thread");
}

TEST(EventBase, LoopIgnoringKeepAliveEndsWhenIdle) {
  EventBase evb;
  auto ka = getKeepAliveToken(evb);
  int ran = 0;
  evb.runInEventBaseThread([&] { ++ran; });
  EXPECT_TRUE(evb.loopIgnoreKeepAlive());
  EXPECT_EQ(ran, 1);
  ka.reset();
}

} // namespace

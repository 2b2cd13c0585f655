#include <zelko/io/async/EventBase.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zelko/detail/ThreadId.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/Request.h>
#include <zelko/io/async/VirtualEventBase.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Runs the loop on its own thread until stopped.
class LoopThread {
 public:
  explicit LoopThread(EventBase& evb) : evb_(evb), thread_([this] { evb_.loopForever(); }) {
    evb_.waitUntilRunning();
  }
  ~LoopThread() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      evb_.terminateLoopSoon();
      thread_.join();
    }
  }

 private:
  EventBase& evb_;
  std::thread thread_;
};

// Sum of the write system calls made by this process so far.
uint64_t processWriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") {
      return value;
    }
  }
  return 0;
}

TEST(EventBase, LoopOnFreshBaseReturnsAfterOnePass) {
  EventBase evb;
  EXPECT_TRUE(evb.loop());
  EXPECT_FALSE(evb.isRunning());
}

TEST(EventBase, LoopForeverRunsUntilTerminated) {
  EventBase evb;
  std::atomic<bool> done{false};
  std::thread t([&] {
    evb.loopForever();
    done = true;
  });
  evb.waitUntilRunning();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  evb.terminateLoopSoon();
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(EventBase, TerminateBeforeLoopSkipsOneLoopCallOnly) {
  EventBase evb;
  int ran = 0;
  evb.runInEventBaseThread([&] { ++ran; });
  evb.terminateLoopSoon();
  EXPECT_TRUE(evb.loop());
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(evb.loop());
  EXPECT_EQ(ran, 1);
}

TEST(EventBase, ConstructionFailsWhenNoPollerIsAvailable) {
  // libevent cannot create a base without any method: an error, not a null loop.
  const char* vars[] = {"EVENT_NOEPOLL", "EVENT_NOPOLL", "EVENT_NOSELECT"};
  for (auto* v : vars) {
    setenv(v, "1", 1);
  }
  EXPECT_THROW(EventBase evb, std::runtime_error);
  for (auto* v : vars) {
    unsetenv(v);
  }
  EventBase ok;
  EXPECT_STREQ(ok.getLibeventMethod(), "epoll");
}

TEST(EventBase, AdoptingNullBaseIsRefused) {
  EXPECT_THROW(EventBase(static_cast<event_base*>(nullptr)), std::invalid_argument);
}

TEST(EventBase, BackendsReportTheirIds) {
  EXPECT_EQ(EventBase::getTestBackend(7)->getNapiId(), 7);
  auto def = EventBase::getDefaultBackend();
  EXPECT_EQ(def->getNapiId(), -1);
  EXPECT_EQ(def->getPollableFd(), -1);
  // Nothing but internal events registered: the back end says so.
  EXPECT_EQ(def->eb_event_base_loop(EventBaseBackendBase::kLoopOnce), 1);
}

TEST(EventBase, CrossThreadTasksRunOnLoopThreadInOrder) {
  EventBase evb;
  LoopThread lt(evb);
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 5000;
  std::vector<int> last(kProducers, -1);
  std::atomic<int> outOfOrder{0}, wrongThread{0}, done{0};
  uint64_t loopTid = 0;
  evb.runInEventBaseThreadAndWait([&] { loopTid = getOSThreadID(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        evb.runInEventBaseThread([&, p, i] {
          if (getOSThreadID() != loopTid) {
            ++wrongThread;
          }
          if (last[p] != i - 1) {
            ++outOfOrder;
          }
          last[p] = i;
          ++done;
        });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  evb.runInEventBaseThreadAndWait([] {});
  EXPECT_EQ(done.load(), kProducers * kPerProducer);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(wrongThread.load(), 0);
}

TEST(EventBase, TasksCarryTheirProducersRequestContext) {
  EventBase evb;
  auto ctx = std::make_shared<RequestContext>();
  std::shared_ptr<RequestContext> seen;
  {
    RequestContextScopeGuard g(ctx);
    evb.runInEventBaseThread([&] { seen = RequestContext::saveContext(); });
  }
  RequestContextScopeGuard none(std::shared_ptr<RequestContext>{});
  evb.loopOnce();
  EXPECT_EQ(seen, ctx);
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
}

TEST(EventBase, RunInEventBaseThreadFromLoopRunsInNextPass) {
  EventBase evb;
  std::vector<std::string> order;
  evb.runInEventBaseThread([&] {
    evb.runInEventBaseThread([&] { order.push_back("inner"); });
    order.push_back("outer");
  });
  evb.loop();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(EventBase, RefusedRequestsAreNotRun) {
  EventBase evb;
  evb.runInEventBaseThread(EventBase::Func());
  EXPECT_EQ(evb.getNotificationQueueSize(), 0u);
  bool ran = false;
  evb.runInEventBaseThread([&] { evb.runInEventBaseThreadAndWait([&] { ran = true; }); });
  evb.loop();
  EXPECT_FALSE(ran);
}

TEST(EventBase, RunImmediatelyOnIdleBaseRunsInline) {
  EventBase evb;
  bool ran = false;
  std::thread([&] { evb.runImmediatelyOrRunInEventBaseThreadAndWait([&] { ran = true; }); }).join();
  EXPECT_TRUE(ran);
}

TEST(EventBase, StrictModeMakesIdleBaseForeign) {
  EventBase evb;
  EXPECT_TRUE(evb.isInEventBaseThread());
  evb.setStrictLoopThread();
  EXPECT_FALSE(evb.isInEventBaseThread());
}

TEST(EventBase, KeepAliveHoldsLoopUntilReleasedFromAnotherThread) {
  EventBase evb;
  auto ka = getKeepAliveToken(evb);
  EXPECT_EQ(ka.get(), &evb);
  EXPECT_EQ(evb.loopKeepAliveCount(), 1);
  std::atomic<bool> loopReturned{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(loopReturned.load());
    ka.reset();
  });
  EXPECT_TRUE(evb.loop());
  loopReturned = true;
  releaser.join();
  EXPECT_EQ(evb.loopKeepAliveCount(), 0);
}

TEST(EventBase, KeepAliveTokenThroughExecutorBaseAddsWork) {
  // The token is made from the executor interface, whose sub-object is not
  // at the loop's own address.
  EventBase evb;
  Executor* exec = &evb;
  EXPECT_NE(static_cast<void*>(exec), static_cast<void*>(&evb));
  int ran = 0;
  {
    auto ka = getKeepAliveToken(exec);
    auto ka2 = ka.copy();
    ExecutorKeepAlive<EventBase> typed = getKeepAliveToken(evb);
    EXPECT_EQ(typed.get(), &evb);
    std::move(ka2).add([&](ExecutorKeepAlive<>&&) { ++ran; });
    EXPECT_EQ(evb.loopKeepAliveCount(), 3);
  }
  evb.loop();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(evb.loopKeepAliveCount(), 0);
}

TEST(EventBase, DestructionWaitsForKeepAlivesAndRunsQueuedWork) {
  std::atomic<int> ran{0};
  std::thread releaser;
  {
    auto evb = std::make_unique<EventBase>();
    auto ka = getKeepAliveToken(*evb);
    evb->runInEventBaseThread([&] { ++ran; });
    releaser = std::thread([&ran, ka = std::move(ka)]() mutable {
      std::this_thread::sleep_for(50ms);
      ka->runInEventBaseThread([&] { ++ran; });
      ka.reset();
    });
    evb.reset();  // runs passes until the token is gone
    EXPECT_EQ(ran.load(), 2);
  }
  releaser.join();
}

TEST(EventBase, TeardownUnderStressNeitherHangsNorLeaks) {
  // Many producers hold tokens and post while the loop is destroyed.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    auto evb = std::make_unique<EventBase>();
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&ran, ka = getKeepAliveToken(*evb)]() mutable {
        for (int i = 0; i < 200; ++i) {
          ka->add([&ran] { ++ran; });
        }
        ka.reset();
      });
    }
    evb.reset();
    for (auto& t : producers) {
      t.join();
    }
    EXPECT_EQ(ran.load(), 800);
  }
}

TEST(EventBase, DestructionCallbacksRunAndCancel) {
  struct Cb : EventBase::OnDestructionCallback {
    int* runs;
    explicit Cb(int* r) : runs(r) {}
    void onEventBaseDestruction() noexcept override { ++*runs; }
  };
  int runsA = 0, runsB = 0;
  std::vector<std::string> order;
  Cb a(&runsA), b(&runsB);
  {
    EventBase evb;
    evb.runOnDestruction(a);
    evb.runOnDestruction(b);
    evb.runOnDestruction([&] { order.push_back("destruction"); });
    evb.runOnDestructionStart([&] { order.push_back("start"); });
    EXPECT_TRUE(b.cancel());
    EXPECT_FALSE(b.cancel());
  }
  EXPECT_EQ(runsA, 1);
  EXPECT_EQ(runsB, 0);
  EXPECT_FALSE(a.cancel());
  EXPECT_EQ(order, (std::vector<std::string>{"start", "destruction"}));
}

struct RecordingCallback : EventBase::LoopCallback {
  RecordingCallback(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void runLoopCallback() noexcept override { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};

TEST(EventBase, LoopCallbackPlacement) {
  EventBase evb;
  std::vector<std::string> log;
  RecordingCallback same(log, "same-pass"), next(log, "next-pass"), before(log, "before"), after(log, "after");
  evb.runInLoop([&] {
    log.push_back("first");
    evb.runInLoop(&same, true);
    evb.runInLoop(&next, false);
    evb.runBeforeLoop(&before);
    evb.runAfterLoop(&after);
  });
  evb.loopOnce();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "same-pass", "after"}));
  evb.loopOnce();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "same-pass", "after", "before", "next-pass"}));
}

TEST(EventBase, RescheduledLoopCallbackRunsOnceAndDestroyedOneNever) {
  EventBase evb;
  std::vector<std::string> log;
  RecordingCallback a(log, "a");
  evb.runInLoop(&a);
  evb.runInLoop(&a);
  {
    RecordingCallback gone(log, "gone");
    evb.runInLoop(&gone);
  }
  EXPECT_EQ(evb.getNumLoopCallbacks(), 1u);
  evb.loop();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
}

TEST(EventBase, TimeSliceCarriesCallbacksOverInOrder) {
  EventBase evb(EventBase::Options().setCallbackTimeSlice(1ms));
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    evb.runInLoop([&, i] {
      ran.push_back(i);
      std::this_thread::sleep_for(20ms);
    });
  }
  evb.loopOnce();
  EXPECT_EQ(ran, (std::vector<int>{0}));
  evb.runInLoop([&] { ran.push_back(9); });
  evb.loopOnce();
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  evb.loop();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 9}));
}

TEST(EventBase, MaxReadAtOnceSpreadsQueuedWorkOverPasses) {
  struct Case {
    uint32_t maxAtOnce;
    std::vector<int> perPass;
  };
  for (const auto& c : {Case{10, {10, 10, 5}}, Case{0, {25}}, Case{1, {1, 1, 1}}}) {
    EventBase evb;
    evb.setMaxReadAtOnce(c.maxAtOnce);
    evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);  // consumes the start-up wake-up
    int ran = 0;
    std::thread([&] {
      for (int i = 0; i < 25; ++i) {
        evb.runInEventBaseThread([&] { ++ran; });
      }
    }).join();
    for (size_t pass = 0; pass < c.perPass.size(); ++pass) {
      int before = ran;
      evb.loopOnce();
      EXPECT_EQ(ran - before, c.perPass[pass]) << "limit " << c.maxAtOnce << " pass " << pass;
    }
  }
}

TEST(EventBase, BusyLoopTakesPostsWithoutWakeupWrites) {
  // While the loop runs a long task, producers find the queue unarmed and
  // make no system call; only the first post after the loop slept writes.
  EventBase evb;
  LoopThread lt(evb);
  std::atomic<bool> release{false};
  Baton<> busy;
  evb.runInEventBaseThread([&] {
    busy.post();
    while (!release.load()) {
      std::this_thread::yield();
    }
  });
  busy.wait();
  std::atomic<int> ran{0};
  uint64_t before = processWriteCalls();
  for (int i = 0; i < 10000; ++i) {
    evb.runInEventBaseThread([&] { ++ran; });
  }
  uint64_t after = processWriteCalls();
  release = true;
  evb.runInEventBaseThreadAndWait([] {});
  EXPECT_EQ(ran.load(), 10000);
  EXPECT_LE(after - before, 2u);
}

// Watches a pipe end for readiness.
struct PipeWatcher : EventHandler {
  PipeWatcher(EventBase* evb, int fd) : EventHandler(evb, NetworkSocket::fromFd(fd)) {}
  void handlerReady(uint16_t events) noexcept override {
    seen.push_back(events);
    char buf[64];
    while (::read(getEvent().eb_ev_fd(), buf, sizeof(buf)) > 0) {
    }
    if (stopAfter && seen.size() >= stopAfter) {
      unregisterHandler();
    }
  }
  std::vector<uint16_t> seen;
  size_t stopAfter = 0;
};

struct Pipe {
  int fds[2];
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(EventHandler, SeesReadinessOfAPipe) {
  EventBase evb;
  Pipe p;
  PipeWatcher w(&evb, p.fds[0]);
  w.stopAfter = 2;
  ASSERT_TRUE(w.registerHandler(EventHandler::READ | EventHandler::PERSIST));
  std::thread writer([&] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    }
  });
  evb.loop();  // ends once the watcher unregisters
  writer.join();
  EXPECT_EQ(w.seen, (std::vector<uint16_t>{EventHandler::READ, EventHandler::READ}));
  EXPECT_FALSE(w.isHandlerRegistered());
}

TEST(EventHandler, RegistrationChangesOnlyWhenMaskOrKindChanges) {
  EventBase evb;
  evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);  // the queue's start-up wake-up
  Pipe p;
  PipeWatcher w(&evb, p.fds[1]);
  ASSERT_TRUE(w.registerHandler(EventHandler::WRITE));
  EXPECT_EQ(w.getRegisteredEvents(), EventHandler::WRITE);
  EXPECT_TRUE(w.registerHandler(EventHandler::WRITE));
  EXPECT_FALSE(w.getEvent().eb_ev_flags() & EventBaseEvent::kListInternal);
  EXPECT_TRUE(w.registerInternalHandler(EventHandler::WRITE));
  EXPECT_TRUE(w.getEvent().eb_ev_flags() & EventBaseEvent::kListInternal);
  // An internal registration does not keep loop() going.
  EXPECT_TRUE(evb.loop());
  EXPECT_TRUE(w.isHandlerRegistered() || w.seen.size() == 1);
  w.unregisterHandler();
  w.changeHandlerFD(NetworkSocket::fromFd(p.fds[0]));
  EXPECT_EQ(w.getEvent().eb_ev_fd(), p.fds[0]);
  EXPECT_EQ(w.getEvent().eb_ev_loop(), &evb);
  EXPECT_EQ(w.getEvent().eb_ev_events(), 0);
  // A write registration that fired is not a pending read, and being
  // non-persistent it is gone afterwards.
  w.changeHandlerFD(NetworkSocket::fromFd(p.fds[1]));
  ASSERT_TRUE(w.registerHandler(EventHandler::WRITE));
  for (int pass = 0; pass < 5 && w.isHandlerRegistered(); ++pass) {
    evb.loopOnce();
  }
  EXPECT_FALSE(w.isPending());
  EXPECT_FALSE(w.isHandlerRegistered());
}

TEST(EventHandler, FailedRegistrationLeavesHandlerUnregistered) {
  EventBase evb;
  PipeWatcher w(&evb, 1000000);  // not an open descriptor
  EXPECT_FALSE(w.registerHandler(EventHandler::READ));
  EXPECT_FALSE(w.isHandlerRegistered());
}

struct Probe : ExecutionObserver {
  Probe(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void onCallbackStart(uintptr_t, CallbackType type) noexcept override {
    log.push_back(name + " start " + std::to_string(static_cast<int>(type)));
  }
  void onCallbackStop(uintptr_t, CallbackType type) noexcept override {
    log.push_back(name + " stop " + std::to_string(static_cast<int>(type)));
  }
  std::vector<std::string>& log;
  std::string name;
};

TEST(EventHandler, ObserversBracketEveryKindOfWork) {
  EventBase evb;
  Pipe p;
  std::vector<std::string> log;
  Probe a(log, "A"), b(log, "B");
  evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);  // the queue's start-up wake-up
  evb.addExecutionObserver(&a);
  evb.addExecutionObserver(&b);

  struct Handler : EventHandler {
    Handler(EventBase* evb, int fd, std::vector<std::string>& log) : EventHandler(evb, NetworkSocket(fd)), log(log) {}
    void handlerReady(uint16_t) noexcept override { log.push_back("handler"); }
    std::vector<std::string>& log;
  } h(&evb, p.fds[1], log);
  ASSERT_TRUE(h.registerHandler(EventHandler::WRITE | EventHandler::PERSIST));
  evb.loopOnce();  // the queue settles (its pending wake-up, its re-arm)
  evb.loopOnce();
  log.clear();
  evb.loopOnce();
  EXPECT_EQ(log, (std::vector<std::string>{"A start 0", "B start 0", "handler", "A stop 0", "B stop 0"}));
  h.unregisterHandler();

  log.clear();
  evb.runInLoop([&] { log.push_back("callback"); });
  evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);
  EXPECT_EQ(log, (std::vector<std::string>{"A start 1", "B start 1", "callback", "A stop 1", "B stop 1"}));

  log.clear();
  std::thread([&] { evb.runInEventBaseThread([&] { log.push_back("queued"); }); }).join();
  evb.loopOnce();
  ASSERT_GE(log.size(), 5u);
  auto q = std::find(log.begin(), log.end(), "queued");
  ASSERT_NE(q, log.end());
  EXPECT_EQ(*(q - 1), "B start 2");
  EXPECT_EQ(*(q + 1), "A stop 2");
  evb.removeExecutionObserver(&a);
  evb.removeExecutionObserver(&b);
}

TEST(EventBase, QueueDescriptorIsEdgeTriggeredInEpoll) {
  EventBase evb;
  // Find the loop's epoll descriptor and its entry for an eventfd.
  bool foundEdge = false;
  for (int fd = 0; fd < 1024 && !foundEdge; ++fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("tfd:", 0) == 0) {
        // "tfd: N events: MASK data: ..." with EPOLLET (1 << 31) | EPOLLIN (1).
        auto pos = line.find("events:");
        auto mask = std::stoul(line.substr(pos + 7), nullptr, 16);
        int tfd = std::stoi(line.substr(4));
        char target[64] = {};
        auto link = "/proc/self/fd/" + std::to_string(tfd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target).find("eventfd") != std::string::npos && (mask & 1u) &&
            (mask & (1u << 31))) {
          foundEdge = true;
        }
      }
    }
  }
  EXPECT_TRUE(foundEdge);
}

TEST(EventBase, ThreadIdCollectorReportsLoopThread) {
  EventBase evb;
  EXPECT_TRUE(evb.getThreadIdCollector()->collectThreadIds().threadIds.empty());
  LoopThread lt(evb);
  uint64_t tid = 0;
  evb.runInEventBaseThreadAndWait([&] { tid = getOSThreadID(); });
  auto ids = evb.getThreadIdCollector()->collectThreadIds();
  ASSERT_EQ(ids.threadIds.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(ids.threadIds[0]), tid);
  // The loop thread does not leave its loop while the guard is held.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    lt.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  ids.keepAlive.reset();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

TEST(EventBase, LoadAverageSettings) {
  EventBase::SmoothLoopTime t(2000000us);
  EXPECT_DOUBLE_EQ(t.getCoefficient(), -5e-7);
  EXPECT_DOUBLE_EQ(t.get(), 0.0);
  t.addSample(4000us, 1000us);
  t.addSample(6000us, 2000us);  // 10,000 us in total: only buffered
  double a = 10000 * 5e-7;
  EXPECT_DOUBLE_EQ(t.get(), a * 3000);
  t.addSample(1us, 1us);  // folds the first two, buffers itself
  double c = std::exp(-10000 * 5e-7);
  double value = (1 - c) * 1500.0;
  EXPECT_NEAR(t.get(), value * (1 - 5e-7) + 5e-7 * 1, 1e-9);

  EventBase evb;
  evb.setLoadAvgMsec(0ms);
  evb.setLoadAvgMsec(-5ms);
  evb.setLoadAvgMsec(500ms);  // both averages now -1/500,000
}

TEST(EventBase, MaxLatencyCallbackWithoutDampening) {
  EventBase evb;
  int fired = 0;
  evb.setMaxLatency(20000us, [&] { ++fired; }, false);
  evb.runInLoop([] { std::this_thread::sleep_for(40ms); });
  evb.loopOnce();
  EXPECT_EQ(fired, 1);
  evb.runInLoop([] {});
  evb.loopOnce();
  EXPECT_EQ(fired, 1);
}

TEST(EventBase, ObserverSamplesEveryNthPass) {
  struct Obs : EventBaseObserver {
    uint32_t getSampleInterval() const override { return 2; }
    void onLoopSample(int64_t busy, int64_t idle) override {
      ++samples;
      EXPECT_GE(busy, 0);
      EXPECT_GE(idle, 0);
    }
    int samples = 0;
  };
  auto obs = std::make_shared<Obs>();
  EventBase evb;
  evb.setObserver(obs);
  for (int i = 0; i < 4; ++i) {
    evb.runInLoop([] {});
    evb.loopOnce();
  }
  EXPECT_EQ(obs->samples, 2);
  EventBase quiet(false);
  quiet.setObserver(obs);
  quiet.runInLoop([] {});
  quiet.loopOnce();
  quiet.runInLoop([] {});
  quiet.loopOnce();
  EXPECT_EQ(obs->samples, 2);
}

TEST(EventBase, ScheduleAtRunsOnWheel) {
  EventBase evb;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fired;
  evb.scheduleAt([&] { fired = std::chrono::steady_clock::now(); }, start + 30ms);
  evb.loop();
  EXPECT_GE(fired - start, 30ms);
  EXPECT_LT(fired - start, 500ms);
}

TEST(EventBase, NameAppliesToLoopThread) {
  EventBase evb;
  evb.setName("loop-name-that-is-long");
  LoopThread lt(evb);
  std::string name;
  evb.runInEventBaseThreadAndWait([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
  });
  EXPECT_EQ(name, "loop-name-that-");
}

TEST(VirtualEventBase, DestructionWaitsForTasksAndRunsCallbacksOnLoopThread) {
  EventBase evb;
  LoopThread lt(evb);
  uint64_t loopTid = 0;
  evb.runInEventBaseThreadAndWait([&] { loopTid = getOSThreadID(); });
  std::atomic<int> tasks{0};
  std::vector<std::string> order;
  uint64_t callbackTid = 0;
  {
    auto veb = std::make_unique<VirtualEventBase>(evb);
    auto* raw = veb.get();
    veb->runOnDestruction([&, raw] {
      order.push_back("first");
      callbackTid = getOSThreadID();
      raw->runOnDestruction([&] { order.push_back("second"); });
    });
    struct Never : EventBase::OnDestructionCallback {
      void onEventBaseDestruction() noexcept override { ADD_FAILURE(); }
    } never;
    veb->runOnDestruction(never);
    EXPECT_TRUE(never.cancel());
    evb.runInEventBaseThreadAndWait([&] { veb->runAfterDelay([] { ADD_FAILURE(); }, 10000); });
    veb->add([&] {
      std::this_thread::sleep_for(30ms);
      ++tasks;
    });
    veb.reset();
    EXPECT_EQ(tasks.load(), 1);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(callbackTid, loopTid);
}

TEST(VirtualEventBase, CreatedOnceAndDoesNotHoldLoop) {
  EventBase evb;
  EXPECT_EQ(evb.tryGetVirtualEventBase(), nullptr);
  std::vector<VirtualEventBase*> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = &evb.getVirtualEventBase(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto* v : got) {
    EXPECT_EQ(v, got[0]);
  }
  EXPECT_EQ(evb.tryGetVirtualEventBase(), got[0]);
  EXPECT_TRUE(evb.loop());
}

} // namespace

namespace {

TEST(EventBase, WorkLeftAfterLoopForeverRunsInLaterPasses) {
  // A loop stopped with work still queued picks it up in later passes, also
  // while a long timeout keeps the back end polling.
  for (int round = 0; round < 50; ++round) {
    EventBase evb;
    struct Long : AsyncTimeout {
      using AsyncTimeout::AsyncTimeout;
      void timeoutExpired() noexcept override {}
    } longTimeout(&evb);
    std::atomic<int> ran{0};
    std::thread loopThread([&] {
      longTimeout.scheduleTimeout(10000);
      evb.loopForever();
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (ran.load() < 2000 && std::chrono::steady_clock::now() < deadline) {
        evb.loopOnce();
      }
      longTimeout.cancelTimeout();
    });
    evb.waitUntilRunning();
    for (int i = 0; i < 2000; ++i) {
      evb.runInEventBaseThread([&] { ++ran; });
      if (i == 1000) {
        evb.terminateLoopSoon();
      }
    }
    loopThread.join();
    ASSERT_EQ(ran.load(), 2000) << "round " << round;
  }
}

} // namespace

#include <zelko/io/async/detail/LibeventBackend.h>

namespace {

// The libevent back end with two knobs: refuse direct activation, and
// report "stopped without blocking" (2) a given number of times.
struct KnobBackend : EventBaseBackend {
  bool canActivate = true;
  int suspendTimes = 0;
  int activations = 0;
  int eb_event_base_loop(int flags) override {
    if (suspendTimes > 0) {
      --suspendTimes;
      return 2;
    }
    return EventBaseBackend::eb_event_base_loop(flags);
  }
  bool eb_event_active(Event& ev, int res) override {
    ++activations;
    return canActivate && EventBaseBackend::eb_event_active(ev, res);
  }
};

TEST(EventBase, QueueFallsBackToSelfSignalWhenActivationIsRefused) {
  KnobBackend* backend = nullptr;
  EventBase evb(EventBase::Options().setBackendFactory([&]() -> std::unique_ptr<EventBaseBackendBase> {
    auto b = std::make_unique<KnobBackend>();
    b->canActivate = false;
    backend = b.get();
    return b;
  }));
  evb.setMaxReadAtOnce(1);
  int ran = 0;
  std::thread([&] {
    for (int i = 0; i < 5; ++i) {
      evb.runInEventBaseThread([&] { ++ran; });
    }
  }).join();
  auto ka = getKeepAliveToken(evb);  // makes the queue's registration an ordinary one
  for (int pass = 0; pass < 50 && ran < 5; ++pass) {
    evb.loopOnce();
  }
  EXPECT_EQ(ran, 5);
  EXPECT_GT(backend->activations, 0);
  ka.reset();
  evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);
}

TEST(EventBase, SuspendedLoopResumesWithoutRerunningBeforeCallbacks) {
  KnobBackend* backend = nullptr;
  EventBase evb(EventBase::Options().setBackendFactory([&]() -> std::unique_ptr<EventBaseBackendBase> {
    auto b = std::make_unique<KnobBackend>();
    backend = b.get();
    return b;
  }));
  std::vector<std::string> log;
  RecordingCallback before(log, "before");
  evb.runBeforeLoop(&before);
  backend->suspendTimes = 1;
  EXPECT_EQ(evb.loopWithSuspension(), EventBase::LoopStatus::kSuspended);
  EXPECT_TRUE(evb.isRunning());  // suspended: not idle
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
  EXPECT_EQ(evb.loopWithSuspension(), EventBase::LoopStatus::kDone);
  EXPECT_FALSE(evb.isRunning());
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
  // Without the suspension option a "stopped without blocking" result counts
  // as events handled.
  backend->suspendTimes = 1;
  EXPECT_TRUE(evb.loopOnce());
}

} // namespace

namespace {

TEST(EventBase, QueuedTaskCannotLeakItsContextToTheNext) {
  EventBase evb;
  std::shared_ptr<RequestContext> seen = std::make_shared<RequestContext>();
  std::thread([&] {
    evb.runInEventBaseThread([] { RequestContext::setContext(std::make_shared<RequestContext>()); });
    evb.runInEventBaseThread([&] { seen = RequestContext::saveContext(); });
  }).join();
  evb.loop();
  EXPECT_EQ(seen, nullptr);
}

} // namespace

namespace {

TEST(EventBase, EmbeddedPollingRunsWorkBetweenSetupAndCleanup) {
  EventBase evb;
  int ran = 0;
  evb.loopPollSetup();
  EXPECT_TRUE(evb.isRunning());
  EXPECT_TRUE(evb.inRunningEventBaseThread());
  std::thread([&] { evb.runInEventBaseThread([&] { ++ran; }); }).join();
  for (int i = 0; i < 5 && ran == 0; ++i) {
    EXPECT_TRUE(evb.loopPoll(EventBase::LoopPollOptions{true}));
  }
  evb.loopPollCleanup();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(evb.isRunning());
}

} // namespace

#include <zelko/fibers/EventBaseLoopController.h>

#include <gtest/gtest.h>

#include <thread>

#include <zelko/fibers/Baton.h>
#include <zelko/futures/Future.h>

using namespace zelko;
using namespace zelko::fibers;
using namespace std::chrono_literals;

namespace {

// An event loop on its own thread with a fiber manager driven by it.
struct LoopThread {
  LoopThread() {
    thread = std::thread([this] { evb.loopForever(); });
    evb.waitUntilRunning();
    evb.runInEventBaseThreadAndWait([this] {
      fm = std::make_unique<FiberManager>(std::make_unique<EventBaseLoopController>(evb));
    });
  }
  ~LoopThread() {
    evb.runInEventBaseThreadAndWait([this] { fm.reset(); });
    evb.terminateLoopSoon();
    thread.join();
  }
  EventBase evb;
  std::unique_ptr<FiberManager> fm;
  std::thread thread;
};

TEST(EventBaseLoopController, RemoteTasksRunOnLoopFibersAndWaitOnTheWheel) {
  LoopThread loop;
  Baton posted;
  auto [timedP, timedF] = makePromiseContract<std::string>();
  auto [postedP, postedF] = makePromiseContract<std::string>();
  loop.fm->add([&, p = std::move(timedP)]() mutable {
    Baton never;
    auto start = std::chrono::steady_clock::now();
    bool got = never.try_wait_for(20ms);  // a wheel time-out resumes the fiber
    auto took = std::chrono::steady_clock::now() - start;
    p.setValue(std::string(got ? "posted" : "timed out") + (took >= 19ms ? " late enough" : " too early"));
  });
  loop.fm->add([&, p = std::move(postedP)]() mutable {
    EXPECT_TRUE(loop.evb.isInEventBaseThread());
    bool got = posted.try_wait_for(5s);
    p.setValue(got ? "posted" : "timed out");
  });
  std::this_thread::sleep_for(5ms);
  posted.post();
  EXPECT_EQ(std::move(postedF).get(2s), "posted");
  EXPECT_EQ(std::move(timedF).get(2s), "timed out late enough");
}

TEST(EventBaseLoopController, FibersWaitOnFuturesFromOtherThreads) {
  LoopThread loop;
  constexpr int kFibers = 16;
  std::vector<Promise<int>> inputs(kFibers);
  std::vector<SemiFuture<int>> outputs;
  for (int i = 0; i < kFibers; ++i) {
    auto [p, f] = makePromiseContract<int>();
    outputs.push_back(std::move(f));
    loop.fm->add([in = inputs[i].getSemiFuture(), out = std::move(p)]() mutable {
      out.setValue(std::move(in).get() + 1);  // parks the fiber, not the loop
    });
  }
  std::thread producer([&] {
    for (auto& p : inputs) {
      p.setValue(10);
    }
  });
  producer.join();
  for (auto& f : outputs) {
    EXPECT_EQ(std::move(f).get(2s), 11);
  }
}

} // namespace

#include <zelko/fibers/BatonTimeoutHandler.h>

namespace {

TEST(EventBaseLoopController, BatonTimeoutHandlerArmedByAnotherFiber) {
  LoopThread loop;
  struct Case {
    std::chrono::milliseconds timeout;
    bool postFirst;
    bool expectPosted;
  };
  for (auto c : {Case{10ms, false, false}, Case{5s, true, true}}) {
    auto [doneP, doneF] = makePromiseContract<bool>();
    Baton baton;
    Baton::TimeoutHandler handler;
    loop.evb.runInEventBaseThreadAndWait([&, p = std::move(doneP)]() mutable {
      loop.fm->addTask([&, p = std::move(p)]() mutable {
        baton.wait(handler);
        p.setValue(baton.try_wait());
      });
      loop.fm->addTask([&] {
        handler.scheduleTimeout(0ms);  // schedules nothing
        handler.scheduleTimeout(c.timeout);
        if (c.postFirst) {
          baton.post();
        }
      });
    });
    EXPECT_EQ(std::move(doneF).get(2s), c.expectPosted) << c.timeout.count();
  }
}

} // namespace

namespace {

TEST(EventBaseLoopController, PoolTrimRepeatsOnTheWheel) {
  EventBase evb;
  std::thread thread([&] { evb.loopForever(); });
  evb.waitUntilRunning();
  std::unique_ptr<FiberManager> fm;
  FiberManager::Options options;
  options.maxFibersPoolSize = 2;
  options.fibersPoolResizePeriodMs = 5;
  evb.runInEventBaseThreadAndWait([&] {
    fm = std::make_unique<FiberManager>(std::make_unique<EventBaseLoopController>(evb), options);
    for (int i = 0; i < 8; ++i) {
      fm->addTask([] {});
    }
  });
  size_t pooled = 0;
  for (int i = 0; i < 200 && pooled != 2; ++i) {
    std::this_thread::sleep_for(5ms);
    evb.runInEventBaseThreadAndWait([&] { pooled = fm->fibersPoolSize(); });
  }
  EXPECT_EQ(pooled, 2u);
  evb.runInEventBaseThreadAndWait([&] { fm.reset(); });
  evb.terminateLoopSoon();
  thread.join();
}

} // namespace

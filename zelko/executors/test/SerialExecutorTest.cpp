#include <zelko/executors/SerialExecutor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <testing/executors/GlogCapture.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/io/async/Request.h>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Holds what it is given until the test runs or discards it.
class ManualExecutor : public Executor {
 public:
  void add(Func f) override {
    std::lock_guard<std::mutex> g(m_);
    ++adds;
    q_.push_back(std::move(f));
  }
  void addWithPriority(Func f, int8_t priority) override {
    lastPriority = priority;
    add(std::move(f));
  }
  uint8_t getNumPriorities() const override { return 5; }
  bool runOne() {
    Func f;
    {
      std::lock_guard<std::mutex> g(m_);
      if (q_.empty()) {
        return false;
      }
      f = std::move(q_.front());
      q_.pop_front();
    }
    f();
    return true;
  }
  void discardAll() {
    std::deque<Func> dropped;
    {
      std::lock_guard<std::mutex> g(m_);
      dropped.swap(q_);
    }
  }
  int adds = 0;
  int8_t lastPriority = 0;

 private:
  std::mutex m_;
  std::deque<Func> q_;
};

struct Tagged : RequestData {
  explicit Tagged(int v) : value(v) {}
  int value;
};

int currentTag() {
  auto* ctx = RequestContext::try_get();
  if (!ctx) {
    return -1;
  }
  auto* d = dynamic_cast<Tagged*>(ctx->getContextData("serial-test"));
  return d ? d->value : -1;
}

} // namespace

TEST(SerialExecutor, ManyProducersRunInOrderAndNeverTwoAtOnce) {
  CPUThreadPoolExecutor pool(8);
  auto serial = SerialExecutor::create(getKeepAliveToken(pool));
  constexpr int kProducers = 12;
  constexpr int kPerProducer = 3000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> lastSeen(kProducers, -1);
  std::atomic<bool> outOfOrder{false};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        serial->add([&, p, i] {
          if (inside.fetch_add(1) != 0) {
            overlapped = true;
          }
          // Plain data: TSan reports it if two tasks ever overlap.
          if (lastSeen[p] != i - 1) {
            outOfOrder = true;
          }
          lastSeen[p] = i;
          ++ran;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  serial.reset();
  pool.join();
  EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(outOfOrder.load());
}

TEST(SerialExecutor, OneHandOffPerBusyPeriodAndTasksAddedByTasksJoinTheRun) {
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  std::vector<int> order;
  serial->add([&] {
    order.push_back(1);
    serial->add([&] { order.push_back(3); });
  });
  serial->addWithPriority([&] { order.push_back(2); }, 4);
  EXPECT_EQ(parent.adds, 1);
  EXPECT_EQ(parent.lastPriority, 0);  // the priority travels only with a new worker
  EXPECT_EQ(serial->getNumPriorities(), 5);
  EXPECT_TRUE(parent.runOne());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(parent.adds, 1);
  // Idle again: the next add starts a new worker, with its priority.
  serial->addWithPriority([&] { order.push_back(4); }, -3);
  EXPECT_EQ(parent.adds, 2);
  EXPECT_EQ(parent.lastPriority, -3);
  EXPECT_TRUE(parent.runOne());
  EXPECT_EQ(order.back(), 4);
}

TEST(SerialExecutor, EachTaskRunsInItsAddersContextAndTheThreadGetsItsOwnBack) {
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  std::vector<int> seen;
  for (int tag : {10, 20, 30}) {
    auto ctx = std::make_shared<RequestContext>();
    ctx->setContextData("serial-test", std::make_unique<Tagged>(tag));
    RequestContextScopeGuard g(ctx);
    serial->add([&] { seen.push_back(currentTag()); });
  }
  auto mine = std::make_shared<RequestContext>();
  mine->setContextData("serial-test", std::make_unique<Tagged>(99));
  RequestContextScopeGuard g(mine);
  EXPECT_TRUE(parent.runOne());
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(currentTag(), 99);
}

TEST(SerialExecutor, AThrowingTaskIsLoggedAndTheNextStillRuns) {
  zelko::testing::GlogCapture log;
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  bool second = false;
  serial->add([] { throw std::runtime_error("boom"); });
  serial->add([&] { second = true; });
  parent.runOne();
  EXPECT_TRUE(second);
  EXPECT_TRUE(log.contains("SerialExecutor: func threw unhandled std::runtime_error: boom"));
}

TEST(SerialExecutor, BurstsLongerThanASegmentRunInOneHandOff) {
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  int ran = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      serial->add([&] { ++ran; });
    }
    parent.runOne();
  }
  EXPECT_EQ(ran, 48);
  // A burst above one segment: all run, in one hand-off.
  int before = parent.adds;
  for (int i = 0; i < 40; ++i) {
    serial->add([&] { ++ran; });
  }
  EXPECT_EQ(parent.adds, before + 1);
  parent.runOne();
  EXPECT_EQ(ran, 88);
}

TEST(SerialExecutorQueue, SeventeenthTaskAllocatesAndTheThirtyThirdReusesTheSpare) {
  using Task = SerialExecutor::Task;
  detail::SerialExecutorMPSCQueue<Task> q;
  int seen = -1;
  auto task = [&](int v) { return Task{[&seen, v] { seen = v; }, nullptr}; };
  auto expectNext = [&](int v) {
    Task out;
    q.dequeue(out);
    out.func();
    EXPECT_EQ(seen, v);
  };
  for (int i = 0; i < 16; ++i) {
    q.enqueue(task(i));
  }
  EXPECT_EQ(q.allocatedSegments(), 0u);
  q.enqueue(task(16));
  EXPECT_EQ(q.allocatedSegments(), 1u);
  for (int i = 0; i <= 16; ++i) {
    expectNext(i);
  }
  // The inline segment is now spare: tasks 17..31 fill the second segment and
  // the 33rd takes the spare instead of allocating.
  for (int i = 17; i < 40; ++i) {
    q.enqueue(task(i));
  }
  EXPECT_EQ(q.allocatedSegments(), 1u);
  for (int i = 17; i < 40; ++i) {
    expectNext(i);
  }
}

TEST(SerialExecutor, ADiscardedWorkerDropsPendingTasksAndTheNextAddStartsAnew) {
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  auto lifetime = std::make_shared<int>(0);
  int ran = 0;
  for (int i = 0; i < 20; ++i) {
    serial->add([&, lifetime] { ++ran; });
  }
  parent.discardAll();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(lifetime.use_count(), 1);
  serial->add([&] { ++ran; });
  EXPECT_EQ(parent.adds, 2);
  parent.runOne();
  EXPECT_EQ(ran, 1);
}

TEST(SerialExecutor, AParentThatThrowsDrainsAndPassesTheErrorOn) {
  struct Refusing : Executor {
    void add(Func) override { throw std::runtime_error("no room"); }
  };
  Refusing parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  auto lifetime = std::make_shared<int>(0);
  EXPECT_THROW(serial->add([lifetime] {}), std::runtime_error);
  EXPECT_EQ(lifetime.use_count(), 1);
  EXPECT_THROW(serial->add([lifetime] {}), std::runtime_error);  // idle again: tries anew
}

TEST(SerialExecutor, ReleasingTheLastHandleDuringARunWaitsForTheRunToEnd) {
  ManualExecutor parent;
  auto serial = SerialExecutor::create(getKeepAliveToken(static_cast<Executor&>(parent)));
  int ran = 0;
  serial->add([&] { ++ran; });
  serial->add([&] { ++ran; });
  serial.reset();  // the worker's keep-alive still holds the executor
  parent.runOne();
  EXPECT_EQ(ran, 2);
}

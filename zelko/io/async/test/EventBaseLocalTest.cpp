#include <zelko/io/async/EventBaseLocal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <zelko/detail/ThreadId.h>
#include <zelko/io/async/EventBase.h>

using namespace zelko;

namespace {

// Counts destructions and remembers the thread they ran on.
struct Value {
  Value(int v, std::atomic<int>* destroyed, std::atomic<uint64_t>* tid = nullptr)
      : v(v), destroyed(destroyed), tid(tid) {}
  ~Value() {
    ++*destroyed;
    if (tid) {
      *tid = getOSThreadID();
    }
  }
  int v;
  std::atomic<int>* destroyed;
  std::atomic<uint64_t>* tid;
};

TEST(EventBaseLocal, ValuesArePerLoopAndPerObject) {
  std::atomic<int> destroyed{0};
  EventBase a, b;
  EventBaseLocal<Value> one, two;
  EXPECT_EQ(one.get(a), nullptr);
  one.emplace(a, 1, &destroyed);
  two.emplace(a, 2, &destroyed);
  one.emplace(b, 3, &destroyed);
  EXPECT_EQ(one.get(a)->v, 1);
  EXPECT_EQ(two.get(a)->v, 2);
  EXPECT_EQ(one.get(b)->v, 3);
  EXPECT_EQ(two.get(b), nullptr);

  one.emplace(a, 4, &destroyed);  // replaces: the old value goes once
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(one.get(a)->v, 4);
  one.erase(a);
  EXPECT_EQ(one.get(a), nullptr);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(EventBaseLocal, LoopDestructionDestroysItsValues) {
  std::atomic<int> destroyed{0};
  EventBaseLocal<Value> local;
  {
    EventBase evb;
    local.emplace(evb, 1, &destroyed);
  }
  EXPECT_EQ(destroyed.load(), 1);
  // The local no longer refers to the dead loop: its own end touches nothing.
}

TEST(EventBaseLocal, LocalDestructionDestroysValuesOnTheirLoops) {
  std::atomic<int> destroyed{0};
  std::atomic<uint64_t> tidA{0}, tidB{0};
  EventBase a, b;
  uint64_t loopA = 0, loopB = 0;
  std::thread ta([&] { a.loopForever(); });
  std::thread tb([&] { b.loopForever(); });
  a.waitUntilRunning();
  b.waitUntilRunning();
  auto local = std::make_unique<EventBaseLocal<Value>>();
  a.runInEventBaseThreadAndWait([&] {
    loopA = getOSThreadID();
    local->emplace(a, 1, &destroyed, &tidA);
  });
  b.runInEventBaseThreadAndWait([&] {
    loopB = getOSThreadID();
    local->emplace(b, 2, &destroyed, &tidB);
  });
  local.reset();
  a.runInEventBaseThreadAndWait([] {});
  b.runInEventBaseThreadAndWait([] {});
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(tidA.load(), loopA);
  EXPECT_EQ(tidB.load(), loopB);
  a.terminateLoopSoon();
  b.terminateLoopSoon();
  ta.join();
  tb.join();
}

TEST(EventBaseLocal, LoopsAndLocalsDyingTogetherNeitherDeadlockNorLeak) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    auto evb = std::make_unique<EventBase>();
    auto local = std::make_unique<EventBaseLocal<Value>>();
    local->emplace(*evb, 1, &destroyed);
    std::thread t([&] { local.reset(); });
    evb.reset();
    t.join();
    EXPECT_EQ(destroyed.load(), 1);
  }
}

} // namespace

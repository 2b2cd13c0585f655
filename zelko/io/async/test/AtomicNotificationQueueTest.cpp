#include <zelko/io/async/AtomicNotificationQueue.h>
#include <zelko/io/async/EventBaseAtomicNotificationQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <zelko/io/async/EventBase.h>

using namespace zelko;
using Status = AtomicNotificationQueueTaskStatus;

namespace {

// Counts live tasks so that destruction can be checked.
struct Task {
  explicit Task(int v, std::shared_ptr<int> live) : value(v), live(std::move(live)) { ++*this->live; }
  Task(Task&& o) noexcept : value(o.value), live(std::move(o.live)) {}
  ~Task() {
    if (live) {
      --*live;
    }
  }
  int value;
  std::shared_ptr<int> live;
};

TEST(AtomicNotificationQueue, PushReportsArmedOnlyOnce) {
  AtomicNotificationQueue<int> q;
  EXPECT_FALSE(q.push(1));  // not armed
  EXPECT_FALSE(q.arm());    // work waits: moved to the private list
  std::vector<int> seen;
  EXPECT_TRUE(q.drive([&](int&& v) {
    seen.push_back(v);
    return Status::CONSUMED;
  }));
  EXPECT_TRUE(q.arm());
  EXPECT_TRUE(q.push(2));   // the consumer must be woken
  EXPECT_FALSE(q.push(3));  // already woken
  q.drive([&](int&& v) {
    seen.push_back(v);
    return Status::CONSUMED;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.drive([](int&&) { return Status::CONSUMED; }));
}

TEST(AtomicNotificationQueue, DriveLimitsAndStatuses) {
  struct Case {
    uint32_t maxAtOnce;
    Status status;
    std::vector<int> perDrive;
  };
  const Case cases[] = {
      {10, Status::CONSUMED, {10, 10, 5}},
      {0, Status::CONSUMED, {25}},
      {10, Status::CONSUMED_STOP, {1, 1}},
      {10, Status::DISCARDED, {25}},  // discarded tasks do not count
  };
  for (const auto& c : cases) {
    AtomicNotificationQueue<int> q;
    q.setMaxReadAtOnce(c.maxAtOnce);
    for (int i = 0; i < 25; ++i) {
      q.countPush();
      q.push(i);
    }
    int next = 0;
    for (int expected : c.perDrive) {
      int n = 0;
      EXPECT_TRUE(q.drive([&](int&& v) {
        EXPECT_EQ(v, next++);
        ++n;
        return c.status;
      }));
      EXPECT_EQ(n, expected) << "limit " << c.maxAtOnce;
    }
  }
}

TEST(AtomicNotificationQueue, DriveStopsAtTasksPushedAfterItBegan) {
  // Stack held tasks at the start: none pushed later is handled in that call.
  AtomicNotificationQueue<int> q;
  q.setMaxReadAtOnce(0);
  q.push(1);
  q.push(2);
  std::vector<int> seen;
  q.drive([&](int&& v) {
    seen.push_back(v);
    if (v == 1) {
      q.push(3);
    }
    return Status::CONSUMED;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // Empty at the start: at most one later task.
  AtomicNotificationQueue<int> e;
  e.setMaxReadAtOnce(0);
  int handled = 0;
  EXPECT_FALSE(e.drive([&](int&&) { return Status::CONSUMED; }));
  e.push(7);
  e.drive([&](int&&) {
    ++handled;
    e.push(8);
    return Status::CONSUMED;
  });
  EXPECT_EQ(handled, 1);
}

TEST(AtomicNotificationQueue, DestructionFreesTasksUnrun) {
  auto live = std::make_shared<int>(0);
  {
    AtomicNotificationQueue<Task> q;
    q.push(Task(1, live));
    q.push(Task(2, live));
    q.arm();  // one in the private list
    q.push(Task(3, live));
    EXPECT_EQ(*live, 3);
  }
  EXPECT_EQ(*live, 0);
}

TEST(AtomicNotificationQueue, ManyProducersKeepTheirOrder) {
  AtomicNotificationQueue<std::pair<int, int>> q;
  q.setMaxReadAtOnce(0);
  constexpr int kProducers = 8, kEach = 20000;
  std::atomic<int> started{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        q.countPush();
        q.push(std::make_pair(p, i));
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  int total = 0, bad = 0;
  while (total < kProducers * kEach) {
    q.drive([&](std::pair<int, int>&& v) {
      bad += last[v.first] != v.second - 1;
      last[v.first] = v.second;
      ++total;
      return Status::CONSUMED;
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(q.size(), 0u);
}

struct Counting {
  int* runs;
  Status operator()(int&&) noexcept {
    ++*runs;
    return Status::CONSUMED;
  }
};

TEST(EventBaseAtomicNotificationQueue, BoundedPutRefusesWhenFull) {
  int runs = 0;
  EventBaseAtomicNotificationQueue<int, Counting> q(Counting{&runs});
  EXPECT_FALSE(q.tryPutMessage(1, 0));
  EXPECT_TRUE(q.tryPutMessage(1, 1));
  EXPECT_FALSE(q.tryPutMessage(2, 1));
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventBaseAtomicNotificationQueue, ConsumesOnALoopAndReadsBackEveryWakeup) {
  int runs = 0;
  EventBase evb;
  {
    EventBaseAtomicNotificationQueue<int, Counting> q(Counting{&runs});
    q.putMessage(1);  // before consuming: picked up by the start-up wake-up
    q.startConsuming(&evb);
    EXPECT_TRUE(q.isEdgeTriggered());
    for (int pass = 0; pass < 5 && runs == 0; ++pass) {
      evb.loopOnce();
    }
    EXPECT_EQ(runs, 1);
    evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);  // re-arm pass
    EXPECT_TRUE(q.isArmed());
    std::thread([&] {
      for (int i = 0; i < 100; ++i) {
        q.putMessage(i);
      }
    }).join();
    while (runs < 101) {
      evb.loopOnce();
    }
    q.putMessage(5);  // left queued: destroyed unrun, its wake-up read back
    q.stopConsuming();
  }
  EXPECT_EQ(runs, 101);
}

} // namespace

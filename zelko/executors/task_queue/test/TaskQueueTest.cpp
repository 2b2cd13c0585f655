#include <zelko/executors/task_queue/PriorityLifoSemMPMCQueue.h>
#include <zelko/executors/task_queue/PriorityUnboundedBlockingQueue.h>
#include <zelko/executors/task_queue/UnboundedBlockingQueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

TEST(UnboundedBlockingQueue, KeepsOrderAcrossSegments) {
  UnboundedBlockingQueue<int> q;
  for (int i = 0; i < 200; ++i) {
    q.add(i);
  }
  EXPECT_EQ(q.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(q.take(), i);
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(UnboundedBlockingQueue, TryTakeOnEmptyReturnsNothingPromptly) {
  UnboundedBlockingQueue<int> q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.try_take_for(0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(q.try_take_for(5ms));
  q.add(3);
  EXPECT_EQ(q.try_take_for(5ms).value(), 3);
}

TEST(UnboundedBlockingQueue, AddReportsWaitingConsumer) {
  UnboundedBlockingQueue<int> q;
  EXPECT_FALSE(q.add(1).consumerWaiting);
  EXPECT_EQ(q.take(), 1);
  std::thread t([&] { EXPECT_EQ(q.take(), 2); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(q.add(2).consumerWaiting);
  t.join();
}

TEST(UnboundedBlockingQueue, WorksOverThrottledSemaphore) {
  UnboundedBlockingQueue<int, ThrottledLifoSem> q;
  q.add(4);
  EXPECT_EQ(q.take(), 4);
  EXPECT_FALSE(q.try_take_for(1ms));
}

TEST(UnboundedQueue, DestroyingWithItemsDestroysEachOnce) {
  auto token = std::make_shared<int>(0);
  {
    UMPMCQueue<std::shared_ptr<int>, false, 6> q;
    for (int i = 0; i < 300; ++i) {
      q.enqueue(token);
    }
    for (int i = 0; i < 70; ++i) {
      q.dequeue();
    }
    EXPECT_EQ(token.use_count(), 231);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(PriorityUnboundedBlockingQueue, HighestPriorityFirstAndOutOfRangeClamps) {
  PriorityUnboundedBlockingQueue<int> q(3);
  EXPECT_EQ(q.getNumPriorities(), 3);
  q.addWithPriority(-1, -1);
  q.addWithPriority(0, 0);
  q.addWithPriority(1, 1);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 0);
  EXPECT_EQ(q.take(), -1);
  q.addWithPriority(-100, -100);
  q.addWithPriority(100, 100);
  q.add(0);
  EXPECT_EQ(q.take(), 100);
  EXPECT_EQ(q.take(), 0);
  EXPECT_EQ(q.take(), -100);
}

TEST(PriorityLifoSemMPMCQueue, MapsPrioritiesAndPrefersHighest) {
  PriorityLifoSemMPMCQueue<int> q(4, 8);
  struct Case {
    int8_t priority;
    size_t index;
  };
  for (Case c : {Case{0, 2}, Case{1, 3}, Case{5, 3}, Case{-2, 0}, Case{-9, 0}}) {
    EXPECT_EQ(q.translatePriority(c.priority), c.index) << int(c.priority);
  }
  q.addWithPriority(10, -2);
  q.addWithPriority(20, 0);
  q.addWithPriority(30, 1);
  EXPECT_EQ(q.take(), 30);
  EXPECT_EQ(q.take(), 20);
  EXPECT_EQ(q.take(), 10);
}

// Adds one item at every int8 priority and takes them all back. `rank`
// orders the queue indices from the first taken to the last; the mapping
// must be monotone, reach both ends and use every queue.
template <class Queue, class Rank>
void expectEveryPriorityDeliveredInOrder(Queue& q, size_t numPriorities, Rank rank) {
  ASSERT_EQ(q.getNumPriorities(), numPriorities);
  std::vector<int> expected;
  std::set<size_t> used;
  size_t previous = 0;
  for (int p = -128; p <= 127; ++p) {
    size_t const index = q.translatePriority(static_cast<int8_t>(p));
    ASSERT_LT(index, numPriorities) << p;
    if (p > -128) {
      ASSERT_LE(rank(index), rank(previous)) << "priority " << p << " ranks below " << p - 1;
    }
    previous = index;
    used.insert(index);
    q.addWithPriority(p, static_cast<int8_t>(p));
    expected.push_back(p);
  }
  EXPECT_EQ(used.size(), std::min<size_t>(numPriorities, 256));
  EXPECT_EQ(rank(q.translatePriority(127)), 0u);
  EXPECT_EQ(rank(q.translatePriority(-128)), numPriorities - 1);
  std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
    return rank(q.translatePriority(static_cast<int8_t>(a))) <
        rank(q.translatePriority(static_cast<int8_t>(b)));
  });
  std::vector<int> taken;
  for (int i = 0; i < 256; ++i) {
    taken.push_back(q.take());
  }
  EXPECT_EQ(taken, expected);
  EXPECT_FALSE(q.try_take_for(0ms));
}

TEST(PriorityQueues, EveryAllowedPriorityCountCreatesItsQueues) {
  for (size_t n : {1u, 2u, 127u, 128u, 255u}) {
    SCOPED_TRACE(n);
    PriorityLifoSemMPMCQueue<int> bounded(static_cast<uint8_t>(n), 256);
    expectEveryPriorityDeliveredInOrder(bounded, n, [n](size_t i) { return n - 1 - i; });
    PriorityUnboundedBlockingQueue<int> unbounded(static_cast<uint8_t>(n));
    expectEveryPriorityDeliveredInOrder(unbounded, n, [](size_t i) { return i; });
  }
}

TEST(PriorityLifoSemMPMCQueue, FullRingThrowsAndQueuesNothing) {
  PriorityLifoSemMPMCQueue<int> q(1, 2);
  q.add(1);
  q.add(2);
  try {
    q.add(3);
    FAIL();
  } catch (const QueueFullException& e) {
    EXPECT_STREQ(e.what(), "LifoSemMPMCQueue full, can't add item");
  }
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_FALSE(q.try_take_for(1ms));
}

TEST(MPMCQueue, StrideAndZeroCapacity) {
  struct Case {
    size_t capacity;
    int stride;
  };
  for (Case c : {Case{10, 3}, Case{7, 3}, Case{6, 1}, Case{5, 2}, Case{1024, 23}, Case{1, 1}, Case{2, 1}}) {
    EXPECT_EQ(MPMCQueue<int>::computeStride(c.capacity), c.stride) << c.capacity;
  }
  EXPECT_THROW(MPMCQueue<int>(0), std::invalid_argument);
}

// Many producers and consumers; every item arrives exactly once.
template <typename Queue>
void stressQueue(Queue& q, int producers, int consumers, int perProducer) {
  std::vector<std::atomic<int>> seen(size_t(producers) * perProducer);
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < consumers; ++c) {
    ts.emplace_back([&] {
      while (taken.load() < producers * perProducer) {
        if (auto v = q.try_take_for(1ms)) {
          seen[size_t(*v)].fetch_add(1);
          taken.fetch_add(1);
        }
      }
    });
  }
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        q.add(p * perProducer + i);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  for (auto& s : seen) {
    ASSERT_EQ(s.load(), 1);
  }
}

TEST(TaskQueueStress, UnboundedBlockingQueueDeliversEachItemOnce) {
  UnboundedBlockingQueue<int> q;
  stressQueue(q, 4, 4, 20000);
}

TEST(TaskQueueStress, PriorityUnboundedBlockingQueueDeliversEachItemOnce) {
  PriorityUnboundedBlockingQueue<int> q(3);
  stressQueue(q, 4, 4, 15000);
}

TEST(TaskQueueStress, PriorityLifoSemMPMCQueueDeliversEachItemOnce) {
  PriorityLifoSemMPMCQueue<int> q(2, 100000);
  stressQueue(q, 4, 4, 15000);
}

TEST(TaskQueueStress, UnboundedQueueTryDequeueRacesEnqueue) {
  UMPMCQueue<int, true, 4> q;
  constexpr int kPer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < 3; ++c) {
    ts.emplace_back([&] {
      while (got.load() < 3 * kPer) {
        if (auto v = q.try_dequeue()) {
          sum.fetch_add(*v);
          got.fetch_add(1);
        }
      }
    });
  }
  for (int p = 0; p < 3; ++p) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) {
        q.enqueue(i);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
  EXPECT_TRUE(q.empty());
}

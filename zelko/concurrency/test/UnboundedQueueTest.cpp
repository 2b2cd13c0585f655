#include <zelko/concurrency/UnboundedQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// An item names its producer and its place in that producer's sequence.
struct Item {
  int producer;
  int seq;
};

// Producers and consumers of the shapes the queue is told about run at
// once over 4-entry segments (so segments come and go all the time); every
// item arrives exactly once, and each consumer sees each producer's items in
// order.
template <bool SingleProducer, bool SingleConsumer, bool MayBlock>
void everyItemOnceInProducerOrder() {
  constexpr int kPerProducer = 20000;
  int const producers = SingleProducer ? 1 : 3;
  int const consumers = SingleConsumer ? 1 : 3;
  zelko::UnboundedQueue<std::unique_ptr<Item>, SingleProducer, SingleConsumer, MayBlock, 2> q;
  std::vector<std::atomic<int>> seen(static_cast<size_t>(producers * kPerProducer));
  std::atomic<int> claimed{0};
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.enqueue(std::make_unique<Item>(Item{p, i}));
      }
    });
  }
  int const total = producers * kPerProducer;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int> last(static_cast<size_t>(producers), -1);
      // Each take is reserved first, so a blocking take always has an item
      // coming.
      while (claimed.fetch_add(1) < total) {
        std::unique_ptr<Item> item;
        if (c % 2 == 0) {
          std::optional<std::unique_ptr<Item>> got;
          while (!(got = q.try_dequeue())) {
          }
          item = std::move(*got);
        } else {
          item = q.dequeue();
        }
        seen[static_cast<size_t>(item->producer * kPerProducer + item->seq)].fetch_add(1);
        if (item->seq <= last[static_cast<size_t>(item->producer)]) {
          outOfOrder.fetch_add(1);
        }
        last[static_cast<size_t>(item->producer)] = item->seq;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_TRUE(q.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

TEST(UnboundedQueueStress, EveryShapeDeliversEachItemOnceInProducerOrder) {
  everyItemOnceInProducerOrder<true, true, false>();
  everyItemOnceInProducerOrder<true, false, false>();
  everyItemOnceInProducerOrder<false, true, true>();
  everyItemOnceInProducerOrder<false, false, true>();
}

TEST(UnboundedQueue, SingleSidedFormsKeepOrderAndFreeLeftovers) {
  zelko::UnboundedQueue<std::unique_ptr<int>, true, true, false, 2> q;
  EXPECT_FALSE(q.try_dequeue());
  for (int i = 0; i < 50; ++i) {
    q.enqueue(std::make_unique<int>(i));
  }
  EXPECT_EQ(q.size(), 50u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(*q.dequeue(), i);
  }
  EXPECT_EQ(**q.try_dequeue(), 30);
  EXPECT_EQ(q.size(), 19u);
  // The 19 left are destroyed with the queue (the leak checker would say).
}

} // namespace

// One unbounded FIFO per priority; index 0 is the highest priority.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <zelko/concurrency/UnboundedQueue.h>

namespace zelko {

template <typename T, bool SingleProducer, bool SingleConsumer, bool MayBlock, size_t LgSegmentSize = 8,
          size_t LgAlign = 7, template <typename> class Atom = std::atomic>
class PriorityUnboundedQueueSet {
 public:
  using queue = UnboundedQueue<T, SingleProducer, SingleConsumer, MayBlock, LgSegmentSize, LgAlign, Atom>;

  explicit PriorityUnboundedQueueSet(size_t priorities) {
    queues_.reserve(priorities);
    for (size_t i = 0; i < priorities; ++i) {
      queues_.push_back(std::make_unique<queue>());
    }
  }

  size_t priorities() const { return queues_.size(); }
  // Bounds-checked: std::out_of_range for a bad index.
  queue& at_priority(size_t p) { return *queues_.at(p); }

  // The first item of the first non-empty queue, highest priority first.
  std::optional<T> try_dequeue() {
    for (auto& q : queues_) {
      if (auto item = q->try_dequeue()) {
        return item;
      }
    }
    return std::nullopt;
  }

  bool empty() const {
    for (auto& q : queues_) {
      if (!q->empty()) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<queue>> queues_;
};

} // namespace zelko

// One unbounded FIFO per priority and one semaphore; takes prefer the
// highest priority. With 3 priorities: priority >= 1, 0 and <= -1.
#pragma once

#include <algorithm>
#include <stdexcept>

#include <zelko/concurrency/PriorityUnboundedQueueSet.h>
#include <zelko/executors/task_queue/BlockingQueue.h>
#include <zelko/lang/Exception.h>

namespace zelko {

template <class T, class Semaphore = LifoSem>
class alignas(64) PriorityUnboundedBlockingQueue : public BlockingQueue<T> {
 public:
  template <typename... SemArgs>
  explicit PriorityUnboundedBlockingQueue(uint8_t numPriorities, SemArgs&&... args)
      : sem_(std::forward<SemArgs>(args)...), queue_(numPriorities) {}

  uint8_t getNumPriorities() override { return static_cast<uint8_t>(queue_.priorities()); }

  // Priorities past the ends are clamped to the ends.
  BlockingQueueAddStatus addWithPriority(T item, int8_t priority) override {
    queue_.at_priority(translatePriority(priority)).enqueue(std::move(item));
    return BlockingQueueAddStatus(sem_.post());
  }
  BlockingQueueAddStatus add(T item) override { return addWithPriority(std::move(item), 0); }

  T take() override {
    detail::queueSemWait(sem_, std::chrono::steady_clock::time_point::max());
    return dequeue();
  }

  std::optional<T> try_take_for(std::chrono::milliseconds time) override {
    if (!detail::queueSemWait(sem_, std::chrono::steady_clock::now() + time)) {
      return std::nullopt;
    }
    return dequeue();
  }

  size_t size() override { return sem_.valueGuess(); }

  size_t translatePriority(int8_t priority) const {
    // In int: from 128 queues on, high - n no longer fits in 8 bits.
    int const n = static_cast<int>(queue_.priorities());
    int const high = (n + 1) / 2;
    int const low = high - n;
    return static_cast<size_t>((high - 1) - std::clamp<int>(priority, low, high - 1));
  }

 private:
  T dequeue() {
    if (auto item = queue_.try_dequeue()) {
      return std::move(*item);
    }
    // The semaphore granted an item that no queue holds.
    detail::terminate_with_<std::logic_error>("bug in task queue");
  }

  Semaphore sem_;
  PriorityUnboundedQueueSet<T, false, false, true, 8, 7> queue_;
};

} // namespace zelko

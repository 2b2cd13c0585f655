// One bounded ring per priority and one LIFO semaphore; the last index is
// the highest priority. A full ring at add throws QueueFullException.
#pragma once

#include <glog/logging.h>

#include <vector>

#include <zelko/MPMCQueue.h>
#include <zelko/executors/task_queue/BlockingQueue.h>

namespace zelko {

enum class QueueBehaviorIfFull { THROW, BLOCK };

template <class T, QueueBehaviorIfFull kBehavior = QueueBehaviorIfFull::THROW, class Semaphore = LifoSem>
class alignas(64) PriorityLifoSemMPMCQueue : public BlockingQueue<T> {
 public:
  PriorityLifoSemMPMCQueue(uint8_t numPriorities, size_t capacity) {
    CHECK_GT(numPriorities, 0) << "Number of priorities should be positive";
    queues_.reserve(numPriorities);
    for (unsigned i = 0; i < numPriorities; ++i) {
      queues_.emplace_back(capacity);
    }
  }

  uint8_t getNumPriorities() override { return static_cast<uint8_t>(queues_.size()); }

  BlockingQueueAddStatus add(T item) override { return addWithPriority(std::move(item), 0); }

  BlockingQueueAddStatus addWithPriority(T item, int8_t priority) override {
    size_t q = translatePriority(priority);
    CHECK_LT(q, queues_.size());
    if (!queues_[q].write(std::move(item))) {
      throw QueueFullException("LifoSemMPMCQueue full, can't add item");
    }
    return BlockingQueueAddStatus(sem_.post());
  }

  T take() override {
    sem_.wait();
    return scan();
  }

  std::optional<T> try_take_for(std::chrono::milliseconds time) override {
    if (!sem_.try_wait_for(time)) {
      return std::nullopt;
    }
    return scan();
  }

  size_t size() override {
    size_t n = 0;
    for (auto& q : queues_) {
      n += q.sizeGuess();
    }
    return n;
  }

  size_t translatePriority(int8_t priority) const {
    int n = static_cast<int>(queues_.size());
    int mid = n / 2;
    int q = priority < 0 ? std::max(0, mid + priority) : std::min(mid + priority, n - 1);
    return static_cast<size_t>(q);
  }

 private:
  // After a permit: the item of the highest non-empty priority. A producer
  // posts only after writing, so some ring holds an item; rescan until then.
  T scan() {
    while (true) {
      for (auto i = queues_.size(); i > 0; --i) {
        uint64_t ticket;
        if (queues_[i - 1].tryObtainPromisedPopTicket(ticket)) {
          T item;
          queues_[i - 1].readWithTicket(ticket, item);
          return item;
        }
      }
    }
  }

  Semaphore sem_;
  std::vector<MPMCQueue<T>> queues_;
};

} // namespace zelko

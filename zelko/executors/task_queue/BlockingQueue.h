// The queue a pool's workers take their tasks from: producers add from any
// thread; idle workers block in take() or try_take_for().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <zelko/synchronization/LifoSem.h>
#include <zelko/synchronization/ThrottledLifoSem.h>

namespace zelko {

// A bounded queue was full.
class QueueFullException : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BlockingQueueAddStatus {
  BlockingQueueAddStatus() = default;
  explicit BlockingQueueAddStatus(bool waiting) : consumerWaiting(waiting) {}
  // A consumer already waiting will take the item.
  bool consumerWaiting = false;
};

template <class T>
class BlockingQueue {
 public:
  virtual ~BlockingQueue() = default;
  virtual BlockingQueueAddStatus add(T item) = 0;
  virtual BlockingQueueAddStatus addWithPriority(T item, int8_t /* priority */) { return add(std::move(item)); }
  virtual uint8_t getNumPriorities() { return 1; }
  virtual T take() = 0;
  virtual std::optional<T> try_take_for(std::chrono::milliseconds time) = 0;
  virtual size_t size() = 0;
};

namespace detail {

// Waits on either semaphore kind the queues use.
inline bool queueSemWait(LifoSem& sem, std::chrono::steady_clock::time_point deadline) {
  return sem.try_wait_until(deadline);
}
inline bool queueSemWait(ThrottledLifoSem& sem, std::chrono::steady_clock::time_point deadline) {
  return sem.try_wait_until(deadline, WaitOptions().spin_max(std::chrono::nanoseconds(2000)));
}

} // namespace detail
} // namespace zelko

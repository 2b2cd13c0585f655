// An unbounded FIFO of tasks with a semaphore counting its items.
//   zelko::UnboundedBlockingQueue<Task> q;
//   q.add(std::move(task));
//   Task t = q.take();
#pragma once

#include <zelko/concurrency/UnboundedQueue.h>
#include <zelko/executors/task_queue/BlockingQueue.h>

namespace zelko {

template <class T, class Semaphore = LifoSem>
class alignas(128) UnboundedBlockingQueue : public BlockingQueue<T> {
 public:
  UnboundedBlockingQueue() = default;
  template <typename... SemArgs>
  explicit UnboundedBlockingQueue(SemArgs&&... args) : sem_(std::forward<SemArgs>(args)...) {}

  BlockingQueueAddStatus add(T item) override {
    queue_.enqueue(std::move(item));
    return BlockingQueueAddStatus(sem_.post());
  }

  T take() override {
    detail::queueSemWait(sem_, std::chrono::steady_clock::time_point::max());
    return queue_.dequeue();
  }

  std::optional<T> try_take_for(std::chrono::milliseconds time) override {
    if (!detail::queueSemWait(sem_, std::chrono::steady_clock::now() + time)) {
      return std::nullopt;
    }
    return queue_.dequeue();
  }

  size_t size() override { return sem_.valueGuess(); }

 private:
  alignas(128) Semaphore sem_;
  UnboundedQueue<T, false, false, false, 6, 7> queue_;
};

} // namespace zelko

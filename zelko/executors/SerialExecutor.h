// Runs the tasks given to it one at a time, in the order they were added, on
// the threads of a parent executor. It owns no thread: when work arrives while
// it is idle it hands one worker to the parent, and that worker runs every
// task added until the executor is idle again. Each task runs under the
// request context of the thread that added it.
//   auto serial = zelko::SerialExecutor::create(zelko::getKeepAliveToken(pool));
//   serial->add([] { first(); });
//   serial->add([] { second(); });   // never overlaps first()
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <zelko/Executor.h>
#include <zelko/executors/SequencedExecutor.h>
#include <zelko/synchronization/DistributedMutex.h>

namespace zelko {

class RequestContext;

// Sequenced executors that also never run two tasks at once.
class SerializedExecutor : public SequencedExecutor {};

namespace detail {

// Many producers, one consumer. Producers enqueue under a combining mutex;
// the consumer reads without a lock and learns how many tasks are there from
// a count the producers raise after enqueuing.
template <typename Task>
class SerialExecutorMPSCQueue {
 public:
  static constexpr size_t kSegmentSize = 16;

  SerialExecutorMPSCQueue() : tail_(&first_), head_(&first_) {}
  ~SerialExecutorMPSCQueue();
  SerialExecutorMPSCQueue(const SerialExecutorMPSCQueue&) = delete;
  SerialExecutorMPSCQueue& operator=(const SerialExecutorMPSCQueue&) = delete;

  void enqueue(Task&& task);
  // Only for a task known to be there (counted after its enqueue).
  void dequeue(Task& task);

  // Segments allocated so far, for tests of the reuse rule.
  size_t allocatedSegments() const { return allocated_.load(std::memory_order_relaxed); }

 private:
  struct Segment {
    std::atomic<size_t> writeIdx{0};
    Task slots[kSegmentSize];
    std::atomic<size_t> readIdx{0};
    Segment* next = nullptr;
  };

  zelko::detail::distributed_mutex::DistributedMutex<std::atomic, true> mutex_;
  Segment* tail_;  // written under mutex_
  Segment* head_;  // consumer only
  std::atomic<Segment*> spare_{nullptr};
  std::atomic<size_t> allocated_{0};
  Segment first_;
};

template <typename Task>
using SerialExecutorQueue = SerialExecutorMPSCQueue<Task>;

template <template <typename> class Queue>
class SerialExecutorImpl : public SerializedExecutor {
 public:
  // The returned keep-alive holds the executor; it is deleted when the last
  // keep-alive (including those of running workers) is released.
  static ExecutorKeepAlive<SerialExecutorImpl> create(ExecutorKeepAlive<Executor> parent);

  void add(Func func) override;
  // The priority goes to the parent with a new worker; the order is unchanged.
  void addWithPriority(Func func, int8_t priority) override;
  uint8_t getNumPriorities() const override { return parent_->getNumPriorities(); }

  struct Task {
    Func func;
    std::shared_ptr<RequestContext> context;
  };

 protected:
  bool keepAliveAcquire() noexcept override {
    keepAliveCounter_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() noexcept override {
    if (keepAliveCounter_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

 private:
  class Worker;

  explicit SerialExecutorImpl(ExecutorKeepAlive<Executor> parent) : parent_(std::move(parent)) {}
  ~SerialExecutorImpl() override = default;

  bool scheduleTask(Func&& func);
  void worker();
  void drain();

  ExecutorKeepAlive<Executor> parent_;
  std::atomic<size_t> scheduled_{0};
  std::atomic<uint64_t> keepAliveCounter_{1};
  Queue<Task> queue_;
};

} // namespace detail

using SerialExecutor = detail::SerialExecutorImpl<detail::SerialExecutorQueue>;

} // namespace zelko

#include <zelko/executors/SerialExecutor.h>

#include <glog/logging.h>

#include <zelko/io/async/Request.h>

namespace zelko {
namespace detail {

template <typename Task>
SerialExecutorMPSCQueue<Task>::~SerialExecutorMPSCQueue() {
  CHECK_EQ(head_, tail_);
  CHECK_EQ(head_->readIdx.load(), head_->writeIdx.load());
  CHECK(head_->next == nullptr);
  if (head_ != &first_) {
    delete head_;
  }
  auto* spare = spare_.load();
  if (spare != nullptr && spare != &first_) {
    delete spare;
  }
}

template <typename Task>
void SerialExecutorMPSCQueue<Task>::enqueue(Task&& task) {
  mutex_.lock_combine([&] {
    if (tail_->writeIdx.load(std::memory_order_relaxed) == kSegmentSize) {
      Segment* segment = spare_.exchange(nullptr, std::memory_order_acquire);
      if (segment == nullptr) {
        segment = new Segment();
        allocated_.fetch_add(1, std::memory_order_relaxed);
      }
      segment->writeIdx.store(0, std::memory_order_relaxed);
      segment->readIdx.store(0, std::memory_order_relaxed);
      segment->next = nullptr;
      tail_->next = segment;
      tail_ = segment;
    }
    auto idx = tail_->writeIdx.load(std::memory_order_relaxed);
    tail_->slots[idx] = std::move(task);
    tail_->writeIdx.store(idx + 1, std::memory_order_release);
  });
}

template <typename Task>
void SerialExecutorMPSCQueue<Task>::dequeue(Task& task) {
  if (head_->readIdx.load(std::memory_order_relaxed) == kSegmentSize) {
    Segment* finished = head_;
    head_ = finished->next;
    Segment* old = spare_.exchange(finished, std::memory_order_acq_rel);
    if (old != nullptr && old != &first_) {
      delete old;
    }
  }
  auto idx = head_->readIdx.load(std::memory_order_relaxed);
  task = std::move(head_->slots[idx]);
  head_->readIdx.store(idx + 1, std::memory_order_relaxed);
}

template <template <typename> class Queue>
class SerialExecutorImpl<Queue>::Worker {
 public:
  explicit Worker(ExecutorKeepAlive<SerialExecutorImpl> ka) : ka_(std::move(ka)) {}
  Worker(Worker&& other) noexcept = default;
  Worker& operator=(Worker&&) = delete;
  ~Worker() {
    // The parent discarded the worker without running it.
    if (ka_) {
      ka_->drain();
    }
  }
  void operator()() {
    auto ka = std::move(ka_);
    ka->worker();
  }

 private:
  ExecutorKeepAlive<SerialExecutorImpl> ka_;
};

template <template <typename> class Queue>
ExecutorKeepAlive<SerialExecutorImpl<Queue>> SerialExecutorImpl<Queue>::create(ExecutorKeepAlive<Executor> parent) {
  return makeKeepAlive<SerialExecutorImpl>(new SerialExecutorImpl(std::move(parent)));
}

template <template <typename> class Queue>
bool SerialExecutorImpl<Queue>::scheduleTask(Func&& func) {
  queue_.enqueue(Task{std::move(func), RequestContext::saveContext()});
  return scheduled_.fetch_add(1, std::memory_order_acq_rel) == 0;
}

template <template <typename> class Queue>
void SerialExecutorImpl<Queue>::add(Func func) {
  if (scheduleTask(std::move(func))) {
    parent_->add(Worker(getKeepAliveToken(this)));
  }
}

template <template <typename> class Queue>
void SerialExecutorImpl<Queue>::addWithPriority(Func func, int8_t priority) {
  if (scheduleTask(std::move(func))) {
    parent_->addWithPriority(Worker(getKeepAliveToken(this)), priority);
  }
}

template <template <typename> class Queue>
void SerialExecutorImpl<Queue>::worker() {
  size_t batch = scheduled_.load(std::memory_order_acquire);
  RequestContextSaverScopeGuard contextGuard;
  size_t done = 0;
  Task task;
  while (true) {
    queue_.dequeue(task);
    RequestContext::setContext(std::move(task.context));
    {
      auto func = std::move(task.func);
      Executor::invokeCatchingExns("SerialExecutor: func", [&] { func(); });
    }
    if (++done == batch) {
      batch = scheduled_.fetch_sub(batch, std::memory_order_acq_rel) - batch;
      if (batch == 0) {
        break;
      }
      done = 0;
    }
  }
}

template <template <typename> class Queue>
void SerialExecutorImpl<Queue>::drain() {
  if (scheduled_.load(std::memory_order_acquire) == 0) {
    return;
  }
  RequestContextSaverScopeGuard contextGuard;
  Task task;
  while (true) {
    queue_.dequeue(task);
    RequestContext::setContext(std::move(task.context));
    { auto unrun = std::move(task.func); }
    auto before = scheduled_.fetch_sub(1, std::memory_order_acq_rel);
    task.context.reset();
    if (before == 1) {
      break;
    }
  }
}

template class SerialExecutorMPSCQueue<SerialExecutorImpl<SerialExecutorQueue>::Task>;
template class SerialExecutorImpl<SerialExecutorQueue>;

} // namespace detail
} // namespace zelko

#include <zelko/executors/CPUThreadPoolExecutor.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <optional>
#include <stdexcept>

#include <zelko/detail/ThreadId.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/executors/task_queue/PriorityLifoSemMPMCQueue.h>
#include <zelko/executors/task_queue/PriorityUnboundedBlockingQueue.h>
#include <zelko/executors/task_queue/UnboundedBlockingQueue.h>
#include <zelko/io/async/Request.h>

DEFINE_bool(dynamic_cputhreadpoolexecutor, true, "CPUThreadPoolExecutor will dynamically create and destroy threads");
DEFINE_bool(zelko_cputhreadpoolexecutor_use_throttled_lifo_sem, true,
            "CPUThreadPoolExecutor will use ThrottledLifoSem by default");
DEFINE_bool(zelko_cputhreadpoolexecutor_always_dequeue_with_timeout, false,
            "Always use BlockingQueue::try_take_for() even when the pool cannot be scaled down. Only for testing "
            "purposes");

namespace zelko {

namespace {

using CPUTask = CPUThreadPoolExecutor::CPUTask;

size_t defaultMinThreads(size_t numThreads) {
  return FLAGS_dynamic_cputhreadpoolexecutor ? 0 : numThreads;
}

void checkThrottledPriorities(int8_t numPriorities) {
  // A count outside 1..127 would index queues that do not exist.
  if (numPriorities <= 0) {
    throw std::invalid_argument("Number of priorities should be positive");
  }
}

} // namespace

std::shared_ptr<ThreadFactory> CPUThreadPoolExecutor::defaultThreadFactory() {
  return std::make_shared<NamedThreadFactory>("CPUThreadPool");
}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(std::pair<size_t, size_t> numThreads, QueuePtr taskQueue,
                                             std::shared_ptr<ThreadFactory> threadFactory, Options opt)
    : ThreadPoolExecutor(numThreads.first, numThreads.second, std::move(threadFactory)),
      taskQueue_(std::move(taskQueue)),
      blocking_(opt.blocking) {
  queueObserverFactory_ = createQueueObserverFactory();
  setNumThreads(numThreads.first);
  if (numThreads.second == 0) {
    // The pool never lets its last worker time out.
    minThreads_.store(1, std::memory_order_relaxed);
  }
  registerThreadPoolExecutor(this);
}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(size_t numThreads, QueuePtr taskQueue,
                                             std::shared_ptr<ThreadFactory> threadFactory, Options opt)
    : CPUThreadPoolExecutor(std::make_pair(numThreads, defaultMinThreads(numThreads)), std::move(taskQueue),
                            std::move(threadFactory), opt) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(size_t numThreads, std::shared_ptr<ThreadFactory> threadFactory,
                                             Options opt)
    : CPUThreadPoolExecutor(numThreads, makeDefaultQueue(), std::move(threadFactory), opt) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(std::pair<size_t, size_t> numThreads,
                                             std::shared_ptr<ThreadFactory> threadFactory, Options opt)
    : CPUThreadPoolExecutor(numThreads, makeDefaultQueue(), std::move(threadFactory), opt) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(size_t numThreads, Options opt)
    : CPUThreadPoolExecutor(numThreads, makeDefaultQueue(), defaultThreadFactory(), opt) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(size_t numThreads, int8_t numPriorities,
                                             std::shared_ptr<ThreadFactory> threadFactory, Options opt)
    : CPUThreadPoolExecutor(numThreads, makeDefaultPriorityQueue(numPriorities), std::move(threadFactory), opt) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(size_t numThreads, int8_t numPriorities, size_t maxQueueSize,
                                             std::shared_ptr<ThreadFactory> threadFactory, Options opt)
    : CPUThreadPoolExecutor(
          numThreads,
          std::make_unique<PriorityLifoSemMPMCQueue<CPUTask, QueueBehaviorIfFull::THROW>>(
              static_cast<uint8_t>(numPriorities), maxQueueSize),
          std::move(threadFactory), opt) {}

CPUThreadPoolExecutor::~CPUThreadPoolExecutor() {
  deregisterThreadPoolExecutor(this);
  stop();
  destroyTaskObservers();
  CHECK(threadsToStop_ == 0);
  // Stop leaves queued work unrun; say so rather than lose it silently.
  size_t dropped = 0;
  while (auto task = taskQueue_->try_take_for(std::chrono::milliseconds(0))) {
    dropped += task->func_ ? 1 : 0;
  }
  if (dropped > 0) {
    LOG(WARNING) << "CPUThreadPoolExecutor " << getName() << ": " << dropped << " queued task(s) dropped unrun";
  }
  if (getNumPriorities() == 1) {
    delete queueObservers_[0].load();
  } else {
    for (auto& slot : queueObservers_) {
      delete slot.load();
    }
  }
  queueObserverFactory_.reset();
  taskQueue_.reset();
  threadIdCollector_.reset();
}

uint8_t CPUThreadPoolExecutor::getNumPriorities() const {
  return taskQueue_->getNumPriorities();
}

size_t CPUThreadPoolExecutor::getTaskQueueSize() const {
  return taskQueue_->size();
}

size_t CPUThreadPoolExecutor::getPendingTaskCountImpl() const {
  return taskQueue_->size();
}

std::unique_ptr<QueueObserverFactory> CPUThreadPoolExecutor::createQueueObserverFactory() {
  return QueueObserverFactory::make("cpu." + getName(), taskQueue_->getNumPriorities(), threadIdCollector_.get());
}

QueueObserver* CPUThreadPoolExecutor::getQueueObserver(int8_t priority) {
  if (!queueObserverFactory_) {
    return nullptr;
  }
  auto& slot = queueObservers_[static_cast<uint8_t>(priority)];
  if (auto* observer = slot.load(std::memory_order_acquire)) {
    return observer;
  }
  if (priority != 0 && getNumPriorities() == 1) {
    auto* shared = getQueueObserver(0);
    slot.store(shared, std::memory_order_release);
    return shared;
  }
  auto made = queueObserverFactory_->makeObserver(priority);
  QueueObserver* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return made.release();
  }
  return expected;
}

template <typename AddFn>
void CPUThreadPoolExecutor::addImpl(Func&& func, int8_t priority, std::chrono::milliseconds expiration,
                                    Func&& expireCallback, AddFn&& enqueue) {
  CHECK(getNumPriorities() > 0);
  CPUTask task(std::move(func), RequestContext::saveContext(), expiration, std::move(expireCallback), priority);
  if (!task.func_) {
    Executor::invokeCatchingExns("ThreadPoolExecutor: func", [&] { task.func_(); });
    return;
  }
  if (auto* observer = getQueueObserver(priority)) {
    task.queueObserverPayload_ = observer->notifyEnqueued(task.context_.get());
  }
  registerTaskEnqueue(task);

  bool mayNeedThreads = minThreads_.load(std::memory_order_relaxed) == 0 ||
                        activeThreads_.load(std::memory_order_relaxed) < maxThreads_.load(std::memory_order_relaxed);
  // A worker may run the task and its owner destroy the pool before this
  // call returns; the keep-alive holds the pool until then.
  ExecutorKeepAlive<> ka = mayNeedThreads ? getKeepAliveToken(static_cast<Executor*>(this)) : ExecutorKeepAlive<>();
  auto status = enqueue(std::move(task));
  if (mayNeedThreads && !status.consumerWaiting) {
    ensureActiveThreads();
  }
}

void CPUThreadPoolExecutor::add(Func func) {
  add(std::move(func), std::chrono::milliseconds(0), Func());
}

void CPUThreadPoolExecutor::add(Func func, std::chrono::milliseconds expiration, Func expireCallback) {
  addImpl(std::move(func), 0, expiration, std::move(expireCallback),
          [this](CPUTask&& t) { return taskQueue_->add(std::move(t)); });
}

void CPUThreadPoolExecutor::addWithPriority(Func func, int8_t priority) {
  add(std::move(func), priority, std::chrono::milliseconds(0), Func());
}

void CPUThreadPoolExecutor::add(Func func, int8_t priority, std::chrono::milliseconds expiration,
                                Func expireCallback) {
  addImpl(std::move(func), priority, expiration, std::move(expireCallback),
          [this, priority](CPUTask&& t) { return taskQueue_->addWithPriority(std::move(t), priority); });
}

bool CPUThreadPoolExecutor::shouldStopThread(bool isStopMarker) {
  auto toStop = threadsToStop_.load(std::memory_order_relaxed);
  // A stop marker answers any request; a finished task or an idle time-out
  // answers only a stop, never a join (which must drain the queue first).
  while (toStop > 0 && (isStopMarker || !joinMode_.load(std::memory_order_relaxed))) {
    if (threadsToStop_.compare_exchange_weak(toStop, toStop - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void CPUThreadPoolExecutor::stopThread(const ThreadPtr& thread) {
  for (auto& o : observers_) {
    o->threadStopped(thread.get());
  }
  stoppedTaskCount_ += thread->tasksRun.exchange(0, std::memory_order_relaxed);
  threadList_.remove(thread);
  stoppedThreads_.add(thread);
}

void CPUThreadPoolExecutor::threadRun(ThreadPtr thread) {
  threadPoolHook_.registerThread();
  std::optional<ExecutorBlockingGuard> guard;
  if (blocking_ == Options::Blocking::prohibit) {
    guard.emplace(ExecutorBlockingGuard::ProhibitTag{}, this, getName());
  } else {
    guard.emplace(ExecutorBlockingGuard::TrackTag{}, this, getName());
  }
  thread->startedBaton.post();
  thread->registeredBaton.wait();
  if (thread->abandoned) {
    return;
  }
  auto tid = static_cast<pid_t>(getOSThreadID());
  threadIdCollector_->addTid(tid);

  while (true) {
    std::optional<CPUTask> task;
    if (dynamicSizing_.load(std::memory_order_relaxed) ||
        FLAGS_zelko_cputhreadpoolexecutor_always_dequeue_with_timeout) {
      task = taskQueue_->try_take_for(threadTimeout_.load(std::memory_order_relaxed));
    } else {
      task = taskQueue_->take();
    }

    if (task && task->func_) {
      if (auto* observer = getQueueObserver(task->priority_)) {
        observer->notifyDequeued(task->queueObserverPayload_);
      }
      runTask(thread, std::move(*task));
      if (threadsToStop_.load(std::memory_order_relaxed) > 0 && shouldStopThread(false)) {
        std::unique_lock<SharedMutex> w(threadListLock_);
        stopThread(thread);
        break;
      }
      continue;
    }

    std::unique_lock<SharedMutex> w(threadListLock_);
    // A stop marker that finds the request already answered is dropped.
    if (shouldStopThread(task.has_value()) || (!task && tryTimeoutThread())) {
      stopThread(thread);
      break;
    }
  }
  [&]() noexcept { threadIdCollector_->removeTid(tid); }();
}

void CPUThreadPoolExecutor::stopThreads(size_t n) {
  threadsToStop_.fetch_add(n, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    while (true) {
      try {
        taskQueue_->addWithPriority(CPUTask(), Executor::LO_PRI);
        break;
      } catch (const QueueFullException&) {
        // A bounded queue without room. A stop needs no marker: every worker
        // that takes a queued task answers the request after running it. A
        // join must queue its markers behind the tasks, and the workers drain
        // the queue without this lock, so room appears.
        if (!joinMode_.load(std::memory_order_relaxed)) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeDefaultQueue() {
  if (FLAGS_zelko_cputhreadpoolexecutor_use_throttled_lifo_sem) {
    return makeThrottledLifoSemQueue();
  }
  return makeLifoSemQueue();
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeDefaultPriorityQueue(int8_t numPriorities) {
  if (FLAGS_zelko_cputhreadpoolexecutor_use_throttled_lifo_sem) {
    return makeThrottledLifoSemPriorityQueue(numPriorities);
  }
  return makeLifoSemPriorityQueue(numPriorities);
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeLifoSemQueue() {
  return std::make_unique<UnboundedBlockingQueue<CPUTask, LifoSem>>();
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeLifoSemPriorityQueue(int8_t numPriorities) {
  CHECK(numPriorities > 0) << "Number of priorities should be positive";
  return std::make_unique<PriorityUnboundedBlockingQueue<CPUTask, LifoSem>>(static_cast<uint8_t>(numPriorities));
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeThrottledLifoSemQueue(
    std::chrono::nanoseconds wakeUpInterval) {
  return std::make_unique<UnboundedBlockingQueue<CPUTask, ThrottledLifoSem>>(wakeUpInterval);
}

CPUThreadPoolExecutor::QueuePtr CPUThreadPoolExecutor::makeThrottledLifoSemPriorityQueue(
    int8_t numPriorities, std::chrono::nanoseconds wakeUpInterval) {
  checkThrottledPriorities(numPriorities);
  return std::make_unique<PriorityUnboundedBlockingQueue<CPUTask, ThrottledLifoSem>>(
      static_cast<uint8_t>(numPriorities), wakeUpInterval);
}

} // namespace zelko

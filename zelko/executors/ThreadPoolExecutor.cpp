#include <zelko/executors/ThreadPoolExecutor.h>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>

#include <zelko/Indestructible.h>
#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/io/async/Request.h>
#include <zelko/lang/Exception.h>
#include <zelko/synchronization/AsymmetricThreadFence.h>

#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define ZELKO_POOL_PROBE5(name, a, b, c, d, e) STAP_PROBE5(zelko, name, a, b, c, d, e)
#define ZELKO_POOL_PROBE4(name, a, b, c, d) STAP_PROBE4(zelko, name, a, b, c, d)
#define ZELKO_POOL_PROBE6(name, a, b, c, d, e, f) STAP_PROBE6(zelko, name, a, b, c, d, e, f)
#else
#define ZELKO_POOL_PROBE4(...)
#define ZELKO_POOL_PROBE5(...)
#define ZELKO_POOL_PROBE6(...)
#endif

namespace zelko {

DEFINE_int64(threadtimeout_ms, 60000, "Idle time before ThreadPoolExecutor threads are joined");

namespace {

int64_t sinceEpochNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The last time a failed worker creation was logged (wall clock, ms).
std::atomic<int64_t> lastThreadCreationFailureLogMs{0};

void logThreadCreationFailure(const std::exception_ptr& ex) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto last = lastThreadCreationFailureLogMs.load(std::memory_order_relaxed);
  if (now - last > 999 && lastThreadCreationFailureLogMs.compare_exchange_strong(last, now)) {
    LOG(ERROR) << "ThreadPoolExecutor: thread creation failed: " << exceptionStr(ex);
  }
}

class TaskStatsCallbackObserver : public ThreadPoolExecutor::TaskObserver {
 public:
  explicit TaskStatsCallbackObserver(std::function<void(const ThreadPoolExecutor::ProcessedTaskInfo&)> cb)
      : cb_(std::move(cb)) {}
  void taskProcessed(const ThreadPoolExecutor::ProcessedTaskInfo& info) noexcept override {
    Executor::invokeCatchingExns("ThreadPoolExecutor: task stats callback", [&] { cb_(info); });
  }

 private:
  std::function<void(const ThreadPoolExecutor::ProcessedTaskInfo&)> cb_;
};

} // namespace

std::atomic<uint64_t> ThreadPoolExecutor::Thread::nextId{0};

ThreadPoolExecutor::Thread::Thread()
    : id(nextId.fetch_add(1, std::memory_order_relaxed)), lastActiveTime(std::chrono::steady_clock::now()) {}

ThreadPoolExecutor::Thread::~Thread() {
  if (handle.joinable()) {
    detail::terminate_with_<std::logic_error>("thread pool worker destroyed while still joinable");
  }
}

uint64_t ThreadPoolExecutor::Thread::usedCpuTime() const {
  // Only a started, unjoined thread has a clock to read.
  if (!handle.joinable()) {
    return 0;
  }
  clockid_t clock;
  auto native = const_cast<std::thread&>(handle).native_handle();
  if (pthread_getcpuclockid(native, &clock) != 0) {
    return 0;
  }
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

ThreadPoolExecutor::Task::Task(Func&& func, std::shared_ptr<RequestContext> context,
                               std::chrono::milliseconds expiration, Func&& expireCallback, int8_t priority)
    : func_(std::move(func)),
      enqueueTime_(std::chrono::steady_clock::now()),
      context_(std::move(context)),
      priority_(priority),
      taskId_(processLocalUniqueId()) {
  if (expiration >= std::chrono::milliseconds(1)) {
    expiration_ = std::make_unique<Expiration>(Expiration{expiration, std::move(expireCallback)});
  }
}

ThreadPoolExecutor::ThreadPoolExecutor(size_t /* maxThreads */, size_t minThreads,
                                       std::shared_ptr<ThreadFactory> threadFactory)
    : threadFactory_(std::move(threadFactory)),
      threadPoolHook_("zelko::ThreadPoolExecutor"),
      minThreads_(minThreads),
      threadTimeout_(std::chrono::milliseconds(FLAGS_threadtimeout_ms)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  if (!keepAliveJoined_) {
    keepAliveJoined_ = true;
    awaitKeepAliveRelease();
  }
  CHECK_EQ(0, threadList_.get().size());
  CHECK(taskObservers_.load() == nullptr)
      << "ThreadPoolExecutor subclasses should call destroyTaskObservers() in their destructor";
}

void ThreadPoolExecutor::add(Func, std::chrono::milliseconds, Func) {
  throw std::runtime_error("add() with expiration is not implemented for this Executor");
}

const std::string& ThreadPoolExecutor::getName() const {
  return threadFactory_->getNamePrefix();
}

void ThreadPoolExecutor::fillTaskInfo(const Task& task, TaskInfo& info) {
  info.priority = task.priority_;
  info.requestId = task.context_ ? task.context_->getRootId() : 0;
  info.enqueueTime = task.enqueueTime_;
  info.taskId = task.taskId_;
}

void ThreadPoolExecutor::registerTaskEnqueue(const Task& task) {
  TaskInfo info;
  fillTaskInfo(task, info);
  for (auto* o = taskObservers_.load(std::memory_order_acquire); o != nullptr; o = o->next_) {
    o->taskEnqueued(info);
  }
  [[maybe_unused]] const char* name = getName().c_str();
  [[maybe_unused]] int64_t enqueueNs = sinceEpochNs(info.enqueueTime);
  ZELKO_POOL_PROBE4(thread_pool_executor_task_enqueued, name, info.requestId, enqueueNs, info.taskId);
}

void ThreadPoolExecutor::runTask(const ThreadPtr& thread, Task&& task) {
  thread->idle.store(false, std::memory_order_relaxed);
  auto start = std::chrono::steady_clock::now();
  ProcessedTaskInfo info;
  fillTaskInfo(task, info);
  info.waitTime = start - task.enqueueTime_;
  [[maybe_unused]] const char* name = getName().c_str();
  [[maybe_unused]] int64_t enqueueNs = sinceEpochNs(info.enqueueTime);
  [[maybe_unused]] int64_t waitNs = info.waitTime.count();
  ZELKO_POOL_PROBE5(thread_pool_executor_task_dequeued, name, info.requestId, enqueueNs, waitNs, info.taskId);
  {
    RequestContextScopeGuard contextGuard(std::move(task.context_));
    for (auto* o = taskObservers_.load(std::memory_order_acquire); o != nullptr; o = o->next_) {
      o->taskDequeued(info);
    }
    if (task.expiration_ && info.waitTime >= task.expiration_->expiration) {
      info.expired = true;
      { auto unrun = std::move(task.func_); }
      if (task.expiration_->expireCallback) {
        auto cb = std::move(task.expiration_->expireCallback);
        Executor::invokeCatchingExns("ThreadPoolExecutor: expireCallback", [&] { cb(); });
      }
    } else {
      {
        auto func = std::move(task.func_);
        Executor::invokeCatchingExns("ThreadPoolExecutor: func", [&] { func(); });
      }
      task.expiration_.reset();
      info.runTime = std::chrono::steady_clock::now() - start;
    }
    [[maybe_unused]] int64_t runNs = info.runTime.count();
    ZELKO_POOL_PROBE6(thread_pool_executor_task_stats, name, info.requestId, enqueueNs, waitNs, runNs, info.taskId);
    for (auto* o = taskObservers_.load(std::memory_order_acquire); o != nullptr; o = o->next_) {
      o->taskProcessed(info);
    }
  }
  thread->tasksRun.store(thread->tasksRun.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  thread->idle.store(true, std::memory_order_relaxed);
  thread->lastActiveTime.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
}

void ThreadPoolExecutor::setNumThreads(size_t numThreads) {
  validateNumThreads(numThreads);
  size_t numThreadsToJoin = 0;
  {
    std::unique_lock<SharedMutex> w(threadListLock_);
    auto pending = getPendingTaskCountImpl();
    auto active = activeThreads_.load(std::memory_order_relaxed);
    auto oldMax = maxThreads_.load(std::memory_order_relaxed);
    auto oldMin = minThreads_.load(std::memory_order_relaxed);
    auto oldDynamic = dynamicSizing_.load(std::memory_order_relaxed);

    maxThreads_.store(numThreads, std::memory_order_relaxed);
    if (numThreads < minThreads_.load(std::memory_order_relaxed)) {
      minThreads_.store(numThreads, std::memory_order_relaxed);
    }
    dynamicSizing_.store(minThreads_.load(std::memory_order_relaxed) != numThreads, std::memory_order_relaxed);

    if (active > numThreads) {
      numThreadsToJoin = active - numThreads;
      joinMode_.store(false, std::memory_order_relaxed);
      stopThreads(numThreadsToJoin);
      activeThreads_.store(numThreads, std::memory_order_relaxed);
    } else {
      auto minNow = minThreads_.load(std::memory_order_relaxed);
      if (pending > 0 || !observers_.empty() || active < minNow) {
        size_t n = std::min(pending, numThreads - active);
        if (!observers_.empty()) {
          n = numThreads - active;
        }
        if (active + n < minNow) {
          n = minNow - active;
        }
        try {
          addThreads(n);
        } catch (...) {
          maxThreads_.store(oldMax, std::memory_order_relaxed);
          minThreads_.store(oldMin, std::memory_order_relaxed);
          dynamicSizing_.store(oldDynamic, std::memory_order_relaxed);
          throw;
        }
        activeThreads_.store(active + n, std::memory_order_relaxed);
      }
    }
  }
  joinStoppedThreads(numThreadsToJoin);
}

void ThreadPoolExecutor::addThreads(size_t n) {
  std::vector<ThreadPtr> newThreads;
  newThreads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    newThreads.push_back(makeThread());
  }
  size_t started = 0;
  try {
    for (auto& thread : newThreads) {
      if (thread->handle.joinable()) {
        detail::terminate_with_<std::logic_error>("thread pool worker started twice");
      }
      thread->handle = threadFactory_->newThread([this, thread] { threadRun(thread); });
      ++started;
    }
  } catch (...) {
    // The started workers have not entered the list; send them away unused.
    for (size_t i = 0; i < started; ++i) {
      newThreads[i]->startedBaton.wait();
      newThreads[i]->abandoned = true;
      newThreads[i]->registeredBaton.post();
    }
    for (size_t i = 0; i < started; ++i) {
      [&]() noexcept { newThreads[i]->handle.join(); }();
    }
    throw;
  }
  afterConstructThreads(newThreads);
}

void ThreadPoolExecutor::afterConstructThreads(std::span<const ThreadPtr> threads) {
  for (auto& thread : threads) {
    threadList_.add(thread);
  }
  for (auto& thread : threads) {
    thread->startedBaton.wait();
  }
  for (auto& o : observers_) {
    for (auto& thread : threads) {
      o->threadStarted(thread.get());
      handleObserverRegisterThread(thread.get(), *o);
    }
  }
  for (auto& thread : threads) {
    thread->registeredBaton.post();
  }
}

ThreadPoolExecutor::ThreadPtr ThreadPoolExecutor::makeThread() {
  return std::make_shared<Thread>();
}

bool ThreadPoolExecutor::tryAddOneThread() {
  auto thread = makeThread();
  try {
    thread->handle = threadFactory_->newThread([this, thread] { threadRun(thread); });
  } catch (...) {
    logThreadCreationFailure(std::current_exception());
    return false;
  }
  afterConstructThreads(std::span<const ThreadPtr>(&thread, 1));
  return true;
}

void ThreadPoolExecutor::removeThreads(size_t n, bool isJoin) {
  joinMode_.store(isJoin, std::memory_order_relaxed);
  stopThreads(n);
}

void ThreadPoolExecutor::joinStoppedThreads(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto thread = stoppedThreads_.take();
    thread->handle.join();
  }
}

void ThreadPoolExecutor::stop() {
  if (!keepAliveJoined_) {
    keepAliveJoined_ = true;
    awaitKeepAliveRelease();
  }
  stopAndJoinAllThreads(false);
}

void ThreadPoolExecutor::join() {
  if (!keepAliveJoined_) {
    keepAliveJoined_ = true;
    awaitKeepAliveRelease();
  }
  stopAndJoinAllThreads(true);
}

void ThreadPoolExecutor::stopAndJoinAllThreads(bool isJoin) {
  size_t toJoin;
  {
    std::unique_lock<SharedMutex> w(threadListLock_);
    maxThreads_.store(0, std::memory_order_relaxed);
    activeThreads_.store(0, std::memory_order_relaxed);
    toJoin = threadList_.get().size();
    removeThreads(toJoin, isJoin);
    toJoin += threadsToJoin_.exchange(0, std::memory_order_relaxed);
  }
  joinStoppedThreads(toJoin);
  CHECK_EQ(0, threadList_.get().size());
  CHECK_EQ(0, stoppedThreads_.size());
}

bool ThreadPoolExecutor::tryTimeoutThread() {
  if (minThreads_.load(std::memory_order_relaxed) >= activeThreads_.load(std::memory_order_relaxed)) {
    return false;
  }
  activeThreads_.fetch_sub(1, std::memory_order_relaxed);
  // Pairs with the producer's light fence: either it sees the lowered count
  // and adds a worker, or this worker sees its task and stays.
  asymmetric_thread_fence_heavy(std::memory_order_seq_cst);
  if (getPendingTaskCountImpl() == 0) {
    threadsToJoin_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  activeThreads_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ThreadPoolExecutor::minActive() {
  return activeThreads_.load(std::memory_order_relaxed) > minThreads_.load(std::memory_order_relaxed);
}

void ThreadPoolExecutor::ensureJoined() {
  if (threadsToJoin_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  size_t toJoin;
  {
    std::unique_lock<SharedMutex> w(threadListLock_);
    toJoin = threadsToJoin_.exchange(0, std::memory_order_relaxed);
  }
  joinStoppedThreads(toJoin);
}

void ThreadPoolExecutor::ensureActiveThreads() noexcept {
  ensureJoined();
  asymmetric_thread_fence_light(std::memory_order_seq_cst);
  if (activeThreads_.load(std::memory_order_relaxed) >= maxThreads_.load(std::memory_order_relaxed)) {
    return;
  }
  std::unique_lock<SharedMutex> w(threadListLock_);
  if (activeThreads_.load(std::memory_order_relaxed) >= maxThreads_.load(std::memory_order_relaxed)) {
    return;
  }
  if (tryAddOneThread()) {
    activeThreads_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ThreadPoolExecutor::ensureMaxActiveThreads() {
  ensureJoined();
  if (activeThreads_.load(std::memory_order_relaxed) >= maxThreads_.load(std::memory_order_relaxed)) {
    return;
  }
  std::unique_lock<SharedMutex> w(threadListLock_);
  auto active = activeThreads_.load(std::memory_order_relaxed);
  auto max = maxThreads_.load(std::memory_order_relaxed);
  if (active < max) {
    addThreads(max - active);
    activeThreads_.store(max, std::memory_order_relaxed);
  }
}

size_t ThreadPoolExecutor::getPendingTaskCount() const {
  std::shared_lock<SharedMutex> r(threadListLock_);
  return getPendingTaskCountImpl();
}

ThreadPoolExecutor::PoolStats ThreadPoolExecutor::getPoolStats() const {
  auto now = std::chrono::steady_clock::now();
  std::shared_lock<SharedMutex> r(threadListLock_);
  PoolStats stats;
  size_t idle = 0;
  size_t busy = 0;
  uint64_t processed = stoppedTaskCount_;
  for (auto& thread : threadList_.get()) {
    processed += thread->tasksRun.load(std::memory_order_relaxed);
    if (thread->idle.load(std::memory_order_relaxed)) {
      ++idle;
      auto idleTime = now - thread->lastActiveTime.load(std::memory_order_relaxed);
      stats.maxIdleTime = std::max(stats.maxIdleTime, std::chrono::duration_cast<std::chrono::nanoseconds>(idleTime));
    } else {
      ++busy;
    }
  }
  stats.processedTaskCount = int64_t(processed);
  stats.pendingTaskCount = int64_t(getPendingTaskCountImpl());
  stats.totalTaskCount = int64_t(busy) + stats.pendingTaskCount;
  stats.threadCount = int64_t(maxThreads_.load(std::memory_order_relaxed));
  stats.activeThreadCount = int64_t(activeThreads_.load(std::memory_order_relaxed)) - int64_t(idle);
  stats.idleThreadCount = stats.threadCount - stats.activeThreadCount;
  return stats;
}

void ThreadPoolExecutor::addTaskObserver(std::unique_ptr<TaskObserver> observer) {
  auto* o = observer.release();
  auto* head = taskObservers_.load(std::memory_order_relaxed);
  do {
    o->next_ = head;
  } while (!taskObservers_.compare_exchange_weak(head, o, std::memory_order_release, std::memory_order_relaxed));
}

void ThreadPoolExecutor::subscribeToTaskStats(std::function<void(const ProcessedTaskInfo&)> cb) {
  addTaskObserver(std::make_unique<TaskStatsCallbackObserver>(std::move(cb)));
}

void ThreadPoolExecutor::destroyTaskObservers() {
  auto* o = taskObservers_.exchange(nullptr, std::memory_order_acq_rel);
  while (o != nullptr) {
    auto* next = o->next_;
    delete o;
    o = next;
  }
}

void ThreadPoolExecutor::addObserver(std::shared_ptr<Observer> observer) {
  {
    std::unique_lock<SharedMutex> w(threadListLock_);
    observers_.push_back(observer);
    for (auto& thread : threadList_.get()) {
      observer->threadPreviouslyStarted(thread.get());
      handleObserverRegisterThread(thread.get(), *observer);
    }
  }
  ensureMaxActiveThreads();
}

void ThreadPoolExecutor::removeObserver(std::shared_ptr<Observer> observer) {
  std::unique_lock<SharedMutex> w(threadListLock_);
  for (auto& thread : threadList_.get()) {
    observer->threadNotYetStopped(thread.get());
    handleObserverUnregisterThread(thread.get(), *observer);
  }
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) {
    observers_.erase(it);
  }
}

void ThreadPoolExecutor::ThreadList::add(const ThreadPtr& state) {
  auto it = std::lower_bound(vec_.begin(), vec_.end(), state,
                             [](const ThreadPtr& a, const ThreadPtr& b) { return a->id < b->id; });
  vec_.insert(it, state);
}

void ThreadPoolExecutor::ThreadList::remove(const ThreadPtr& state) {
  auto itPair = std::equal_range(vec_.begin(), vec_.end(), state,
                                 [](const ThreadPtr& a, const ThreadPtr& b) { return a->id < b->id; });
  CHECK(itPair.first != vec_.end());
  CHECK(std::next(itPair.first) == itPair.second);
  vec_.erase(itPair.first);
}

BlockingQueueAddStatus ThreadPoolExecutor::StoppedThreadQueue::add(ThreadPtr item) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(item));
  }
  return BlockingQueueAddStatus(sem_.post());
}

ThreadPoolExecutor::ThreadPtr ThreadPoolExecutor::StoppedThreadQueue::take() {
  while (true) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!queue_.empty()) {
        auto item = std::move(queue_.front());
        queue_.pop_front();
        return item;
      }
    }
    sem_.wait();
  }
}

std::optional<ThreadPoolExecutor::ThreadPtr> ThreadPoolExecutor::StoppedThreadQueue::try_take_for(
    std::chrono::milliseconds time) {
  while (true) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!queue_.empty()) {
        auto item = std::move(queue_.front());
        queue_.pop_front();
        return item;
      }
    }
    if (!sem_.try_wait_for(time)) {
      return std::nullopt;
    }
  }
}

size_t ThreadPoolExecutor::StoppedThreadQueue::size() {
  std::lock_guard<std::mutex> g(mutex_);
  return queue_.size();
}

Synchronized<std::vector<ThreadPoolExecutor*>>& getSyncVecThreadPoolExecutors() {
  static auto* registry = new Synchronized<std::vector<ThreadPoolExecutor*>>();
  return *registry;
}

void ThreadPoolExecutor::registerThreadPoolExecutor(ThreadPoolExecutor* tpe) {
  getSyncVecThreadPoolExecutors().wlock()->push_back(tpe);
}

void ThreadPoolExecutor::deregisterThreadPoolExecutor(ThreadPoolExecutor* tpe) {
  auto pools = getSyncVecThreadPoolExecutors().wlock();
  pools->erase(std::remove(pools->begin(), pools->end(), tpe), pools->end());
}

void ThreadPoolExecutor::withAll(FunctionRef<void(ThreadPoolExecutor&)> f) {
  auto pools = getSyncVecThreadPoolExecutors().rlock();
  for (auto* pool : *pools) {
    f(*pool);
  }
}

} // namespace zelko

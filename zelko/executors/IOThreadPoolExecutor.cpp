#include <zelko/executors/IOThreadPoolExecutor.h>

#include <algorithm>
#include <stdexcept>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <zelko/detail/MemoryIdler.h>
#include <zelko/detail/ThreadId.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/EventBaseManager.h>
#include <zelko/io/async/Request.h>

DEFINE_bool(dynamic_iothreadpoolexecutor, true, "IOThreadPoolExecutor will dynamically create threads");
DEFINE_int32(zelko_iothreadpoolexecutor_max_read_at_once, -1,
             "IOThreadPoolExecutor will use this value as default for maxReadAtOnce in its event bases, valid "
             "values are [0, inf)");

namespace zelko {

namespace {

// Gives a loop thread's cached memory back when the thread stayed idle for a
// whole idle period: a timeout that also runs before every loop pass and
// counts the passes since it was armed.
class IdleMemoryReleaser : public AsyncTimeout, public EventBase::LoopCallback {
 public:
  explicit IdleMemoryReleaser(EventBase& evb) : AsyncTimeout(&evb), evb_(evb) {}

  void timeoutExpired() noexcept override {
    expired_ = true;
    scheduled_ = false;
  }

  void runLoopCallback() noexcept override {
    if (expired_) {
      if (loopsSinceScheduled_ == 0) {
        detail::MemoryIdler::flushLocalMallocCaches();
        detail::MemoryIdler::unmapUnusedStack(1024);
      }
      expired_ = false;
      loopsSinceScheduled_ = 0;
    } else if (scheduled_) {
      ++loopsSinceScheduled_;
    } else {
      scheduled_ = true;
      auto idle = detail::MemoryIdler::defaultIdleTimeout.load();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
      if (ns > 0) {
        ns = static_cast<int64_t>(detail::MemoryIdler::getVariationTimeoutCount(static_cast<uint64_t>(ns), 0.5));
      }
      scheduleTimeout(std::chrono::milliseconds(ns / 1000000), RequestContext::saveContext());
    }
    evb_.runBeforeLoop(this);
  }

 private:
  EventBase& evb_;
  bool expired_{false};
  bool scheduled_{false};
  uint64_t loopsSinceScheduled_{0};
};

} // namespace

IOThreadPoolExecutor::Options::Options() {
  if (FLAGS_zelko_iothreadpoolexecutor_max_read_at_once >= 0) {
    maxReadAtOnce = static_cast<uint32_t>(FLAGS_zelko_iothreadpoolexecutor_max_read_at_once);
  }
}

IOThreadPoolExecutor::IOThreadPoolExecutor(size_t numThreads, std::shared_ptr<ThreadFactory> threadFactory,
                                           EventBaseManager* ebm, Options options)
    : IOThreadPoolExecutor(numThreads, FLAGS_dynamic_iothreadpoolexecutor ? 0 : numThreads, std::move(threadFactory),
                           ebm, std::move(options)) {}

IOThreadPoolExecutor::IOThreadPoolExecutor(size_t maxThreads, size_t minThreads,
                                           std::shared_ptr<ThreadFactory> threadFactory, EventBaseManager* ebm,
                                           Options options)
    : IOThreadPoolExecutorBase(maxThreads, minThreads,
                               threadFactory ? std::move(threadFactory)
                                             : std::make_shared<NamedThreadFactory>("IOThreadPool")),
      drainOnStop_(options.drainOnStop),
      eventBaseManager_(ebm ? ebm : EventBaseManager::get()),
      maxReadAtOnce_(options.maxReadAtOnce) {
  if (options.trackThreadIds) {
    // Made before any thread starts: threads record themselves in it.
    threadIdCollector_ = std::make_unique<ThreadIdWorkerProvider>();
  }
  setNumThreads(maxThreads);
  registerThreadPoolExecutor(this);
}

IOThreadPoolExecutor::~IOThreadPoolExecutor() {
  deregisterThreadPoolExecutor(this);
  stop();
  destroyTaskObservers();
}

std::shared_ptr<IOThreadPoolExecutor::IOThread> IOThreadPoolExecutor::pickThread() {
  auto& me = *thisThread_;
  auto& threads = threadList_.get();
  if (me) {
    // Work submitted from one of our threads stays there.
    auto it = std::lower_bound(threads.begin(), threads.end(), me->id,
                               [](const ThreadPtr& t, uint64_t id) { return t->id < id; });
    if (it != threads.end() && (*it)->id == me->id) {
      return me;
    }
  }
  if (threads.empty()) {
    return me;
  }
  auto i = nextThread_.fetch_add(1, std::memory_order_relaxed);
  return std::static_pointer_cast<IOThread>(threads[i % threads.size()]);
}

void IOThreadPoolExecutor::add(Func func) {
  add(std::move(func), std::chrono::milliseconds(0), Func());
}

std::pair<std::shared_ptr<IOThreadPoolExecutor::IOThread>, EventBase*> IOThreadPoolExecutor::pickLoopLocked() {
  auto ioThread = threadList_.get().empty() ? nullptr : pickThread();
  EventBase* evb = ioThread ? ioThread->eventBase.load(std::memory_order_acquire) : nullptr;
  if (!evb) {
    throw std::runtime_error("No threads available");
  }
  return {std::move(ioThread), evb};
}

void IOThreadPoolExecutor::add(Func func, std::chrono::milliseconds expiration, Func expireCallback) {
  ensureActiveThreads();
  std::shared_lock<SharedMutex> r(threadListLock_);
  auto [ioThread, evb] = pickLoopLocked();
  Task task(std::move(func), RequestContext::saveContext(), expiration, std::move(expireCallback), 0);
  registerTaskEnqueue(task);
  ioThread->pendingTasks.fetch_add(1, std::memory_order_relaxed);
  evb->runInEventBaseThread([this, ioThread = ioThread, task = std::move(task)]() mutable {
    runTask(ioThread, std::move(task));
    ioThread->pendingTasks.fetch_sub(1, std::memory_order_relaxed);
  });
}

EventBase* IOThreadPoolExecutor::getEventBase() {
  ensureActiveThreads();
  std::shared_lock<SharedMutex> r(threadListLock_);
  return pickLoopLocked().second;
}

EventBase* IOThreadPoolExecutor::getEventBase(ThreadPoolExecutor::ThreadHandle* handle) {
  auto* ioThread = dynamic_cast<IOThread*>(handle);
  return ioThread ? ioThread->eventBase.load(std::memory_order_acquire) : nullptr;
}

std::vector<ExecutorKeepAlive<EventBase>> IOThreadPoolExecutor::getAllEventBases() {
  ensureMaxActiveThreads();
  std::vector<ExecutorKeepAlive<EventBase>> evbs;
  std::shared_lock<SharedMutex> r(threadListLock_);
  for (const auto& thread : threadList_.get()) {
    auto* evb = static_cast<IOThread*>(thread.get())->eventBase.load(std::memory_order_acquire);
    evbs.push_back(evb ? getKeepAliveToken(evb) : ExecutorKeepAlive<EventBase>());
  }
  return evbs;
}

ThreadPoolExecutor::ThreadPtr IOThreadPoolExecutor::makeThread() {
  return std::make_shared<IOThread>();
}

void IOThreadPoolExecutor::threadRun(ThreadPtr thread) {
  threadPoolHook_.registerThread();
  auto ioThread = std::static_pointer_cast<IOThread>(thread);
  *thisThread_ = ioThread;
  EventBase* evb = eventBaseManager_->getEventBase();
  ioThread->eventBase.store(evb, std::memory_order_release);
  if (maxReadAtOnce_) {
    evb->setMaxReadAtOnce(*maxReadAtOnce_);
  }
  auto tid = static_cast<pid_t>(getOSThreadID());
  if (threadIdCollector_) {
    threadIdCollector_->addTid(tid);
  }
  {
    auto releaser = std::make_unique<IdleMemoryReleaser>(*evb);
    evb->runBeforeLoop(releaser.get());

    // The pool learns that this thread's loop is set, and tells us when the
    // whole batch exists (or that it gave up starting it).
    thread->startedBaton.post();
    thread->registeredBaton.wait();
    if (thread->abandoned) {
      ioThread->running.store(false, std::memory_order_relaxed);
    }
    {
      ExecutorBlockingGuard guard(ExecutorBlockingGuard::TrackTag{}, this, getName());
      while (ioThread->running.load(std::memory_order_acquire)) {
        evb->loopForever();
      }
      if (joinMode_.load(std::memory_order_relaxed)) {
        while (ioThread->pendingTasks.load(std::memory_order_relaxed) > 0) {
          evb->loopOnce();
        }
      }
    }
    releaser->cancelLoopCallback();
  }
  if (drainOnStop_) {
    evb->loop();
  }
  {
    std::lock_guard<std::mutex> guard(ioThread->eventBaseShutdownMutex);
    ioThread->eventBase.store(nullptr, std::memory_order_release);
    eventBaseManager_->clearEventBase();
  }
  if (threadIdCollector_) {
    threadIdCollector_->removeTid(tid);
  }
  thisThread_->reset();
}

void IOThreadPoolExecutor::stopThreads(size_t n) {
  std::vector<ThreadPtr> stopped;
  const auto& threads = threadList_.get();
  n = std::min(n, threads.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& thread = threads[i];
    for (auto& o : observers_) {
      o->threadStopped(thread.get());
      handleObserverUnregisterThread(thread.get(), *o);
    }
    auto* ioThread = static_cast<IOThread*>(thread.get());
    ioThread->running.store(false, std::memory_order_release);
    stopped.push_back(thread);
    std::lock_guard<std::mutex> guard(ioThread->eventBaseShutdownMutex);
    if (auto* evb = ioThread->eventBase.load(std::memory_order_acquire)) {
      evb->terminateLoopSoon();
    }
  }
  for (auto& thread : stopped) {
    stoppedTaskCount_ += thread->tasksRun.exchange(0, std::memory_order_relaxed);
    threadList_.remove(thread);
    stoppedThreads_.add(thread);
  }
}

size_t IOThreadPoolExecutor::getPendingTaskCountImpl() const {
  size_t count = 0;
  for (const auto& thread : threadList_.get()) {
    auto* ioThread = static_cast<IOThread*>(thread.get());
    auto pending = ioThread->pendingTasks.load(std::memory_order_relaxed);
    if (pending > 0 && !ioThread->idle.load(std::memory_order_relaxed)) {
      --pending;  // the running task is not pending
    }
    count += pending;
  }
  return count;
}

namespace {
// Tells an IOObserver about the loop of a pool thread.
void tellObserver(ThreadPoolExecutor::ThreadHandle* h, ThreadPoolExecutor::Observer& observer,
                  void (IOThreadPoolExecutorBase::IOObserver::*notify)(EventBase&)) {
  auto* evb = IOThreadPoolExecutor::getEventBase(h);
  if (auto* ioObserver = dynamic_cast<IOThreadPoolExecutorBase::IOObserver*>(&observer)) {
    if (evb) {
      (ioObserver->*notify)(*evb);
    }
  }
}
} // namespace

void IOThreadPoolExecutor::handleObserverRegisterThread(ThreadHandle* h, Observer& observer) noexcept {
  CHECK(dynamic_cast<IOThread*>(h)) << "'dynamic_cast<IOThread*>(h)' Must be non NULL";
  tellObserver(h, observer, &IOObserver::registerEventBase);
}

void IOThreadPoolExecutor::handleObserverUnregisterThread(ThreadHandle* h, Observer& observer) noexcept {
  CHECK(dynamic_cast<IOThread*>(h)) << "'dynamic_cast<IOThread*>(h)' Must be non NULL";
  tellObserver(h, observer, &IOObserver::unregisterEventBase);
}

} // namespace zelko

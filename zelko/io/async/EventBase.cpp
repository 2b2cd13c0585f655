#include <zelko/io/async/EventBase.h>

#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <event2/event.h>
#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/String.h>
#include <zelko/ThreadName.h>
#include <zelko/container/F14Map.h>
#include <zelko/container/F14Set.h>
#include <zelko/detail/ThreadId.h>
#include <zelko/io/async/EventBaseAtomicNotificationQueue.h>
#include <zelko/io/async/EventBaseLocal.h>
#include <zelko/io/async/HHWheelTimer.h>
#include <zelko/io/async/Request.h>
#include <zelko/io/async/VirtualEventBase.h>
#include <zelko/io/async/detail/EventBaseLocalsState.h>
#include <zelko/io/async/detail/LibeventBackend.h>
#include <zelko/synchronization/Baton.h>
#include <zelko/synchronization/Futex.h>

namespace zelko {

namespace {

EventBase::KeepAliveHook keepAliveAcquireHook = nullptr;
EventBase::KeepAliveHook keepAliveReleaseHook = nullptr;

constexpr uint64_t kInitialPassCount = ~uint64_t(0) - 39;  // 2^64 - 40

int32_t currentTid() {
  return static_cast<int32_t>(getOSThreadID());
}

} // namespace

// ---- loop callbacks --------------------------------------------------------

EventBase::LoopCallback::~LoopCallback() = default;

void EventBase::LoopCallback::cancelLoopCallback() {
  context_.reset();
  unlink();
}

// ---- destruction callbacks -------------------------------------------------

EventBase::OnDestructionCallback::~OnDestructionCallback() {
  std::shared_lock lock(scheduledMutex_);
  if (scheduled_) {
    LOG(FATAL) << "OnDestructionCallback must be canceled if needed prior to destruction";
  }
}

void EventBase::OnDestructionCallback::schedule(FunctionRef<void(OnDestructionCallback&)> linker,
                                                Function<void(OnDestructionCallback&)> eraser) {
  eraser_ = std::move(eraser);
  {
    std::unique_lock lock(scheduledMutex_);
    scheduled_ = true;
  }
  linker(*this);
}

bool EventBase::OnDestructionCallback::cancel() {
  std::unique_lock lock(scheduledMutex_);
  bool wasScheduled = std::exchange(scheduled_, false);
  if (wasScheduled) {
    auto eraser = std::move(eraser_);
    CHECK(eraser);
    eraser(*this);
  }
  return wasScheduled;
}

void EventBase::OnDestructionCallback::runCallback() noexcept {
  std::unique_lock lock(scheduledMutex_);
  CHECK(scheduled_);
  scheduled_ = false;
  eraser_ = nullptr;
  onEventBaseDestruction();
}

// ---- loop-time accounting --------------------------------------------------

EventBase::SmoothLoopTime::SmoothLoopTime(std::chrono::microseconds timeInterval)
    : expCoeff_(-1.0 / static_cast<double>(timeInterval.count())) {
  VLOG(11) << "expCoeff_ " << expCoeff_ << " " << __PRETTY_FUNCTION__;
}

void EventBase::SmoothLoopTime::setTimeInterval(std::chrono::microseconds timeInterval) {
  expCoeff_ = -1.0 / static_cast<double>(timeInterval.count());
  VLOG(11) << "expCoeff_ " << expCoeff_ << " " << __PRETTY_FUNCTION__;
}

void EventBase::SmoothLoopTime::reset(double value) {
  value_ = value;
}

void EventBase::SmoothLoopTime::addSample(std::chrono::microseconds total, std::chrono::microseconds busy) {
  if ((buffer_time_ + total) > std::chrono::microseconds(10000) && buffer_cnt_ > 0) {
    double coeff = std::exp(static_cast<double>(buffer_time_.count()) * expCoeff_);
    value_ = value_ * coeff +
             (1.0 - coeff) * (static_cast<double>(busy_buffer_.count()) / static_cast<double>(buffer_cnt_));
    buffer_time_ = std::chrono::microseconds(0);
    busy_buffer_ = std::chrono::microseconds(0);
    buffer_cnt_ = 0;
  }
  buffer_time_ += total;
  busy_buffer_ += busy;
  buffer_cnt_++;
}

double EventBase::SmoothLoopTime::get() const {
  double a = static_cast<double>(buffer_time_.count()) * -expCoeff_;
  return value_ * (1.0 - a) + a * static_cast<double>(busy_buffer_.count());
}

// ---- the queue's consumer --------------------------------------------------

EventBase::FuncRunner::FuncRunner(EventBase& eventBase)
    : eventBase_(eventBase), passNumber_(eventBase.nextLoopCnt_) {}

AtomicNotificationQueueTaskStatus EventBase::FuncRunner::operator()(Func&& func) noexcept {
  if (passNumber_ != eventBase_.nextLoopCnt_) {
    passNumber_ = eventBase_.nextLoopCnt_;
    deadlineNs_ = eventBase_.callbackTimeSlice_.count() != 0
                      ? coarseNowNs() + static_cast<uint64_t>(std::chrono::nanoseconds(eventBase_.callbackTimeSlice_).count())
                      : 0;
  }
  {
    ExecutionObserverScopeGuard guard(&eventBase_.executionObserverList_, &func,
                                      ExecutionObserver::CallbackType::QueuedFunction);
    Func local = std::move(func);
    local();
  }
  if (deadlineNs_ != 0 && coarseNowNs() >= deadlineNs_) {
    return AtomicNotificationQueueTaskStatus::CONSUMED_STOP;
  }
  return AtomicNotificationQueueTaskStatus::CONSUMED;
}


// ---- thread-id collector ---------------------------------------------------

class EventBase::ThreadIdCollector::Guard : public WorkerProvider::KeepAlive {
 public:
  explicit Guard(ThreadIdCollector& parent) : parent_(parent) {}
  ~Guard() override {
    if (parent_.guardCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      uint64_t prev = parent_.waiters_.fetch_add(uint64_t(1) << 32, std::memory_order_acq_rel);
      if ((prev & 0xffffffffu) != 0) {
        detail::futexWake(epochWord(parent_.waiters_));
      }
    }
  }
  static detail::Futex<>* epochWord(std::atomic<uint64_t>& w) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    return reinterpret_cast<detail::Futex<>*>(reinterpret_cast<std::atomic<uint32_t>*>(&w) + 1);
  }

 private:
  ThreadIdCollector& parent_;
};

WorkerProvider::CollectedThreadIds EventBase::ThreadIdCollector::collectThreadIds() {
  guardCount_.fetch_add(1, std::memory_order_acq_rel);
  auto guard = std::make_unique<Guard>(*this);
  int32_t tid = evb_.loopThread_.load(std::memory_order_acquire);
  if (tid < 0) {
    return {};
  }
  CollectedThreadIds ids;
  ids.keepAlive = std::move(guard);
  ids.threadIds.push_back(tid);
  return ids;
}

void EventBase::ThreadIdCollector::awaitOutstandingKeepAlives() {
  if (guardCount_.load(std::memory_order_acquire) == 0) {
    return;
  }
  uint64_t seen = waiters_.fetch_add(1, std::memory_order_acq_rel) + 1;
  while (guardCount_.load(std::memory_order_acquire) != 0) {
    detail::futexWait(Guard::epochWord(waiters_), static_cast<uint32_t>(seen >> 32));
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
    seen = waiters_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- construction and destruction ------------------------------------------

namespace {
// GCC's speculative devirtualisation of destroy() makes it believe the
// object could be freed through its second base; the call goes through the
// virtual deleting destructor, which frees the whole object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
void destroyWheel(HHWheelTimer* t) {
  if (t) {
    t->destroy();
  }
}
#pragma GCC diagnostic pop
} // namespace

EventBase::EventBase(Options options)
    : intervalDuration_(options.timerTick),
      enableTimeMeasurement_(!options.disableTimeMeasurement),
      callbackTimeSlice_(options.callbackTimeSlice),
      wheelTimer_(nullptr, &destroyWheel),
      avgLoopTime_(std::chrono::seconds(2)),
      maxLatencyLoopTime_(avgLoopTime_),
      nextLoopCnt_(kInitialPassCount),
      latestLoopCnt_(kInitialPassCount),
      locals_(std::make_unique<detail::EventBaseLocalsState>()) {
  evb_ = options.makeBackend ? options.makeBackend() : getDefaultBackend();
  if (!evb_) {
    throw std::runtime_error("EventBase(): back-end factory returned no back end");
  }
  threadIdCollector_ = std::make_unique<ThreadIdCollector>(*this);
  initNotificationQueue();
}

EventBase::EventBase(event_base* evb, bool enableTimeMeasurement)
    : EventBase(Options()
                    .setSkipTimeMeasurement(!enableTimeMeasurement)
                    .setBackendFactory([evb]() -> std::unique_ptr<EventBaseBackendBase> {
                      return std::make_unique<EventBaseBackend>(evb);
                    })) {}

EventBase::~EventBase() {
  strictLoopThread_ = false;
  runOnDestructionList(preDestructionCallbacks_, preDestructionCallbacksMutex_);

  std::future<void> virtualEventBaseDestroyFuture;
  if (virtualEventBase_) {
    virtualEventBaseDestroyFuture = virtualEventBase_->destroy();
  }

  while (loopKeepAliveCount() > 0) {
    applyLoopKeepAlive();
    loopOnce();
  }

  if (virtualEventBaseDestroyFuture.valid()) {
    virtualEventBaseDestroyFuture.get();
  }

  runOnDestructionList(onDestructionCallbacks_, onDestructionCallbacksMutex_);

  clearCobTimeouts();

  (void)runLoopCallbacks();

  queue_->drain();
  queue_->stopConsuming();

  while (true) {
    std::unique_lock lock(locals_->ownersMutex);
    if (locals_->owners.empty()) {
      break;
    }
    auto it = locals_->owners.begin();
    if ((*it)->tryDeregister(*this)) {
      locals_->owners.erase(it);
    }
  }

  executionObserverList_.clear();
  locals_->values.clear();

  evb_.reset();

  VLOG(5) << "EventBase(): Destroyed.";
  threadIdCollector_.reset();
  virtualEventBase_.reset();
  queue_.reset();
  wheelTimer_.reset();
}

void EventBase::initNotificationQueue() {
  queue_ = std::make_unique<Queue>(FuncRunner(*this));
  queue_->startConsumingInternal(this);
}

std::unique_ptr<EventBaseBackendBase> EventBase::getDefaultBackend() {
  return std::make_unique<EventBaseBackend>();
}

std::unique_ptr<EventBaseBackendBase> EventBase::getTestBackend(int napiId) {
  return std::make_unique<TestEventBaseBackend>(napiId);
}

// ---- thread identity -------------------------------------------------------

bool EventBase::inRunningEventBaseThread() const {
  return loopThread_.load(std::memory_order_relaxed) == currentTid();
}

bool EventBase::isInEventBaseThread() const {
  auto tid = loopThread_.load(std::memory_order_relaxed);
  return tid == currentTid() || (tid == -1 && !strictLoopThread_);
}

void EventBase::checkIsInEventBaseThread() const {
  auto evbTid = loopThread_.load(std::memory_order_relaxed);
  if (evbTid == -1 && !strictLoopThread_) {
    return;
  }
  auto curTid = currentTid();
  if (evbTid == curTid) {
    return;
  }
  char loopName[16] = {};
  if (auto handle = loopThreadHandle_.load(std::memory_order_relaxed)) {
    pthread_getname_np(static_cast<pthread_t>(handle), loopName, sizeof(loopName));
  }
  CHECK_EQ(evbTid, curTid) << "This logic must be executed in the event base thread. "
                           << "Event base thread name: \"" << loopName << "\", current thread name: \""
                           << getCurrentThreadName().value_or("") << "\"";
}

void EventBase::setStrictLoopThread() {
  CHECK(!isRunning());
  strictLoopThread_ = true;
}

void EventBase::waitUntilRunning() {
  while (!isRunning()) {
    sched_yield();
  }
}

void EventBase::setName(const std::string& name) {
  name_ = name;
  if (isRunning()) {
    if (auto handle = loopThreadHandle_.load(std::memory_order_relaxed)) {
      setThreadName(handle, name_);
    }
  }
}

// ---- the loop --------------------------------------------------------------

bool EventBase::loop() {
  ExecutorBlockingGuard guard(ExecutorBlockingGuard::TrackTag{}, this, name_);
  return loopBody(0, {});
}

bool EventBase::loopOnce(int flags) {
  return loopBody(flags | EventBaseBackendBase::kLoopOnce, {});
}

bool EventBase::loopIgnoreKeepAlive() {
  if (loopKeepAliveActive_) {
    queue_->stopConsuming();
    queue_->startConsumingInternal(this);
    loopKeepAliveActive_ = false;
  }
  LoopOptions options;
  options.ignoreKeepAlive = true;
  return loopBody(0, options);
}

void EventBase::loopForever() {
  bool ret;
  {
    loopKeepAliveCount_.fetch_add(1, std::memory_order_relaxed);
    struct Restore {
      EventBase* evb;
      ~Restore() {
        evb->loopKeepAliveCount_.fetch_sub(1, std::memory_order_relaxed);
        evb->applyLoopKeepAlive();
      }
    } restore{this};
    ret = loop();
  }
  if (!ret) {
    throwSystemError("error in EventBase::loopForever()");
  }
}

bool EventBase::isSuccess(LoopStatus status) {
  if (status == LoopStatus::kSuspended) {
    LOG(ERROR) << "Reached suspension when not allowed";
    return false;
  }
  return status == LoopStatus::kDone;
}

bool EventBase::loopBody(int flags, LoopOptions options) {
  loopMainSetup();
  struct Cleanup {
    EventBase* evb;
    ~Cleanup() { evb->loopMainCleanup(); }
  } cleanup{this};
  return isSuccess(loopMain(flags, options));
}

EventBase::LoopStatus EventBase::loopWithSuspension() {
  loopMainSetup();
  struct Cleanup {
    EventBase* evb;
    ~Cleanup() { evb->loopMainCleanup(); }
  } cleanup{this};
  LoopOptions options;
  options.allowSuspension = true;
  return loopMain(EventBaseBackendBase::kLoopNonBlock, options);
}

void EventBase::loopPollSetup() {
  loopMainSetup();
}

bool EventBase::loopPoll() {
  return loopPoll(LoopPollOptions());
}

bool EventBase::loopPoll(LoopPollOptions options) {
  int flags = EventBaseBackendBase::kLoopOnce;
  if (options.dontBlock) {
    flags |= EventBaseBackendBase::kLoopNonBlock;
  }
  return isSuccess(loopMain(flags, {}));
}

void EventBase::loopPollCleanup() {
  loopMainCleanup();
}

void EventBase::loopMainSetup() {
  VLOG(5) << "EventBase(): Starting loop.";
  int32_t expected = ~static_cast<int32_t>(loopInProgress_);  // -1, or -2 when suspended
  auto tid = currentTid();
  auto prevLoopTid = loopThread_.exchange(tid, std::memory_order_acq_rel);
  loopThreadHandle_.store(getCurrentThreadID(), std::memory_order_relaxed);
  CHECK_EQ(expected, prevLoopTid) << "Driving an EventBase (in thread " << tid
                                  << ") while it is already being driven (in thread " << prevLoopTid
                                  << ") is forbidden.";
  if (!name_.empty()) {
    setThreadName(name_);
  }
}

void EventBase::loopMainCleanup() {
  threadIdCollector_->awaitOutstandingKeepAlives();
  loopThreadHandle_.store(0, std::memory_order_relaxed);
  loopThread_.store(loopInProgress_ ? -2 : -1, std::memory_order_release);
}

EventBase::LoopStatus EventBase::loopMain(int flags, LoopOptions options) {
  bool resumed = loopInProgress_;
  if (!loopInProgress_) {
    loopInProgress_ = true;
    startWork_ = {};
    idleStart_ = {};
    if (enableTimeMeasurement_) {
      loopTimeStamp_ = idleStart_ = std::chrono::steady_clock::now();
    }
  }
  struct ClearStop {
    EventBase* evb;
    ~ClearStop() { evb->stop_.store(false, std::memory_order_relaxed); }
  } clearStop{this};

  int res = 0;
  bool ranLoopCallbacks;
  bool blocking = !(flags & EventBaseBackendBase::kLoopNonBlock);
  bool once = (flags & EventBaseBackendBase::kLoopOnce);

  while (!stop_.load(std::memory_order_relaxed)) {
    if (!resumed) {
      if (!options.ignoreKeepAlive) {
        applyLoopKeepAlive();
      }
      ++nextLoopCnt_;
      LoopCallbackList before;
      before.swap(runBeforeLoopCallbacks_);
      LoopCallbackList current;
      swapAndRunLoopCallbackList(before, current, false);
    }
    resumed = false;

    if (blocking && loopCallbacks_.empty()) {
      res = evb_->eb_event_base_loop(EventBaseBackendBase::kLoopOnce);
    } else {
      res = evb_->eb_event_base_loop(EventBaseBackendBase::kLoopOnce | EventBaseBackendBase::kLoopNonBlock);
    }
    bool productive = true;
    if (res == 2) {
      res = 0;
      if (options.allowSuspension && loopCallbacks_.empty()) {
        return LoopStatus::kSuspended;
      }
    } else if (res != 0) {
      productive = false;
      if (queue_->hasWork()) {
        queue_->execute();
      }
    }

    ranLoopCallbacks = runLoopCallbacks();
    {
      LoopCallbackList after;
      after.swap(runAfterLoopCallbacks_);
      LoopCallbackList current;
      swapAndRunLoopCallbackList(after, current, false);
    }

    if (enableTimeMeasurement_) {
      auto now = std::chrono::steady_clock::now();
      auto busy = std::chrono::duration_cast<std::chrono::microseconds>(now - startWork_);
      auto idle = std::chrono::duration_cast<std::chrono::microseconds>(startWork_ - idleStart_);
      auto total = busy + idle;
      avgLoopTime_.addSample(total, busy);
      maxLatencyLoopTime_.addSample(total, busy);
      if (observer_) {
        RequestContextSaverScopeGuard rctx;
        if (++observerSampleCount_ >= observer_->getSampleInterval()) {
          observerSampleCount_ = 0;
          observer_->onLoopSample(busy.count(), idle.count());
        }
      }
      VLOG(11) << "EventBase " << this << " did not timeout "
               << " loop time guess: " << total.count() << " idle time: " << idle.count()
               << " busy time: " << busy.count() << " avgLoopTime: " << avgLoopTime_.get()
               << " maxLatencyLoopTime: " << maxLatencyLoopTime_.get() << " maxLatency_: " << maxLatency_.count()
               << "us" << " notificationQueueSize: " << getNotificationQueueSize()
               << " nothingHandledYet(): " << nothingHandledYet();
      if (maxLatency_.count() > 0) {
        if (dampenMaxLatency_) {
          if (maxLatencyLoopTime_.get() > static_cast<double>(maxLatency_.count())) {
            maxLatencyCob_();
            maxLatencyLoopTime_.dampen(0.9);
          }
        } else if (busy > maxLatency_) {
          maxLatencyCob_();
        }
      }
      idleStart_ = now;
      VLOG(11) << "EventBase " << this << " loop time: "
               << std::chrono::duration_cast<std::chrono::milliseconds>(now - loopTimeStamp_).count();
      loopTimeStamp_ = now;
    } else {
      VLOG(11) << "EventBase " << this << " did not timeout";
    }

    if (once) {
      break;
    }
    if (!productive && !ranLoopCallbacks) {
      break;
    }
  }

  loopInProgress_ = false;
  if (res < 0) {
    LOG(ERROR) << "EventBase: -- error in event loop, res = " << res;
    return LoopStatus::kError;
  } else if (res == 1) {
    VLOG(5) << "EventBase: ran out of events (exiting loop)!";
  } else if (res > 1) {
    LOG(ERROR) << "EventBase: unknown event loop result = " << res;
    return LoopStatus::kError;
  }
  VLOG(5) << "EventBase(): Done with loop.";
  return LoopStatus::kDone;
}

void EventBase::applyLoopKeepAlive() {
  auto keepAliveCount = loopKeepAliveCount_.load(std::memory_order_relaxed);
  if (auto* veb = tryGetVirtualEventBase()) {
    if (veb->keepAliveCount() == 1) {
      --keepAliveCount;
    }
  }
  if (loopKeepAliveActive_ && keepAliveCount == 0) {
    queue_->stopConsuming();
    queue_->startConsumingInternal(this);
    loopKeepAliveActive_ = false;
  } else if (!loopKeepAliveActive_ && keepAliveCount > 0) {
    queue_->stopConsuming();
    queue_->startConsuming(this);
    loopKeepAliveActive_ = true;
  }
}

void EventBase::terminateLoopSoon() {
  LOG_IF(FATAL, strictLoopThread_) << "Check failed: !strictLoopThread_ "
                                   << "terminateLoopSoon() not allowed in strict loop thread mode";
  VLOG(5) << "EventBase(): Received terminateLoopSoon() command.";
  auto keepAlive = getKeepAliveToken(this);
  stop_.store(true, std::memory_order_relaxed);
  // Wakes a loop sleeping in the back end.
  queue_->putMessage(Func([] {}));
}

// ---- loop callbacks --------------------------------------------------------

void EventBase::runInLoop(LoopCallback* callback, bool thisIteration, std::shared_ptr<RequestContext> rctx) {
  callback->cancelLoopCallback();
  callback->context_ = std::move(rctx);
  if (runOnceCallbacks_ != nullptr && thisIteration) {
    runOnceCallbacks_->push_back(*callback);
  } else {
    loopCallbacks_.push_back(*callback);
  }
}

void EventBase::runInLoop(Func cob, bool thisIteration) {
  auto* wrapper = new FunctionLoopCallback(std::move(cob));
  runInLoop(wrapper, thisIteration, RequestContext::saveContext());
}

void EventBase::runBeforeLoop(LoopCallback* callback) {
  callback->cancelLoopCallback();
  runBeforeLoopCallbacks_.push_back(*callback);
}

void EventBase::runAfterLoop(LoopCallback* callback) {
  callback->cancelLoopCallback();
  runAfterLoopCallbacks_.push_back(*callback);
}

size_t EventBase::getNumLoopCallbacks() const {
  return loopCallbacks_.size();
}

uint64_t EventBase::coarseNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool EventBase::swapAndRunLoopCallbackList(LoopCallbackList& source, LoopCallbackList& current,
                                           bool enforceTimeSlice) {
  if (source.empty()) {
    return false;
  }
  source.swap(current);
  uint64_t deadline = 0;
  if (enforceTimeSlice && callbackTimeSlice_.count() != 0) {
    deadline = coarseNowNs() + static_cast<uint64_t>(std::chrono::nanoseconds(callbackTimeSlice_).count());
  }
  RequestContextSaverScopeGuard saved;
  while (!current.empty()) {
    LoopCallback* callback = &current.front();
    current.pop_front();
    RequestContext::setContext(std::move(callback->context_));
    {
      ExecutionObserverScopeGuard guard(&executionObserverList_, callback,
                                        ExecutionObserver::CallbackType::LoopCallbackRun);
      callback->runLoopCallback();
    }
    if (deadline != 0 && !current.empty() && coarseNowNs() >= deadline) {
      break;
    }
  }
  return true;
}

bool EventBase::runLoopCallbacks() {
  bumpHandlingTime();
  LoopCallbackList currentCallbacks;
  runOnceCallbacks_ = &currentCallbacks;
  bool ran = swapAndRunLoopCallbackList(loopCallbacks_, currentCallbacks, true);
  if (ran && !currentCallbacks.empty()) {
    // The time slice ran out: the rest go first in the next pass.
    loopCallbacks_.splice(loopCallbacks_.begin(), currentCallbacks);
  }
  runOnceCallbacks_ = nullptr;
  currentCallbacks.clear();
  return ran;
}

// ---- destruction callbacks -------------------------------------------------

void EventBase::scheduleOnDestruction(OnDestructionCallback& callback, OnDestructionCallbackList& list,
                                      SharedMutex& mutex) {
  callback.schedule(
      [&](OnDestructionCallback& cb) {
        std::unique_lock lock(mutex);
        list.push_back(cb);
      },
      [&list, &mutex](OnDestructionCallback& cb) {
        std::unique_lock lock(mutex);
        list.erase(list.iterator_to(cb));
      });
}

void EventBase::runOnDestruction(OnDestructionCallback& callback) {
  scheduleOnDestruction(callback, onDestructionCallbacks_, onDestructionCallbacksMutex_);
}

void EventBase::runOnDestruction(Func f) {
  runOnDestruction(*new FunctionOnDestructionCallback(std::move(f)));
}

void EventBase::runOnDestructionStart(OnDestructionCallback& callback) {
  scheduleOnDestruction(callback, preDestructionCallbacks_, preDestructionCallbacksMutex_);
}

void EventBase::runOnDestructionStart(Func f) {
  runOnDestructionStart(*new FunctionOnDestructionCallback(std::move(f)));
}

void EventBase::runOnDestructionList(OnDestructionCallbackList& list, SharedMutex& mutex) {
  while (true) {
    {
      std::shared_lock lock(mutex);
      if (list.empty()) {
        return;
      }
    }
    OnDestructionCallbackList taken;
    {
      std::unique_lock lock(mutex);
      taken.swap(list);
    }
    while (!taken.empty()) {
      auto& cb = taken.front();
      taken.pop_front();
      RequestContextSaverScopeGuard saved;
      cb.runCallback();
    }
  }
}

// ---- cross-thread work -----------------------------------------------------

void EventBase::queuePut(std::shared_ptr<RequestContext> rctx, Func fn) {
  queue_->putMessage(std::move(rctx), std::move(fn));
}

void EventBase::runInEventBaseThread(Func fn) noexcept {
  if (!fn) {
    LOG(ERROR) << "EventBase " << this << ": Scheduling nullptr callbacks is not allowed";
    return;
  }
  if (inRunningEventBaseThread()) {
    runInLoop(std::move(fn));
    return;
  }
  queuePut(RequestContext::saveContext(), std::move(fn));
}

void EventBase::runInEventBaseThreadAlwaysEnqueue(Func fn) noexcept {
  runInEventBaseThreadAlwaysEnqueue(RequestContext::saveContext(), std::move(fn));
}

void EventBase::runInEventBaseThreadAlwaysEnqueue(std::shared_ptr<RequestContext> rctx, Func fn) noexcept {
  if (!fn) {
    LOG(ERROR) << "EventBase " << this << ": Scheduling nullptr callbacks is not allowed";
    return;
  }
  queuePut(std::move(rctx), std::move(fn));
}

void EventBase::runInEventBaseThreadAndWait(Func fn) noexcept {
  if (!fn) {
    LOG(ERROR) << "EventBase " << this << ": Scheduling nullptr callbacks is not allowed";
    return;
  }
  if (inRunningEventBaseThread()) {
    LOG(ERROR) << "EventBase " << this << ": Waiting in the event loop is not "
               << "allowed";
    return;
  }
  Baton<> ready;
  runInEventBaseThread([&ready, fn = std::move(fn)]() mutable {
    {
      Func local = std::move(fn);
      local();
    }
    ready.post();
  });
  ready.wait();
}

void EventBase::runImmediatelyOrRunInEventBaseThread(Func fn) noexcept {
  if (isInEventBaseThread()) {
    RequestContextSaverScopeGuard saved;
    fn();
  } else {
    runInEventBaseThreadAlwaysEnqueue(std::move(fn));
  }
}

void EventBase::runImmediatelyOrRunInEventBaseThreadAndWait(Func fn) noexcept {
  if (isInEventBaseThread()) {
    RequestContextSaverScopeGuard saved;
    fn();
  } else {
    runInEventBaseThreadAndWait(std::move(fn));
  }
}

// ---- executor interfaces ---------------------------------------------------

void EventBase::drive() {
  loopKeepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  struct Restore {
    EventBase* evb;
    ~Restore() { evb->loopKeepAliveCount_.fetch_sub(1, std::memory_order_relaxed); }
  } restore{this};
  loopOnce();
}

bool EventBase::keepAliveAcquire() noexcept {
  loopKeepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = keepAliveAcquireHook) {
    hook(this);
  }
  return true;
}

void EventBase::keepAliveRelease() noexcept {
  if (auto hook = keepAliveReleaseHook) {
    hook(this);
  }
  auto count = loopKeepAliveCount_.load(std::memory_order_relaxed);
  while (true) {
    if (count == 1 && !inRunningEventBaseThread()) {
      // The last release wakes the loop thread, which lowers the count.
      queue_->putMessage(Func([this] { loopKeepAliveCount_.fetch_sub(1, std::memory_order_acq_rel); }));
      return;
    }
    // Release: whoever sees the count reach 0 (the destructor) may free us.
    if (loopKeepAliveCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
      return;
    }
  }
}

void EventBase::setKeepAliveAcquireTraceCallback(KeepAliveHook hook) {
  keepAliveAcquireHook = hook;
}

void EventBase::setKeepAliveReleaseTraceCallback(KeepAliveHook hook) {
  keepAliveReleaseHook = hook;
}

WorkerProvider* EventBase::getThreadIdCollector() {
  return threadIdCollector_.get();
}

HHWheelTimer& EventBase::timer() {
  if (!wheelTimer_) {
    wheelTimer_.reset(new HHWheelTimer(this, intervalDuration_, InternalEnum::NORMAL, std::chrono::milliseconds(-1)));
  }
  return *wheelTimer_;
}

void EventBase::scheduleAt(Func&& fn, TimePoint const& timeout) {
  auto duration = timeout - now();
  timer().scheduleTimeoutFn(std::move(fn), std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

// ---- timeout manager -------------------------------------------------------

void EventBase::attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) {
  auto* ev = obj->getEvent();
  ev->eb_ev_base(this);
  if (internal == InternalEnum::INTERNAL) {
    ev->eb_ev_flags_set(EventBaseEvent::kListInternal);
  }
}

void EventBase::detachTimeoutManager(AsyncTimeout* obj) {
  cancelTimeout(obj);
  obj->getEvent()->eb_ev_base(nullptr);
}

bool EventBase::scheduleTimeout(AsyncTimeout* obj, TimeoutManager::timeout_type timeout) {
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout.count() / 1000LL);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000LL) * 1000LL);
  auto* ev = obj->getEvent();
  if (ev->eb_event_add(&tv) < 0) {
    LOG(ERROR) << "EventBase: failed to schedule timeout: " << errnoStr(errno);
    return false;
  }
  return true;
}

void EventBase::cancelTimeout(AsyncTimeout* obj) {
  auto* ev = obj->getEvent();
  if (ev->isEventRegistered()) {
    ev->eb_event_del();
  }
}

void EventBase::bumpHandlingTime() {
  if (!enableTimeMeasurement_) {
    return;
  }
  VLOG(11) << "EventBase " << this << " " << __PRETTY_FUNCTION__ << " (loop) latest " << latestLoopCnt_ << " next "
           << nextLoopCnt_;
  if (nothingHandledYet()) {
    latestLoopCnt_ = nextLoopCnt_;
    startWork_ = std::chrono::steady_clock::now();
    VLOG(11) << "EventBase " << this << " " << __PRETTY_FUNCTION__ << " (loop) startWork_ "
             << startWork_.time_since_epoch().count();
  }
}

bool EventBase::nothingHandledYet() const {
  VLOG(11) << "latest " << latestLoopCnt_ << " next " << nextLoopCnt_;
  return latestLoopCnt_ != nextLoopCnt_;
}

// ---- loop-time accounting --------------------------------------------------

void EventBase::setLoadAvgMsec(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) {
    LOG(ERROR) << "non-positive arg to setLoadAvgMsec()";
    return;
  }
  maxLatencyLoopTime_.setTimeInterval(ms);
  avgLoopTime_.setTimeInterval(ms);
}

void EventBase::resetLoadAvg(double value) {
  avgLoopTime_.reset(value);
  maxLatencyLoopTime_.reset(value);
}

double EventBase::getAvgLoopTime() const {
  return avgLoopTime_.get();
}

void EventBase::setMaxLatency(std::chrono::microseconds maxLatency, Func maxLatencyCob, bool dampen) {
  maxLatency_ = maxLatency;
  maxLatencyCob_ = std::move(maxLatencyCob);
  dampenMaxLatency_ = dampen;
}

// ---- virtual event base ----------------------------------------------------

VirtualEventBase& EventBase::getVirtualEventBase() {
  while (true) {
    uint8_t flag = virtualEventBaseInitFlag_.load(std::memory_order_acquire);
    if (flag == 0) {
      return *virtualEventBase_;
    }
    if (flag == 1) {
      if (!virtualEventBaseInitFlag_.compare_exchange_strong(flag, 2, std::memory_order_acq_rel)) {
        continue;
      }
      try {
        virtualEventBase_ = std::make_unique<VirtualEventBase>(*this);
      } catch (...) {
        virtualEventBaseInitFlag_.store(1, std::memory_order_release);
        virtualEventBaseInitFlag_.notify_all();
        throw;
      }
      virtualEventBaseInitFlag_.store(0, std::memory_order_release);
      virtualEventBaseInitFlag_.notify_all();
      return *virtualEventBase_;
    }
    virtualEventBaseInitFlag_.wait(2, std::memory_order_acquire);
  }
}

VirtualEventBase* EventBase::tryGetVirtualEventBase() {
  if (virtualEventBaseInitFlag_.load(std::memory_order_acquire) == 0) {
    return virtualEventBase_.get();
  }
  return nullptr;
}

// ---- per-loop data ---------------------------------------------------------

bool EventBase::tryDeregister(detail::EventBaseLocalBase& local) {
  std::unique_lock lock(locals_->ownersMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return false;
  }
  locals_->owners.erase(&local);
  runInEventBaseThread([this, key = local.key_] { locals_->values.erase(key); });
  return true;
}

// ---- introspection ---------------------------------------------------------

size_t EventBase::getNotificationQueueSize() const {
  return queue_->size();
}

uint32_t EventBase::getMaxReadAtOnce() const {
  return queue_->getMaxReadAtOnce();
}

void EventBase::setMaxReadAtOnce(uint32_t maxAtOnce) {
  queue_->setMaxReadAtOnce(maxAtOnce);
}

event_base* EventBase::getLibeventBase() const {
  return evb_ ? evb_->getEventBase() : nullptr;
}

const char* EventBase::getLibeventVersion() {
  return event_get_version();
}

const char* EventBase::getLibeventMethod(event_base* base) {
  return base ? event_base_get_method(base) : "";
}

} // namespace zelko

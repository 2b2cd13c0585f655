#include <zelko/fibers/FiberManager.h>

#include <glog/logging.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/detail/ThreadIsDying.h>
#include <zelko/fibers/detail/ContextSwitch.h>
#include <zelko/fibers/detail/ExceptionRecord.h>
#include <zelko/io/async/HHWheelTimer.h>
#include <zelko/io/async/Request.h>

namespace zelko::fibers {

namespace {

uint64_t hash128to64(uint64_t upper, uint64_t lower) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (lower ^ upper) * kMul;
  a ^= (a >> 47);
  uint64_t b = (upper ^ a) * kMul;
  b ^= (b >> 47);
  return b * kMul;
}

// The thread's alternate signal stack, installed when it had none.
class ScopedAlternateSignalStack {
 public:
  ScopedAlternateSignalStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      size_t size = std::max<size_t>(static_cast<size_t>(::sysconf(_SC_SIGSTKSZ)), 32768);
      buffer_ = std::make_unique<char[]>(size);
      stack_t ss{};
      ss.ss_sp = buffer_.get();
      ss.ss_size = size;
      ss.ss_flags = 0;
      if (sigaltstack(&ss, nullptr) != 0) {
        buffer_.reset();
      }
    }
  }
  ~ScopedAlternateSignalStack() {
    if (buffer_) {
      stack_t ss{};
      ss.ss_flags = SS_DISABLE;
      sigaltstack(&ss, nullptr);
    }
  }

 private:
  std::unique_ptr<char[]> buffer_;
};

} // namespace

// ---- manager ---------------------------------------------------------------

FiberManager::FrozenOptions FiberManager::FrozenOptions::create(const Options& o) {
  uint64_t h = o.stackSize;
  for (uint64_t v : {uint64_t(o.stackSizeMultiplier), uint64_t(o.recordStackEvery), uint64_t(o.maxFibersPoolSize),
                     uint64_t(o.guardPagesPerStack), uint64_t(o.fibersPoolResizePeriodMs)}) {
    h = hash128to64(h, v);
  }
  return FrozenOptions{o, h};
}

FiberManager*& FiberManager::getCurrentFiberManager() {
  static thread_local FiberManager* current = nullptr;
  return current;
}

void FiberManager::maybeRegisterAlternateSignalStack() { static thread_local ScopedAlternateSignalStack stack; }

FiberManager::FiberManager(const std::type_info& localType, std::unique_ptr<LoopController> controller,
                           Options options)
    : loopController_(std::move(controller)),
      stackAllocator_(options.guardPagesPerStack),
      options_(options),
      exceptionCallback_(&FiberManager::defaultExceptionCallback),
      localType_(&localType) {
  options_.stackSize *= options_.stackSizeMultiplier;
  options_.stackSizeMultiplier = 1;
#if defined(__SANITIZE_ADDRESS__)
  options_.stackSize *= 4;  // instrumented frames are several times larger
#endif
  loopController_->setFiberManager(this);
}

FiberManager::~FiberManager() {
  wheelTimeouts_.clear();
  loopController_.reset();
  while (Fiber* f = fibersPool_.popFront()) {
    delete f;
  }
  RemoteTask* task = remoteTaskQueue_.exchange(nullptr);
  while (task) {
    delete std::exchange(task, task->next);
  }
}

void FiberManager::defaultExceptionCallback(std::exception_ptr e, std::string_view context) {
  LOG(ERROR) << "Exception thrown in FiberManager with context '" << context << "': " << exceptionStr(e);
}

bool FiberManager::hasTasks() const {
  return fibersActive_.load(std::memory_order_acquire) > 0 || remoteReadyQueue_.load(std::memory_order_acquire) ||
         remoteTaskQueue_.load(std::memory_order_acquire) || remoteCount_.load(std::memory_order_acquire) > 0;
}

void FiberManager::runPoolResizer() {
  doFibersPoolResizing();
  // Repeats every period on the loop's timers; the request context is
  // cleared so the timer does not carry the caller's.
  RequestContextSaverScopeGuard noContext(std::shared_ptr<RequestContext>{});
  scheduleTimeout(std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.fibersPoolResizePeriodMs),
                  [this] { runPoolResizer(); });
}

Fiber* FiberManager::getFiber() {
  if (options_.fibersPoolResizePeriodMs != 0 && !poolResizerScheduled_) {
    poolResizerScheduled_ = true;
    runPoolResizer();
  }
  Fiber* fiber = fibersPool_.popFront();
  if (fiber == nullptr) {
    fiber = new Fiber(*this);
    ++fibersAllocated_;
  } else {
    --fibersPoolSize_;
  }
  size_t active = fibersActive_.fetch_add(1, std::memory_order_acq_rel) + 1;
  maxFibersActiveLastPeriod_ = std::max(maxFibersActiveLastPeriod_, active);
  ++fiberId_;
  fiber->init(options_.recordStackEvery != 0 && fiberId_ % options_.recordStackEvery == 0);
  return fiber;
}

void FiberManager::doFibersPoolResizing() {
  while (fibersAllocated_ > maxFibersActiveLastPeriod_ && fibersPoolSize_ > options_.maxFibersPoolSize) {
    delete fibersPool_.popFront();
    --fibersPoolSize_;
    --fibersAllocated_;
  }
  maxFibersActiveLastPeriod_ = fibersActive_.load(std::memory_order_acquire);
}

void FiberManager::add(Func f) {
  auto* task = new RemoteTask{std::move(f), nullptr, RequestContext::saveContext(), nullptr};
  // type_info equality compares names when the objects differ, as they may
  // across shared objects.
  if (auto* current = getCurrentFiberManager(); current && current->currentFiber_ &&
                                                 *current->localType_ == *localType_ &&
                                                 !current->currentFiber_->localData_.empty()) {
    task->localData = std::make_unique<Fiber::LocalData>(current->currentFiber_->localData_);
  }
  RemoteTask* head = remoteTaskQueue_.load(std::memory_order_relaxed);
  do {
    task->next = head;
  } while (!remoteTaskQueue_.compare_exchange_weak(head, task, std::memory_order_acq_rel));
  if (head == nullptr) {
    loopController_->scheduleThreadSafe();
  }
}

void FiberManager::addTask(Function<void()> f, TaskOptions options) {
  Fiber* fiber = getFiber();
  fiber->func_ = std::move(f);
  fiber->logRunningTime_ = options.logRunningTime;
  fiber->rcontext_ = RequestContext::saveContext();
  fiber->state_ = Fiber::NOT_STARTED;
  readyFibers_.pushBack(fiber);
  ensureLoopScheduled();
}

void FiberManager::remoteReadyInsert(Fiber* fiber) {
  Fiber* head = remoteReadyQueue_.load(std::memory_order_relaxed);
  do {
    fiber->nextRemoteReady_ = head;
  } while (!remoteReadyQueue_.compare_exchange_weak(head, fiber, std::memory_order_acq_rel));
  if (head == nullptr) {
    loopController_->scheduleThreadSafe();
  }
}

void FiberManager::ensureLoopScheduled() {
  if (!isLoopScheduled_) {
    isLoopScheduled_ = true;
    loopController_->schedule();
  }
}

void FiberManager::takeRemoteWork() {
  // A plain load first: the loop passes here on every round, and most rounds
  // find both queues empty, which needs no exchange on their cache lines.
  if (remoteReadyQueue_.load(std::memory_order_relaxed) == nullptr &&
      remoteTaskQueue_.load(std::memory_order_relaxed) == nullptr) {
    return;
  }
  // Both queues are stacks; reverse them so work runs in arrival order.
  std::vector<Fiber*> ready;
  for (Fiber* f = remoteReadyQueue_.exchange(nullptr, std::memory_order_acq_rel); f; f = f->nextRemoteReady_) {
    ready.push_back(f);
  }
  for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
    readyFibers_.pushBack(*it);
  }
  std::vector<RemoteTask*> tasks;
  for (RemoteTask* t = remoteTaskQueue_.exchange(nullptr, std::memory_order_acq_rel); t; t = t->next) {
    tasks.push_back(t);
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    std::unique_ptr<RemoteTask> task(*it);
    Fiber* fiber = getFiber();
    fiber->func_ = std::move(task->func);
    if (task->localData) {
      fiber->localData_ = *task->localData;
    }
    fiber->rcontext_ = std::move(task->rcontext);
    fiber->state_ = Fiber::NOT_STARTED;
    readyFibers_.pushBack(fiber);
  }
}

// A timed wait's time-out on the loop's wheel; erases itself when it fires.
class FiberManager::WheelTimeout final : public HHWheelTimer::Callback {
 public:
  WheelTimeout(FiberManager& fm, TimeoutId id, Function<void()> f) : fm_(fm), id_(id), func_(std::move(f)) {}
  void timeoutExpired() noexcept override {
    auto self = std::move(fm_.wheelTimeouts_.at(id_));
    fm_.wheelTimeouts_.erase(id_);
    func_();
  }
  void callbackCanceled() noexcept override { timeoutExpired(); }

 private:
  FiberManager& fm_;
  TimeoutId id_;
  Function<void()> func_;
};

FiberManager::TimeoutId FiberManager::scheduleTimeout(std::chrono::steady_clock::time_point deadline,
                                                      Function<void()> f) {
  TimeoutId id = nextTimeoutId_++;
  if (auto* wheel = loopController_->timer()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto timeout = std::make_unique<WheelTimeout>(*this, id, std::move(f));
    wheel->scheduleTimeout(timeout.get(), std::max(left, std::chrono::milliseconds(0)));
    wheelTimeouts_.emplace(id, std::move(timeout));
    return id;
  }
  timeouts_.emplace(std::make_pair(deadline, id), std::move(f));
  timeoutDeadlines_.emplace(id, deadline);
  return id;
}

void FiberManager::cancelTimeout(TimeoutId id) {
  if (wheelTimeouts_.erase(id) > 0) {
    return;  // the callback unschedules itself when destroyed
  }
  auto it = timeoutDeadlines_.find(id);
  if (it != timeoutDeadlines_.end()) {
    timeouts_.erase(std::make_pair(it->second, id));
    timeoutDeadlines_.erase(it);
  }
}

std::optional<std::chrono::steady_clock::time_point> FiberManager::nextTimeout() const {
  if (timeouts_.empty()) {
    return std::nullopt;
  }
  return timeouts_.begin()->first.first;
}

void FiberManager::runExpiredTimeouts() {
  auto now = std::chrono::steady_clock::now();
  while (!timeouts_.empty() && timeouts_.begin()->first.first <= now) {
    auto node = timeouts_.extract(timeouts_.begin());
    timeoutDeadlines_.erase(node.key().second);
    node.mapped()();
  }
}

inline RequestContext* FiberManager::currentRequestContext() const {
  return currentContextSlot_ ? currentContextSlot_->get() : RequestContext::try_get();
}

// Inline in the loop, so that the loop's side of the switch, like the
// fiber's, has no frames to return from after the jump (see ContextSwitch.h).
[[gnu::always_inline]] inline void FiberManager::runReadyFiber(Fiber* fiber) {
  currentFiber_ = fiber;
  activeFiber_ = fiber;
  // Most fibers run under the context that is current already: swap only
  // when the pointers differ. Either way `outer` ends up holding the
  // thread's context from before, moved rather than copied, so the common
  // path touches no reference count.
  std::shared_ptr<RequestContext> outer;
  if (fiber->rcontext_.get() != currentRequestContext()) {
    outer = RequestContext::setContext(std::move(fiber->rcontext_));
  } else {
    outer = std::move(fiber->rcontext_);
  }
  {
    // A fiber's task is a function queued on the manager; each stretch it
    // runs is one callback to the observers, the same id every stretch.
    ExecutionObserverScopeGuard observed(observerList_.empty() ? nullptr : &observerList_, fiber,
                                         ExecutionObserver::CallbackType::QueuedFunction);
    fiber->fiberImpl_.activate();
    while (fiber->state_ == Fiber::AWAITING_IMMEDIATE) {
      auto f = std::move(immediateFunc_);
      immediateFunc_ = nullptr;
      f();
      activeFiber_ = fiber;
      fiber->fiberImpl_.activate();
    }
  }
  // The fiber keeps whatever is current now (it may have set its own);
  // the thread goes back to the context from before.
  if (currentRequestContext() != outer.get()) {
    fiber->rcontext_ = RequestContext::setContext(std::move(outer));
  } else {
    fiber->rcontext_ = std::move(outer);
  }
  activeFiber_ = nullptr;
  currentFiber_ = nullptr;
  switch (fiber->state_) {
    case Fiber::AWAITING: {
      auto f = std::move(awaitFunc_);
      awaitFunc_ = nullptr;
      f(*fiber);  // may resume the fiber at once
      break;
    }
    case Fiber::READY_TO_RUN:  // yielded
      readyFibers_.pushBack(fiber);
      break;
    case Fiber::INVALID:
      fiberFinished(fiber);
      break;
    default:
      LOG(FATAL) << "Check failed: fiber left in state " << int(fiber->state_);
  }
}

void FiberManager::fiberFinished(Fiber* fiber) {
  if (fiber->finallyFunc_) {
    auto f = std::move(fiber->finallyFunc_);
    fiber->finallyFunc_ = nullptr;
    f();
  }
  fiber->func_ = nullptr;
  fiber->resultFunc_ = nullptr;
  fiber->logRunningTime_ = false;
  fiber->localData_.reset();
  fiber->rcontext_.reset();
  fibersActive_.fetch_sub(1, std::memory_order_acq_rel);
  fibersPool_.pushFront(fiber);
  ++fibersPoolSize_;
}

void FiberManager::loopUntilNoReady() {
  maybeRegisterAlternateSignalStack();
  auto& current = getCurrentFiberManager();
  FiberManager* previous = std::exchange(current, this);
  numUncaughtExceptions_ = std::uncaught_exceptions();
  currentException_ = std::current_exception();
  isLoopScheduled_ = false;
  // Made here if the thread has none yet, so that every switch can read the
  // current context through the pointer; never while the thread is exiting.
  RequestContext::StaticContext* sc = RequestContext::tryGetStaticContext();
  if (sc == nullptr && !zelko::detail::thread_is_dying()) {
    sc = &RequestContext::getStaticContext();
  }
  currentContextSlot_ = sc ? &sc->requestContext : nullptr;
  exceptionRecord_ = detail::threadExceptionRecord();
  while (true) {
    runExpiredTimeouts();
    takeRemoteWork();
    if (readyFibers_.empty()) {
      break;
    }
    while (Fiber* fiber = readyFibers_.popFront()) {
      runReadyFiber(fiber);
    }
  }
  currentException_ = nullptr;
  currentContextSlot_ = nullptr;
  exceptionRecord_ = nullptr;
  current = previous;
}

// ---- simple loop controller -------------------------------------------------

void SimpleLoopController::runLoop() { manager_->loopUntilNoReady(); }

void SimpleLoopController::scheduleThreadSafe() {
  {
    std::lock_guard g(mutex_);
    remoteScheduled_ = true;
  }
  wake_.notify_one();
}

void SimpleLoopController::loop() {
  loopThread_.store(std::this_thread::get_id(), std::memory_order_release);
  while (true) {
    scheduled_ = false;
    manager_->loopUntilNoReady();
    if (!manager_->hasTasks()) {
      break;
    }
    if (scheduled_) {
      continue;
    }
    std::unique_lock lock(mutex_);
    auto pred = [&] { return remoteScheduled_; };
    if (auto next = manager_->nextTimeout()) {
      wake_.wait_until(lock, *next, pred);
    } else {
      wake_.wait(lock, pred);
    }
    remoteScheduled_ = false;
  }
  loopThread_.store(std::thread::id(), std::memory_order_release);
}

} // namespace zelko::fibers

// Runs tasks on fibers of one thread. A loop controller decides when the
// manager's loop runs; SimpleLoopController runs it on the calling thread.
// Fibers park on batons and futures and resume in order; add() is safe from
// any thread.
//   zelko::fibers::FiberManager fm(std::make_unique<zelko::fibers::SimpleLoopController>());
//   auto& loop = static_cast<zelko::fibers::SimpleLoopController&>(fm.loopController());
//   fm.addTask([] { zelko::fibers::Baton b; ...; b.wait(); });
//   loop.loop();   // returns once no task is left
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <typeinfo>

#include <zelko/Executor.h>
#include <zelko/Function.h>
#include <zelko/Try.h>
#include <zelko/fibers/Fiber.h>
#include <zelko/fibers/GuardPageAllocator.h>
#include <zelko/io/async/ExecutionObserver.h>

namespace zelko {
template <class Duration>
class HHWheelTimerBase;
using HHWheelTimer = HHWheelTimerBase<std::chrono::milliseconds>;
} // namespace zelko

namespace zelko::fibers {

namespace detail {
struct ExceptionRecord;
} // namespace detail

// The loop that drives a manager.
class LoopController {
 public:
  virtual ~LoopController() = default;
  virtual void setFiberManager(FiberManager* manager) = 0;
  // Run the manager's loop soon; loop thread only.
  virtual void schedule() = 0;
  // Run the manager's loop now.
  virtual void runLoop() = 0;
  // As schedule, from any thread.
  virtual void scheduleThreadSafe() = 0;
  virtual bool isInLoopThread() = 0;
  // The loop's millisecond wheel, or null: timed fiber waits and the pool
  // trim then use the manager's own timer list.
  virtual HHWheelTimer* timer() { return nullptr; }
};

class FiberManager : public Executor {
 public:
  struct Options {
    size_t stackSize = 16 * 1024;
    size_t stackSizeMultiplier = 1;
    size_t recordStackEvery = 0;          // 0: never
    size_t maxFibersPoolSize = 1000;
    size_t guardPagesPerStack = 1;        // 0: unguarded heap stacks
    uint32_t fibersPoolResizePeriodMs = 0;  // 0: no trim
  };

  // The options and a hash of them, for telling managers apart.
  struct FrozenOptions {
    static FrozenOptions create(const Options& options);
    Options options;
    uint64_t token;
  };

  // Names the type of the fibers' local data: tasks added from a fiber of
  // another manager carry its local data only when both name one type.
  template <class T>
  struct LocalType {};

  explicit FiberManager(std::unique_ptr<LoopController> controller) : FiberManager(std::move(controller), Options()) {}
  FiberManager(std::unique_ptr<LoopController> controller, Options options)
      : FiberManager(LocalType<void>(), std::move(controller), options) {}
  template <class T>
  FiberManager(LocalType<T>, std::unique_ptr<LoopController> controller, Options options)
      : FiberManager(typeid(T), std::move(controller), options) {}
  // Deletes the controller, then the pooled fibers.
  ~FiberManager() override;

  // Queues a task on a fiber; from any thread.
  void add(Func f) override;
  struct TaskOptions {
    bool logRunningTime = false;  // keep the task's thread-CPU running time
  };
  // Queues a task on a fiber; loop thread only.
  void addTask(Function<void()> f) { addTask(std::move(f), TaskOptions()); }
  void addTask(Function<void()> f, TaskOptions options);
  // The fiber on whose behalf the loop runs now, or null.
  Fiber* currentFiber() const noexcept { return currentFiber_; }

  // Runs ready fibers and queued tasks until none is ready. Loop controllers call it.
  void loopUntilNoReady();

  // The manager running fibers on this thread, or null.
  static FiberManager*& getCurrentFiberManager();
  static FiberManager* getFiberManagerUnsafe() { return getCurrentFiberManager(); }
  bool hasActiveFiber() const noexcept { return activeFiber_ != nullptr; }

  // Runs func on the main context when called on a fiber (result or
  // exception carried back), else directly.
  template <class F>
  auto runInMainContext(F&& func);

  // Parks the running fiber behind the other ready fibers; no-op off a fiber.
  inline void yield();

  LoopController& loopController() { return *loopController_; }
  const LoopController& loopController() const { return *loopController_; }
  bool hasTasks() const;
  bool isRemoteScheduled() const { return remoteCount_.load(std::memory_order_acquire) > 0; }
  size_t fibersAllocated() const noexcept { return fibersAllocated_; }
  size_t fibersPoolSize() const noexcept { return fibersPoolSize_; }
  size_t stackHighWatermark() const noexcept { return stackHighWatermark_.load(std::memory_order_relaxed); }

  using ExceptionCallback = Function<void(std::exception_ptr, std::string_view)>;
  void setExceptionCallback(ExceptionCallback cb) { exceptionCallback_ = std::move(cb); }
  static void defaultExceptionCallback(std::exception_ptr e, std::string_view context);

  // Trims the pool down to its limit, never below the most fibers active
  // since the last trim.
  void doFibersPoolResizing();

  // Timers of the loop thread, used by timed waits on fibers.
  using TimeoutId = uint64_t;
  TimeoutId scheduleTimeout(std::chrono::steady_clock::time_point deadline, Function<void()> f);
  void cancelTimeout(TimeoutId id);
  // The earliest pending deadline, if any.
  std::optional<std::chrono::steady_clock::time_point> nextTimeout() const;

  // Gives this thread an alternate signal stack (kept until thread exit) so
  // the overflow handler can run when a fiber's stack is exhausted.
  static void maybeRegisterAlternateSignalStack();

  const Options& options() const noexcept { return options_; }

  // Execution observers, told when each fiber starts and stops a stretch of
  // running (id: the fiber's address). Loop thread only; an observer
  // unlinks itself when destroyed.
  void addObserver(ExecutionObserver* observer) { observerList_.push_back(*observer); }
  // Removing an observer that is not added does nothing.
  void removeObserver(ExecutionObserver* observer) {
    if (observer->is_linked()) {
      observerList_.erase(observerList_.iterator_to(*observer));
    }
  }
  ExecutionObserver::List& getObserverList() { return observerList_; }

  // Fibers park through `runner` when set (null: directly). Not owned.
  void setPreemptRunner(InlineFunctionRunner* runner) { preemptRunner_ = runner; }

  // Calls f with every fiber the manager created and has not deleted,
  // pooled, running or parked, oldest first. Loop thread only.
  template <class F>
  void forEachFiber(F&& f) const {
    for (Fiber* fiber = allFibers_.head; fiber != nullptr; fiber = fiber->globalNext_) {
      f(*fiber);
    }
  }

 private:
  friend class Fiber;
  friend class Baton;

  FiberManager(const std::type_info& localType, std::unique_ptr<LoopController> controller, Options options);

  Fiber* getFiber();
  // True when, as far as two loads of the thread's exception record tell,
  // no exception is being handled or thrown beyond what was when the loop
  // was entered; false sends the caller to the exact (slower) check.
  inline bool exceptionStateAsOnEntry() const noexcept;
  void remoteReadyInsert(Fiber* fiber);
  void runReadyFiber(Fiber* fiber);
  void fiberFinished(Fiber* fiber);
  void ensureLoopScheduled();
  void runExpiredTimeouts();
  void runPoolResizer();
  void takeRemoteWork();

  struct RemoteTask {
    Function<void()> func;
    std::unique_ptr<Fiber::LocalData> localData;
    std::shared_ptr<RequestContext> rcontext;
    RemoteTask* next{nullptr};
  };

  // The ready list: a FIFO through the fibers' list link. Fibers only enter
  // at the back and leave at the front, so one link per fiber is enough and
  // neither end needs a branch to append.
  struct FiberQueue {
    Fiber* head{nullptr};
    Fiber** tail{&head};  // the link the next fiber is stored into
    FiberQueue() = default;
    FiberQueue(const FiberQueue&) = delete;
    FiberQueue& operator=(const FiberQueue&) = delete;
    bool empty() const noexcept { return head == nullptr; }
    void pushBack(Fiber* f) noexcept {
      f->listNext_ = nullptr;
      *tail = f;
      tail = &f->listNext_;
    }
    Fiber* popFront() noexcept {
      Fiber* f = head;
      if (f != nullptr) {
        head = f->listNext_;
        if (head == nullptr) {
          tail = &head;
        }
        f->listNext_ = nullptr;
      }
      return f;
    }
  };
  // The pool: a stack through the same link (a fiber is never both ready
  // and pooled); the most recently used fiber, its stack still warm in the
  // cache, goes out first.
  struct FiberStack {
    Fiber* head{nullptr};
    bool empty() const noexcept { return head == nullptr; }
    void pushFront(Fiber* f) noexcept {
      f->listNext_ = head;
      head = f;
    }
    Fiber* popFront() noexcept {
      Fiber* f = head;
      if (f != nullptr) {
        head = f->listNext_;
        f->listNext_ = nullptr;
      }
      return f;
    }
  };
  // Every fiber of the manager, doubly linked: a fiber leaves it from
  // anywhere when it is deleted.
  struct AllFibersList {
    Fiber* head{nullptr};
    Fiber* tail{nullptr};
    void pushBack(Fiber* f) noexcept {
      f->globalNext_ = nullptr;
      f->globalPrev_ = tail;
      (tail ? tail->globalNext_ : head) = f;
      tail = f;
    }
    void remove(Fiber* f) noexcept {
      (f->globalPrev_ ? f->globalPrev_->globalNext_ : head) = f->globalNext_;
      (f->globalNext_ ? f->globalNext_->globalPrev_ : tail) = f->globalPrev_;
      f->globalPrev_ = f->globalNext_ = nullptr;
    }
  };

  Fiber* activeFiber_{nullptr};
  Fiber* currentFiber_{nullptr};
  FiberQueue readyFibers_;
  FiberStack fibersPool_;
  AllFibersList allFibers_;
  size_t fibersAllocated_{0};
  size_t fibersPoolSize_{0};
  std::atomic<size_t> fibersActive_{0};
  size_t fiberId_{0};
  size_t maxFibersActiveLastPeriod_{0};
  std::unique_ptr<LoopController> loopController_;
  bool isLoopScheduled_{false};
  GuardPageAllocator stackAllocator_;
  Options options_;
  std::atomic<size_t> stackHighWatermark_{0};
  Function<void(Fiber&)> awaitFunc_;
  Function<void()> immediateFunc_;
  InlineFunctionRunner* preemptRunner_{nullptr};
  ExecutionObserver::List observerList_;
  ExceptionCallback exceptionCallback_;
  std::atomic<Fiber*> remoteReadyQueue_{nullptr};
  std::atomic<RemoteTask*> remoteTaskQueue_{nullptr};
  std::atomic<int64_t> remoteCount_{0};
  int numUncaughtExceptions_{0};
  std::exception_ptr currentException_;
  // Looked up once per loop entry and read on every switch; both belong to
  // the loop's thread and outlive the loop. The context slot is null while
  // the thread is exiting (the request context state may be gone then).
  const std::shared_ptr<RequestContext>* currentContextSlot_{nullptr};
  const detail::ExceptionRecord* exceptionRecord_{nullptr};
  // The thread's current request context (FiberManager.cpp only).
  inline RequestContext* currentRequestContext() const;
  bool poolResizerScheduled_{false};
  const std::type_info* localType_;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimeoutId>, Function<void()>> timeouts_;
  std::map<TimeoutId, std::chrono::steady_clock::time_point> timeoutDeadlines_;
  class WheelTimeout;
  std::map<TimeoutId, std::unique_ptr<WheelTimeout>> wheelTimeouts_;  // on the controller's wheel
  TimeoutId nextTimeoutId_{1};
};

// Drives a manager on the thread that calls loop(): runs until no task is
// left, sleeping while fibers wait for other threads or for timers.
class SimpleLoopController : public LoopController {
 public:
  void setFiberManager(FiberManager* manager) override { manager_ = manager; }
  void schedule() override { scheduled_ = true; }
  void runLoop() override;
  void scheduleThreadSafe() override;
  bool isInLoopThread() override { return loopThread_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Runs until the manager has no tasks left.
  void loop();

 private:
  FiberManager* manager_{nullptr};
  std::atomic<std::thread::id> loopThread_{};
  bool scheduled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool remoteScheduled_{false};  // guarded by mutex_
};

template <class F>
auto FiberManager::runInMainContext(F&& func) {
  using R = std::invoke_result_t<F&>;
  if (activeFiber_ == nullptr) {
    return func();
  }
  Try<lift_unit_t<R>> result;
  immediateFunc_ = [&] { result = makeTryWith(func); };
  activeFiber_->preempt(Fiber::AWAITING_IMMEDIATE);
  if constexpr (std::is_void_v<R>) {
    result.throwUnlessValue();
  } else {
    return std::move(result).value();
  }
}

} // namespace zelko::fibers

// The parking step, inline so that a fiber switches out from its caller's frame.
#include <zelko/fibers/detail/ContextSwitch.h>

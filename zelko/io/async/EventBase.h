// The single-threaded event loop on which sockets, timeouts, pipes and TLS
// connections run. One thread at a time drives it; other threads hand it
// work through its cross-thread queue, keep it alive with keep-alive tokens
// and stop it with terminateLoopSoon().
//   zelko::EventBase evb;
//   std::thread t([&] { evb.loopForever(); });
//   evb.runInEventBaseThread([] { /* runs on t, in order */ });
//   evb.terminateLoopSoon(); t.join();
// Loop callbacks, timeouts and handlers are used on the loop thread only;
// the cross-thread services say so at their declaration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive/list.hpp>

#include <zelko/Executor.h>
#include <zelko/Function.h>
#include <zelko/executors/DrivableExecutor.h>
#include <zelko/executors/GetThreadIdCollector.h>
#include <zelko/executors/IOExecutor.h>
#include <zelko/executors/ScheduledExecutor.h>
#include <zelko/executors/SequencedExecutor.h>
#include <zelko/executors/WorkerProvider.h>
#include <zelko/io/async/EventBaseBackendBase.h>
#include <zelko/io/async/ExecutionObserver.h>
#include <zelko/io/async/TimeoutManager.h>
#include <zelko/synchronization/SharedMutex.h>

struct event_base;

namespace zelko {

class RequestContext;
class VirtualEventBase;
class EventHandler;
template <class Duration>
class HHWheelTimerBase;
using HHWheelTimer = HHWheelTimerBase<std::chrono::milliseconds>;
template <typename Task, typename Consumer>
class EventBaseAtomicNotificationQueue;
enum class AtomicNotificationQueueTaskStatus : uint8_t;
namespace detail {
class EventBaseLocalBase;
struct EventBaseLocalsState;
} // namespace detail

// Told about the loop's busy and idle time every getSampleInterval() passes.
class EventBaseObserver {
 public:
  virtual ~EventBaseObserver() = default;
  virtual uint32_t getSampleInterval() const = 0;
  virtual void onLoopSample(int64_t busyTimeUs, int64_t idleTimeUs) = 0;
};

class EventBase : public TimeoutManager,
                  public DrivableExecutor,
                  public IOExecutor,
                  public SequencedExecutor,
                  public ScheduledExecutor,
                  public GetThreadIdCollector {
 public:
  using Func = Function<void()>;

  // One-shot callback run later on the loop thread (see runInLoop()). It
  // unlinks itself when destroyed; runLoopCallback() must not throw.
  class LoopCallback
      : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    virtual ~LoopCallback();
    virtual void runLoopCallback() noexcept = 0;
    void cancelLoopCallback();
    bool isLoopCallbackScheduled() const { return is_linked(); }

   private:
    friend class EventBase;
    std::shared_ptr<RequestContext> context_;
  };

  class FunctionLoopCallback : public LoopCallback {
   public:
    explicit FunctionLoopCallback(Func&& function) : function_(std::move(function)) {}
    void runLoopCallback() noexcept override {
      function_();
      delete this;
    }

   private:
    Func function_;
  };

  // Told when the loop is destroyed; may be scheduled and cancelled from any
  // thread. A scheduled callback must be cancelled before it is destroyed.
  class OnDestructionCallback {
   public:
    OnDestructionCallback() = default;
    OnDestructionCallback(const OnDestructionCallback&) = delete;
    OnDestructionCallback& operator=(const OnDestructionCallback&) = delete;
    virtual ~OnDestructionCallback();

    // True when it was scheduled (and is no longer). Any thread.
    bool cancel();

    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> hook_;

   protected:
    virtual void onEventBaseDestruction() noexcept = 0;

   private:
    friend class EventBase;
    friend class VirtualEventBase;
    void schedule(FunctionRef<void(OnDestructionCallback&)> linker,
                  Function<void(OnDestructionCallback&)> eraser);
    virtual void runCallback() noexcept;

    Function<void(OnDestructionCallback&)> eraser_;
    bool scheduled_{false};
    mutable SharedMutex scheduledMutex_;
  };

  class FunctionOnDestructionCallback : public OnDestructionCallback {
   public:
    explicit FunctionOnDestructionCallback(Func&& function) : function_(std::move(function)) {}
    void onEventBaseDestruction() noexcept override { function_(); }

   private:
    void runCallback() noexcept override {
      OnDestructionCallback::runCallback();
      delete this;
    }
    Func function_;
  };

  using OnDestructionCallbackList = boost::intrusive::list<
      OnDestructionCallback,
      boost::intrusive::member_hook<OnDestructionCallback, decltype(OnDestructionCallback::hook_),
                                    &OnDestructionCallback::hook_>,
      boost::intrusive::constant_time_size<true>>;
  using LoopCallbackList = boost::intrusive::list<LoopCallback, boost::intrusive::constant_time_size<false>>;

  struct Options {
    bool disableTimeMeasurement{false};
    std::function<std::unique_ptr<EventBaseBackendBase>()> makeBackend;
    std::chrono::milliseconds timerTick{10};
    std::chrono::milliseconds callbackTimeSlice{0};

    Options& setTimerTickInterval(std::chrono::milliseconds tick) {
      timerTick = tick;
      return *this;
    }
    Options& setSkipTimeMeasurement(bool skip) {
      disableTimeMeasurement = skip;
      return *this;
    }
    Options& setBackendFactory(std::function<std::unique_ptr<EventBaseBackendBase>()> factory) {
      makeBackend = std::move(factory);
      return *this;
    }
    Options& setCallbackTimeSlice(std::chrono::milliseconds slice) {
      callbackTimeSlice = slice;
      return *this;
    }
  };

  struct LoopOptions {
    bool ignoreKeepAlive{false};
    bool allowSuspension{false};
  };
  struct LoopPollOptions {
    bool dontBlock{false};
  };
  enum class LoopStatus : uint8_t { kDone = 0, kError = 1, kSuspended = 2 };

  // Exponentially smoothed busy time per pass, folded in batches of up to
  // 10 ms of loop time.
  class SmoothLoopTime {
   public:
    explicit SmoothLoopTime(std::chrono::microseconds timeInterval);
    void setTimeInterval(std::chrono::microseconds timeInterval);
    void reset(double value = 0.0);
    void addSample(std::chrono::microseconds total, std::chrono::microseconds busy);
    double get() const;
    void dampen(double factor) { value_ *= factor; }
    double getCoefficient() const { return expCoeff_; }

   private:
    double expCoeff_;
    double value_{0};
    std::chrono::microseconds buffer_time_{0};
    std::chrono::microseconds busy_buffer_{0};
    uint64_t buffer_cnt_{0};
  };

  // The queue's consumer: runs one queued function, within the pass's time slice.
  class FuncRunner {
   public:
    explicit FuncRunner(EventBase& eventBase);
    AtomicNotificationQueueTaskStatus operator()(Func&& func) noexcept;

   private:
    EventBase& eventBase_;
    uint64_t deadlineNs_{0};
    uint64_t passNumber_;
  };

  // Reports the loop thread's id; the thread does not leave its loop while
  // a returned keep-alive is held.
  class ThreadIdCollector : public WorkerProvider {
   public:
    explicit ThreadIdCollector(EventBase& evb) : evb_(evb) {}
    CollectedThreadIds collectThreadIds() override;
    // Loop clean-up: waits until no keep-alive is held.
    void awaitOutstandingKeepAlives();

   private:
    friend class EventBase;
    class Guard;
    EventBase& evb_;
    std::atomic<int64_t> guardCount_{0};
    std::atomic<uint64_t> waiters_{0};
  };

  using KeepAliveHook = void (*)(EventBase*);

  // Throws std::runtime_error when no poller can be created.
  explicit EventBase(Options options);
  EventBase() : EventBase(Options()) {}
  explicit EventBase(std::chrono::milliseconds tickInterval)
      : EventBase(Options().setTimerTickInterval(tickInterval)) {}
  explicit EventBase(bool enableTimeMeasurement)
      : EventBase(Options().setSkipTimeMeasurement(!enableTimeMeasurement)) {}
  // Adopts a libevent base; a null one throws std::invalid_argument.
  EventBase(event_base* evb, bool enableTimeMeasurement = true);
  EventBase(const EventBase&) = delete;
  EventBase& operator=(const EventBase&) = delete;
  // Runs the loop until every keep-alive is released, then the destruction
  // callbacks and whatever is still queued.
  ~EventBase() override;

  // ---- driving the loop (from the thread that is to drive it) ----
  // Runs until nothing keeps it going; true when it ended without error.
  bool loop();
  bool loopOnce(int flags = 0);
  // Ends once only internal events remain, whatever keep-alives exist.
  bool loopIgnoreKeepAlive();
  // Runs until terminateLoopSoon(); throws std::system_error on a back-end error.
  void loopForever();
  LoopStatus loopWithSuspension();
  void loopPollSetup();
  bool loopPoll();
  bool loopPoll(LoopPollOptions options);
  void loopPollCleanup();
  bool isSuccess(LoopStatus status);

  // Any thread: the loop finishes its pass and returns.
  void terminateLoopSoon();

  // ---- thread identity ----
  bool isRunning() const { return loopThread_.load(std::memory_order_relaxed) != -1; }
  bool inRunningEventBaseThread() const;
  bool isInEventBaseThread() const;
  void checkIsInEventBaseThread() const;
  void setStrictLoopThread();
  void waitUntilRunning();
  uint64_t getLoopThreadId() const { return loopThreadHandle_.load(std::memory_order_relaxed); }
  void setName(const std::string& name);
  const std::string& getName() const { return name_; }

  // ---- cross-thread work (any thread) ----
  // Empty functions are refused with a log line.
  void runInEventBaseThread(Func fn) noexcept;
  void runInEventBaseThreadAlwaysEnqueue(Func fn) noexcept;
  void runInEventBaseThreadAlwaysEnqueue(std::shared_ptr<RequestContext> rctx, Func fn) noexcept;
  // Refused (logged, not run) from the loop thread, where it would deadlock.
  void runInEventBaseThreadAndWait(Func fn) noexcept;
  void runImmediatelyOrRunInEventBaseThread(Func fn) noexcept;
  void runImmediatelyOrRunInEventBaseThreadAndWait(Func fn) noexcept;

  // ---- loop callbacks (loop thread) ----
  void runInLoop(LoopCallback* callback, bool thisIteration = false, std::shared_ptr<RequestContext> rctx = nullptr);
  void runInLoop(Func c, bool thisIteration = false);
  void runBeforeLoop(LoopCallback* callback);
  void runAfterLoop(LoopCallback* callback);
  bool runLoopCallbacks();
  size_t getNumLoopCallbacks() const;

  // ---- destruction callbacks (any thread) ----
  void runOnDestruction(OnDestructionCallback& callback);
  void runOnDestruction(Func f);
  void runOnDestructionStart(OnDestructionCallback& callback);
  void runOnDestructionStart(Func f);

  // ---- executor interfaces ----
  void add(Func fn) override { runInEventBaseThread(std::move(fn)); }
  void drive() override;
  void scheduleAt(Func&& fn, TimePoint const& timeout) override;
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  EventBase* getEventBase() override { return this; }
  WorkerProvider* getThreadIdCollector() override;
  int64_t loopKeepAliveCount() const { return loopKeepAliveCount_.load(std::memory_order_acquire); }
  static void setKeepAliveAcquireTraceCallback(KeepAliveHook hook);
  static void setKeepAliveReleaseTraceCallback(KeepAliveHook hook);

  // ---- timeout manager (loop thread) ----
  void attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) override;
  void detachTimeoutManager(AsyncTimeout* obj) override;
  bool scheduleTimeout(AsyncTimeout* obj, TimeoutManager::timeout_type timeout) override;
  void cancelTimeout(AsyncTimeout* obj) override;
  void bumpHandlingTime() override;
  bool isInTimeoutManagerThread() override { return isInEventBaseThread(); }

  // The loop's wheel timer, created on first use (loop thread).
  HHWheelTimer& timer();

  // ---- loop-time accounting ----
  void setLoadAvgMsec(std::chrono::milliseconds ms);
  void resetLoadAvg(double value = 0.0);
  double getAvgLoopTime() const;
  void setMaxLatency(std::chrono::microseconds maxLatency, Func maxLatencyCob, bool dampen = true);
  void setObserver(const std::shared_ptr<EventBaseObserver>& observer) { observer_ = observer; }
  const std::shared_ptr<EventBaseObserver>& getObserver() const { return observer_; }
  bool nothingHandledYet() const;

  // Loop thread; observers are notified around every handler, callback and
  // queued function.
  void addExecutionObserver(ExecutionObserver* observer) { executionObserverList_.push_back(*observer); }
  void removeExecutionObserver(ExecutionObserver* observer) {
    executionObserverList_.erase(executionObserverList_.iterator_to(*observer));
  }
  ExecutionObserver::List& getExecutionObserverList() { return executionObserverList_; }

  // ---- virtual event base (any thread) ----
  VirtualEventBase& getVirtualEventBase();
  VirtualEventBase* tryGetVirtualEventBase();

  // ---- per-loop data ----
  bool tryDeregister(detail::EventBaseLocalBase& local);

  // ---- introspection ----
  size_t getNotificationQueueSize() const;
  uint32_t getMaxReadAtOnce() const;
  void setMaxReadAtOnce(uint32_t maxAtOnce);
  event_base* getLibeventBase() const;
  static const char* getLibeventVersion();
  static const char* getLibeventMethod(event_base* base);
  const char* getLibeventMethod() const { return getLibeventMethod(getLibeventBase()); }
  EventBaseBackendBase* getBackend() { return evb_.get(); }
  static std::unique_ptr<EventBaseBackendBase> getDefaultBackend();
  static std::unique_ptr<EventBaseBackendBase> getTestBackend(int napiId);

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  friend class detail::EventBaseLocalBase;
  friend class EventHandler;
  friend class VirtualEventBase;
  using Queue = EventBaseAtomicNotificationQueue<Func, FuncRunner>;

  void initNotificationQueue();
  void applyLoopKeepAlive();
  bool loopBody(int flags, LoopOptions options);
  LoopStatus loopMain(int flags, LoopOptions options);
  void loopMainSetup();
  void loopMainCleanup();
  bool swapAndRunLoopCallbackList(LoopCallbackList& source, LoopCallbackList& current, bool enforceTimeSlice);
  void runOnDestructionList(OnDestructionCallbackList& list, SharedMutex& mutex);
  void scheduleOnDestruction(OnDestructionCallback& callback, OnDestructionCallbackList& list, SharedMutex& mutex);
  void queuePut(std::shared_ptr<RequestContext> rctx, Func fn);
  static uint64_t coarseNowNs();

  std::chrono::milliseconds intervalDuration_;
  bool enableTimeMeasurement_;
  std::chrono::milliseconds callbackTimeSlice_;
  bool strictLoopThread_{false};
  std::chrono::steady_clock::time_point startWork_;
  std::chrono::steady_clock::time_point idleStart_;
  std::chrono::steady_clock::time_point loopTimeStamp_;
  bool loopInProgress_{false};
  std::atomic<int32_t> loopThread_{-1};
  std::atomic<uint64_t> loopThreadHandle_{0};
  std::unique_ptr<HHWheelTimer, void (*)(HHWheelTimer*)> wheelTimer_;

  LoopCallbackList loopCallbacks_;
  LoopCallbackList runBeforeLoopCallbacks_;
  LoopCallbackList runAfterLoopCallbacks_;
  LoopCallbackList* runOnceCallbacks_{nullptr};

  OnDestructionCallbackList onDestructionCallbacks_;
  SharedMutex onDestructionCallbacksMutex_;
  OnDestructionCallbackList preDestructionCallbacks_;
  SharedMutex preDestructionCallbacksMutex_;

  std::atomic<bool> stop_{false};
  std::unique_ptr<Queue> queue_;
  std::atomic<int64_t> loopKeepAliveCount_{0};
  bool loopKeepAliveActive_{false};

  std::chrono::microseconds maxLatency_{0};
  SmoothLoopTime avgLoopTime_;
  SmoothLoopTime maxLatencyLoopTime_;
  bool dampenMaxLatency_{true};
  Func maxLatencyCob_;
  uint64_t nextLoopCnt_;
  uint64_t latestLoopCnt_;

  std::shared_ptr<EventBaseObserver> observer_;
  uint32_t observerSampleCount_{0};
  ExecutionObserver::List executionObserverList_;
  std::string name_;

  std::unique_ptr<detail::EventBaseLocalsState> locals_;
  std::atomic<uint8_t> virtualEventBaseInitFlag_{1};
  std::unique_ptr<VirtualEventBase> virtualEventBase_;
  std::unique_ptr<EventBaseBackendBase> evb_;
  std::unique_ptr<ThreadIdCollector> threadIdCollector_;
};

} // namespace zelko

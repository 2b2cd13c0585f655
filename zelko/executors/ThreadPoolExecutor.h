// Base of the executors that run tasks on worker threads of their own. The
// pool asks its thread factory for workers, keeps their number between a
// minimum and a maximum (growing on demand, shrinking when workers stay
// idle), runs every task under the request context it was queued with,
// honours expiry, reports tasks to task observers and workers to thread
// observers, and stops or joins all workers on request. Subclasses supply
// the queue and the worker loop (CPUThreadPoolExecutor, the IO pool).
//   pool.subscribeToTaskStats([](const auto& info) { record(info.runTime); });
//   pool.join();   // runs everything queued, then ends the workers
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <zelko/Executor.h>
#include <zelko/Function.h>
#include <zelko/Synchronized.h>
#include <zelko/executors/DefaultKeepAliveExecutor.h>
#include <zelko/executors/GetThreadIdCollector.h>
#include <zelko/executors/QueueObserver.h>
#include <zelko/executors/ThreadFactory.h>
#include <zelko/executors/ThreadPoolListHook.h>
#include <zelko/executors/task_queue/BlockingQueue.h>
#include <zelko/synchronization/Baton.h>
#include <zelko/synchronization/LifoSem.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

class RequestContext;

class ThreadPoolExecutor : public DefaultKeepAliveExecutor {
 public:
  ~ThreadPoolExecutor() override;

  void add(Func func) override = 0;
  // Throws std::runtime_error unless the subclass supports expiry.
  virtual void add(Func func, std::chrono::milliseconds expiration, Func expireCallback);

  size_t numThreads() const { return maxThreads_.load(std::memory_order_relaxed); }
  size_t numActiveThreads() const { return activeThreads_.load(std::memory_order_relaxed); }
  // Sets the maximum; blocks until surplus workers have been joined.
  void setNumThreads(size_t numThreads);

  // Both first wait for every keep-alive on the pool to be released. stop()
  // leaves queued tasks unrun; join() runs every task queued before it.
  virtual void stop();
  virtual void join();

  struct PoolStats {
    int64_t threadCount = 0;
    int64_t idleThreadCount = 0;
    int64_t activeThreadCount = 0;
    int64_t pendingTaskCount = 0;
    int64_t totalTaskCount = 0;
    int64_t processedTaskCount = 0;
    std::chrono::nanoseconds maxIdleTime{0};
  };
  PoolStats getPoolStats() const;
  size_t getPendingTaskCount() const;
  // The thread factory's name prefix.
  const std::string& getName() const;

  struct TaskInfo {
    int8_t priority = 0;
    int64_t requestId = 0;
    std::chrono::steady_clock::time_point enqueueTime;
    uint64_t taskId = 0;
  };
  struct DequeuedTaskInfo : TaskInfo {
    std::chrono::nanoseconds waitTime{0};
  };
  struct ProcessedTaskInfo : DequeuedTaskInfo {
    bool expired = false;
    std::chrono::nanoseconds runTime{0};
  };

  // Observers of every task; called on the queuing thread and the worker.
  class TaskObserver {
   public:
    virtual ~TaskObserver() = default;
    virtual void taskEnqueued(const TaskInfo&) noexcept {}
    virtual void taskDequeued(const DequeuedTaskInfo&) noexcept {}
    virtual void taskProcessed(const ProcessedTaskInfo&) noexcept = 0;

   private:
    friend class ThreadPoolExecutor;
    TaskObserver* next_ = nullptr;
  };

  // Adds an observer that calls `cb` after every task; there is no removal.
  void subscribeToTaskStats(std::function<void(const ProcessedTaskInfo&)> cb);
  void addTaskObserver(std::unique_ptr<TaskObserver> observer);

  // All an observer learns of a worker.
  class ThreadHandle {
   public:
    virtual ~ThreadHandle() = default;
  };

  // Observers of workers. Called under the pool's lock: they must not call
  // operations of the same pool that take it.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void threadStarted(ThreadHandle*) noexcept {}
    virtual void threadStopped(ThreadHandle*) noexcept {}
    virtual void threadPreviouslyStarted(ThreadHandle* h) noexcept { threadStarted(h); }
    virtual void threadNotYetStopped(ThreadHandle* h) noexcept { threadStopped(h); }
  };

  // Also grows the pool to its maximum.
  virtual void addObserver(std::shared_ptr<Observer> observer);
  virtual void removeObserver(std::shared_ptr<Observer> observer);

  void setThreadDeathTimeout(std::chrono::milliseconds timeout) { threadTimeout_.store(timeout); }

  // Calls f for every live pool, in order of registration.
  static void withAll(FunctionRef<void(ThreadPoolExecutor&)> f);

 protected:
  // `maxThreads` is not used: the subclass sizes the pool with setNumThreads.
  ThreadPoolExecutor(size_t maxThreads, size_t minThreads, std::shared_ptr<ThreadFactory> threadFactory);

  struct alignas(64) Thread : ThreadHandle {
    Thread();
    ~Thread() override;

    // Nanoseconds of CPU time the worker used, 0 when unknown.
    uint64_t usedCpuTime() const;

    static std::atomic<uint64_t> nextId;
    uint64_t id;
    // Written by the worker only; read (possibly stale) by getPoolStats.
    std::atomic<uint64_t> tasksRun{0};
    std::thread handle;
    std::atomic<bool> idle{true};
    std::atomic<std::chrono::steady_clock::time_point> lastActiveTime;
    Baton<> startedBaton;
    Baton<> registeredBaton;
    bool abandoned = false;
  };
  using ThreadPtr = std::shared_ptr<Thread>;

  struct Task {
    struct Expiration {
      std::chrono::milliseconds expiration;
      Func expireCallback;
    };

    Task() = default;
    // With an expiration under 1 ms the callback is not taken over.
    Task(Func&& func, std::shared_ptr<RequestContext> context, std::chrono::milliseconds expiration,
         Func&& expireCallback, int8_t priority);
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    Func func_;
    std::chrono::steady_clock::time_point enqueueTime_;
    std::shared_ptr<RequestContext> context_;
    std::unique_ptr<Expiration> expiration_;
    int8_t priority_ = 0;
    uint64_t taskId_ = 0;
  };

  static void registerThreadPoolExecutor(ThreadPoolExecutor* tpe);
  static void deregisterThreadPoolExecutor(ThreadPoolExecutor* tpe);

  void runTask(const ThreadPtr& thread, Task&& task);
  void registerTaskEnqueue(const Task& task);
  static void fillTaskInfo(const Task& task, TaskInfo& info);

  // The lock of the pool (exclusive) must be held by the callers of these.
  void addThreads(size_t n);
  void removeThreads(size_t n, bool isJoin);
  void afterConstructThreads(std::span<const ThreadPtr> threads);
  bool tryAddOneThread();
  bool tryTimeoutThread();
  bool minActive();

  void joinStoppedThreads(size_t n);
  void stopAndJoinAllThreads(bool isJoin);
  void ensureActiveThreads() noexcept;
  void ensureMaxActiveThreads();
  void ensureJoined();
  void destroyTaskObservers();

  virtual void validateNumThreads(size_t /* numThreads */) {}
  virtual void threadRun(ThreadPtr thread) = 0;
  // Makes n workers leave their loop.
  virtual void stopThreads(size_t n) = 0;
  virtual ThreadPtr makeThread();
  virtual size_t getPendingTaskCountImpl() const = 0;
  virtual void handleObserverRegisterThread(ThreadHandle*, Observer&) noexcept {}
  virtual void handleObserverUnregisterThread(ThreadHandle*, Observer&) noexcept {}

  class ThreadList {
   public:
    void add(const ThreadPtr& state);
    void remove(const ThreadPtr& state);
    const std::vector<ThreadPtr>& get() const { return vec_; }

   private:
    std::vector<ThreadPtr> vec_;  // sorted by id
  };

  class StoppedThreadQueue : public BlockingQueue<ThreadPtr> {
   public:
    BlockingQueueAddStatus add(ThreadPtr item) override;
    ThreadPtr take() override;
    std::optional<ThreadPtr> try_take_for(std::chrono::milliseconds time) override;
    size_t size() override;

   private:
    std::mutex mutex_;
    std::deque<ThreadPtr> queue_;  // guarded by mutex_
    LifoSem sem_;                  // counts queue_ entries
  };

  std::shared_ptr<ThreadFactory> threadFactory_;
  ThreadList threadList_;
  // Guards threadList_, the counts' changes and observers_. Never held while
  // joining a worker: a stopping worker takes it to remove itself.
  mutable SharedMutex threadListLock_;
  StoppedThreadQueue stoppedThreads_;
  std::atomic<bool> joinMode_{false};
  std::vector<std::shared_ptr<Observer>> observers_;
  ThreadPoolListHook threadPoolHook_;

  std::atomic<size_t> maxThreads_{0};
  std::atomic<size_t> minThreads_{0};
  std::atomic<size_t> activeThreads_{0};
  std::atomic<bool> dynamicSizing_{true};
  std::atomic<size_t> threadsToJoin_{0};
  std::atomic<std::chrono::milliseconds> threadTimeout_;
  uint64_t stoppedTaskCount_ = 0;
  bool keepAliveJoined_ = false;
  std::atomic<TaskObserver*> taskObservers_{nullptr};
};

// The live pools, in order of registration.
Synchronized<std::vector<ThreadPoolExecutor*>>& getSyncVecThreadPoolExecutors();

} // namespace zelko

// The thread pool for CPU-bound work. Workers take tasks from one blocking
// queue: an unbounded FIFO (default), an unbounded queue with priorities, or
// a bounded queue with priorities that throws QueueFullException when full.
// Under the default flags the pool starts without workers, adds one whenever
// a queued task finds no waiting worker (up to its maximum) and lets idle
// workers beyond the first time out. Workers are named "CPUThreadPool<n>"
// unless a thread factory is given.
//   zelko::CPUThreadPoolExecutor pool(4);
//   pool.add([] { crunch(); });
//   pool.addWithPriority([] { urgent(); }, zelko::Executor::HI_PRI);  // needs a priority queue
//   pool.join();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <zelko/executors/ThreadPoolExecutor.h>

namespace zelko {

class alignas(64) CPUThreadPoolExecutor : public ThreadPoolExecutor, public GetThreadIdCollector {
 public:
  struct CPUTask : public ThreadPoolExecutor::Task {
    // A stop marker: empty function, no context, no expiration.
    CPUTask() = default;
    CPUTask(Func&& f, std::shared_ptr<RequestContext> context, std::chrono::milliseconds expiration,
            Func&& expireCallback, int8_t priority)
        : Task(std::move(f), std::move(context), expiration, std::move(expireCallback), priority) {}

    intptr_t queueObserverPayload_ = 0;
  };

  struct Options {
    enum class Blocking { prohibit, allow };
    Options() : blocking(Blocking::allow) {}
    Blocking blocking;
    Options& setBlocking(Blocking b) {
      blocking = b;
      return *this;
    }
  };

  using QueuePtr = std::unique_ptr<BlockingQueue<CPUTask>>;

  CPUThreadPoolExecutor(size_t numThreads, QueuePtr taskQueue,
                        std::shared_ptr<ThreadFactory> threadFactory = defaultThreadFactory(),
                        Options opt = {});
  // (maximum, minimum)
  CPUThreadPoolExecutor(std::pair<size_t, size_t> numThreads, QueuePtr taskQueue,
                        std::shared_ptr<ThreadFactory> threadFactory = defaultThreadFactory(),
                        Options opt = {});
  CPUThreadPoolExecutor(size_t numThreads, std::shared_ptr<ThreadFactory> threadFactory, Options opt = {});
  CPUThreadPoolExecutor(std::pair<size_t, size_t> numThreads, std::shared_ptr<ThreadFactory> threadFactory,
                        Options opt = {});
  explicit CPUThreadPoolExecutor(size_t numThreads, Options opt = {});
  CPUThreadPoolExecutor(size_t numThreads, int8_t numPriorities,
                        std::shared_ptr<ThreadFactory> threadFactory = defaultThreadFactory(), Options opt = {});
  // Bounded: add() throws QueueFullException when the priority's ring is full.
  CPUThreadPoolExecutor(size_t numThreads, int8_t numPriorities, size_t maxQueueSize,
                        std::shared_ptr<ThreadFactory> threadFactory = defaultThreadFactory(), Options opt = {});

  ~CPUThreadPoolExecutor() override;

  void add(Func func) override;
  void add(Func func, std::chrono::milliseconds expiration, Func expireCallback) override;
  void addWithPriority(Func func, int8_t priority) override;
  virtual void add(Func func, int8_t priority, std::chrono::milliseconds expiration, Func expireCallback);

  uint8_t getNumPriorities() const override;
  size_t getTaskQueueSize() const;
  BlockingQueue<CPUTask>* getTaskQueue() { return taskQueue_.get(); }

  WorkerProvider* getThreadIdCollector() override { return threadIdCollector_.get(); }

  static QueuePtr makeDefaultQueue();
  static QueuePtr makeDefaultPriorityQueue(int8_t numPriorities);
  static QueuePtr makeLifoSemQueue();
  static QueuePtr makeLifoSemPriorityQueue(int8_t numPriorities);
  static QueuePtr makeThrottledLifoSemQueue(std::chrono::nanoseconds wakeUpInterval = {});
  // Priorities must be 1..127; others throw std::invalid_argument.
  static QueuePtr makeThrottledLifoSemPriorityQueue(int8_t numPriorities,
                                                    std::chrono::nanoseconds wakeUpInterval = {});

  static std::shared_ptr<ThreadFactory> defaultThreadFactory();

 protected:
  QueueObserver* getQueueObserver(int8_t priority);
  std::unique_ptr<QueueObserverFactory> createQueueObserverFactory();

 private:
  void threadRun(ThreadPtr thread) override;
  void stopThreads(size_t n) override;
  size_t getPendingTaskCountImpl() const override;

  // Whether this worker answers a pending stop request (and counts it).
  bool shouldStopThread(bool isStopMarker);
  void stopThread(const ThreadPtr& thread);
  template <typename AddFn>
  void addImpl(Func&& func, int8_t priority, std::chrono::milliseconds expiration, Func&& expireCallback,
               AddFn&& enqueue);

  std::unique_ptr<ThreadIdWorkerProvider> threadIdCollector_{std::make_unique<ThreadIdWorkerProvider>()};
  QueuePtr taskQueue_;
  std::array<std::atomic<QueueObserver*>, 256> queueObservers_{};
  std::unique_ptr<QueueObserverFactory> queueObserverFactory_;
  std::atomic<size_t> threadsToStop_{0};
  Options::Blocking blocking_;
};

} // namespace zelko

// A thread pool in which every thread runs one event loop for its whole
// life. Tasks are queued into one thread's loop, round-robin; asking the pool
// for an event base hands out one of the loops, so that connections spread
// over the threads. Work submitted from a pool thread stays on that thread.
//   zelko::IOThreadPoolExecutor io(4);
//   io.add([] { /* on some loop thread */ });
//   zelko::EventBase* evb = io.getEventBase();   // for sockets and timeouts
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include <zelko/ThreadLocal.h>
#include <zelko/executors/GetThreadIdCollector.h>
#include <zelko/executors/IOExecutor.h>
#include <zelko/executors/QueueObserver.h>
#include <zelko/executors/ThreadPoolExecutor.h>
#include <zelko/io/async/EventBase.h>

DECLARE_bool(dynamic_iothreadpoolexecutor);
DECLARE_int32(zelko_iothreadpoolexecutor_max_read_at_once);

namespace zelko {

class EventBaseManager;

class IOThreadPoolExecutorBase : public ThreadPoolExecutor, public IOExecutor, public GetThreadIdCollector {
 public:
  // Also told which loop each thread runs.
  class IOObserver : public ThreadPoolExecutor::Observer {
   public:
    virtual void registerEventBase(EventBase&) {}
    virtual void unregisterEventBase(EventBase&) {}
  };

  using ThreadPoolExecutor::ThreadPoolExecutor;
  ~IOThreadPoolExecutorBase() override = default;

  EventBase* getEventBase() override = 0;
  virtual std::vector<ExecutorKeepAlive<EventBase>> getAllEventBases() = 0;
  virtual EventBaseManager* getEventBaseManager() = 0;
};

class alignas(64) IOThreadPoolExecutor : public IOThreadPoolExecutorBase {
 public:
  struct Options {
    Options();
    bool drainOnStop{false};
    bool trackThreadIds{false};
    std::optional<uint32_t> maxReadAtOnce;

    Options& setDrainOnStop(bool v) {
      drainOnStop = v;
      return *this;
    }
    Options& setTrackThreadIds(bool v) {
      trackThreadIds = v;
      return *this;
    }
    Options& setMaxReadAtOnce(uint32_t v) {
      maxReadAtOnce = v;
      return *this;
    }
  };

  // With the flag dynamic_iothreadpoolexecutor (default) threads start on
  // demand; otherwise all `numThreads` start at once.
  explicit IOThreadPoolExecutor(size_t numThreads,
                                std::shared_ptr<ThreadFactory> threadFactory = nullptr,
                                EventBaseManager* ebm = nullptr, Options options = Options());
  IOThreadPoolExecutor(size_t maxThreads, size_t minThreads, std::shared_ptr<ThreadFactory> threadFactory = nullptr,
                       EventBaseManager* ebm = nullptr, Options options = Options());
  // Stops (and joins) every thread.
  ~IOThreadPoolExecutor() override;

  void add(Func func) override;
  // Throws std::runtime_error "No threads available" when the pool has none.
  void add(Func func, std::chrono::milliseconds expiration, Func expireCallback) override;

  // One thread's loop, chosen as for a task; throws "No threads available".
  EventBase* getEventBase() override;
  // The loop of a pool thread handle, or null for another kind of handle.
  static EventBase* getEventBase(ThreadPoolExecutor::ThreadHandle* handle);
  // One keep-alive per thread (all started first), in thread-list order.
  std::vector<ExecutorKeepAlive<EventBase>> getAllEventBases() override;
  EventBaseManager* getEventBaseManager() override { return eventBaseManager_; }
  WorkerProvider* getThreadIdCollector() override { return threadIdCollector_.get(); }

 protected:
  struct alignas(64) IOThread : public Thread {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> pendingTasks{0};
    std::atomic<EventBase*> eventBase{nullptr};
    std::mutex eventBaseShutdownMutex;
  };

  ThreadPtr makeThread() override;
  void threadRun(ThreadPtr thread) override;
  void stopThreads(size_t n) override;
  size_t getPendingTaskCountImpl() const override;
  void handleObserverRegisterThread(ThreadHandle* h, Observer& observer) noexcept override;
  void handleObserverUnregisterThread(ThreadHandle* h, Observer& observer) noexcept override;

 private:
  std::shared_ptr<IOThread> pickThread();
  // Under the thread-list lock: a thread and its loop; throws "No threads available".
  std::pair<std::shared_ptr<IOThread>, EventBase*> pickLoopLocked();

  const bool drainOnStop_;
  std::atomic<uint64_t> nextThread_{0};
  ThreadLocal<std::shared_ptr<IOThread>> thisThread_;
  EventBaseManager* eventBaseManager_;
  std::unique_ptr<ThreadIdWorkerProvider> threadIdCollector_;
  std::optional<uint32_t> maxReadAtOnce_;
};

} // namespace zelko

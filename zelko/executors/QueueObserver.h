// What a thread pool tells the outside about itself: which kernel threads are
// its workers (WorkerProvider), and the optional per-priority queue observers
// a process may supply through make_queue_observer_factory. No factory is
// built in, so pools normally run without queue observers.
//   auto ids = pool.getThreadIdCollector()->collectThreadIds();
//   for (pid_t tid : ids.threadIds) { inspect(tid); }   // workers stay until
//   ids.keepAlive.reset();                              // this is released
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelko/Synchronized.h>
#include <zelko/container/F14Set.h>
#include <zelko/executors/WorkerProvider.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

class RequestContext;

class ThreadIdWorkerProvider : public WorkerProvider {
 public:
  // A worker records itself when it starts and removes itself before it exits.
  void addTid(pid_t tid);
  // Returns only after every keep-alive of earlier collections is released;
  // calling it while this thread holds one deadlocks.
  void removeTid(pid_t tid);
  CollectedThreadIds collectThreadIds() override;

 private:
  Synchronized<F14FastSet<pid_t>, SharedMutexImpl<false>> osThreadIds_;
  SharedMutexImpl<false> threadsExitMutex_;
};

class QueueObserver {
 public:
  virtual ~QueueObserver() = default;
  // Returns a payload the pool keeps with the task and hands back on dequeue.
  virtual intptr_t notifyEnqueued(const RequestContext* context) = 0;
  virtual void notifyDequeued(intptr_t payload) = 0;
};

class QueueObserverFactory {
 public:
  virtual ~QueueObserverFactory() = default;
  virtual std::unique_ptr<QueueObserver> makeObserver(int8_t priority) = 0;

  // The process's factory for a pool, or empty when the process has none.
  static std::unique_ptr<QueueObserverFactory> make(const std::string& context, size_t numPriorities,
                                                    WorkerProvider* workerProvider);
};

// Optional provider a process may define; weakly referenced.
[[gnu::weak]] std::unique_ptr<QueueObserverFactory> make_queue_observer_factory(
    const std::string& context, size_t numPriorities, WorkerProvider* workerProvider);

} // namespace zelko

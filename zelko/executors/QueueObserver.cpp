#include <zelko/executors/QueueObserver.h>

#include <mutex>

namespace zelko {

namespace {

class WorkerKeepAlive : public WorkerProvider::KeepAlive {
 public:
  explicit WorkerKeepAlive(SharedMutexImpl<false>& mutex) : mutex_(&mutex) { mutex_->lock_shared(token_); }
  ~WorkerKeepAlive() override { mutex_->unlock_shared(token_); }

 private:
  SharedMutexImpl<false>* mutex_;
  SharedMutexToken token_;
};

} // namespace

void ThreadIdWorkerProvider::addTid(pid_t tid) {
  osThreadIds_.wlock()->insert(tid);
}

void ThreadIdWorkerProvider::removeTid(pid_t tid) {
  osThreadIds_.wlock()->erase(tid);
  // Waits out every collector that may still look at a list holding `tid`.
  std::unique_lock<SharedMutexImpl<false>> exitLock(threadsExitMutex_);
}

WorkerProvider::CollectedThreadIds ThreadIdWorkerProvider::collectThreadIds() {
  CollectedThreadIds result;
  result.keepAlive = std::make_unique<WorkerKeepAlive>(threadsExitMutex_);
  auto ids = osThreadIds_.rlock();
  result.threadIds.assign(ids->begin(), ids->end());
  return result;
}

std::unique_ptr<QueueObserverFactory> QueueObserverFactory::make(const std::string& context, size_t numPriorities,
                                                                 WorkerProvider* workerProvider) {
  if (&make_queue_observer_factory == nullptr) {
    return nullptr;
  }
  return make_queue_observer_factory(context, numPriorities, workerProvider);
}

} // namespace zelko

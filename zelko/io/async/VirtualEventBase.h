// A view of an EventBase with a lifetime of its own: work and timeouts given
// to it run on the real loop's thread, but it counts its own keep-alives and
// its destruction waits for them and then runs its own destruction
// callbacks on the loop thread, without tearing down the real loop.
//   auto& veb = evb.getVirtualEventBase();
//   veb.runInEventBaseThread([] { work(); });
//   veb.runOnDestruction([] { cleanUp(); });
#pragma once

#include <atomic>
#include <future>

#include <zelko/Executor.h>
#include <zelko/executors/SequencedExecutor.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/TimeoutManager.h>

namespace zelko {

class VirtualEventBase : public TimeoutManager, public SequencedExecutor {
 public:
  explicit VirtualEventBase(EventBase& evb);
  VirtualEventBase(const VirtualEventBase&) = delete;
  VirtualEventBase& operator=(const VirtualEventBase&) = delete;
  // Waits until every keep-alive is released and the destruction callbacks
  // ran; must not be called from the real loop's running thread.
  ~VirtualEventBase() override;

  EventBase& getEventBase() { return *evb_; }

  void runOnDestruction(EventBase::OnDestructionCallback& callback);
  void runOnDestruction(Func f);

  // Any thread; the task holds a keep-alive of this view until destroyed.
  void runInEventBaseThread(Func f);
  void add(Func f) override { runInEventBaseThread(std::move(f)); }

  void attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) override {
    evb_->attachTimeoutManager(obj, internal);
  }
  void detachTimeoutManager(AsyncTimeout* obj) override { evb_->detachTimeoutManager(obj); }
  bool scheduleTimeout(AsyncTimeout* obj, TimeoutManager::timeout_type timeout) override {
    return evb_->scheduleTimeout(obj, timeout);
  }
  void cancelTimeout(AsyncTimeout* obj) override { evb_->cancelTimeout(obj); }
  void bumpHandlingTime() override { evb_->bumpHandlingTime(); }
  bool isInTimeoutManagerThread() override { return evb_->isInEventBaseThread(); }

  int64_t keepAliveCount() const { return keepAliveCount_.load(std::memory_order_relaxed); }

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  friend class EventBase;

  // Releases the own token; the future is ready once the destruction work ran.
  std::future<void> destroy();
  void destroyImpl() noexcept;

  ExecutorKeepAlive<EventBase> evb_;
  std::atomic<int64_t> keepAliveCount_{1};
  std::promise<void> destroyPromise_;
  std::future<void> destroyFuture_;
  // The own token that the initial count stands for.
  ExecutorKeepAlive<SequencedExecutor> loopKeepAlive_;
  EventBase::OnDestructionCallbackList onDestructionCallbacks_;
  SharedMutex onDestructionCallbacksMutex_;
};

} // namespace zelko

// Base of every one-shot timeout: attach it to a loop, schedule it, and the
// loop calls timeoutExpired() on its own thread once the duration passed,
// under the request context captured at scheduling.
//   struct Retry : zelko::AsyncTimeout {
//     using AsyncTimeout::AsyncTimeout;
//     void timeoutExpired() noexcept override { again(); }
//   } t(&evb);
//   t.scheduleTimeout(100);
// Used only on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <zelko/io/async/EventBaseBackendBase.h>
#include <zelko/io/async/TimeoutManager.h>

namespace zelko {

class EventBase;
class RequestContext;

class AsyncTimeout {
 public:
  using InternalEnum = TimeoutManager::InternalEnum;

  AsyncTimeout();
  explicit AsyncTimeout(TimeoutManager* timeoutManager);
  explicit AsyncTimeout(EventBase* eventBase);
  AsyncTimeout(TimeoutManager* timeoutManager, InternalEnum internal);
  AsyncTimeout(EventBase* eventBase, InternalEnum internal);
  AsyncTimeout(const AsyncTimeout&) = delete;
  AsyncTimeout& operator=(const AsyncTimeout&) = delete;
  // Cancels first.
  virtual ~AsyncTimeout();

  virtual void timeoutExpired() noexcept = 0;

  // Schedules (or re-arms) the timeout; false when the loop refused it.
  bool scheduleTimeout(TimeoutManager::timeout_type timeout, std::shared_ptr<RequestContext>&& rctx);
  bool scheduleTimeout(TimeoutManager::timeout_type timeout);
  bool scheduleTimeout(uint32_t milliseconds);
  bool scheduleTimeoutHighRes(TimeoutManager::timeout_type_high_res timeout, std::shared_ptr<RequestContext>&& rctx);
  bool scheduleTimeoutHighRes(TimeoutManager::timeout_type_high_res timeout);

  void cancelTimeout();
  bool isScheduled() const;

  void attachTimeoutManager(TimeoutManager* timeoutManager, InternalEnum internal = InternalEnum::NORMAL);
  void attachEventBase(EventBase* eventBase, InternalEnum internal = InternalEnum::NORMAL);
  // Aborts the process when the timeout is scheduled.
  void detachTimeoutManager();
  void detachEventBase() { detachTimeoutManager(); }

  const TimeoutManager* getTimeoutManager() const { return timeoutManager_; }
  EventBaseEvent* getEvent() { return &event_; }

  static void libeventCallback(int fd, short events, void* arg);

 private:
  EventBaseEvent event_;
  TimeoutManager* timeoutManager_{nullptr};
  std::shared_ptr<RequestContext> context_;
};

} // namespace zelko

#include <zelko/io/async/AsyncTimeout.h>

#include <cstdlib>

#include <glog/logging.h>

#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/Request.h>

namespace zelko {

AsyncTimeout::AsyncTimeout() {
  event_.eb_event_set(-1, EventBaseEvent::kTimeout, &AsyncTimeout::libeventCallback, this);
  event_.eb_ev_base(nullptr);
}

AsyncTimeout::AsyncTimeout(TimeoutManager* timeoutManager) : AsyncTimeout(timeoutManager, InternalEnum::NORMAL) {}

AsyncTimeout::AsyncTimeout(EventBase* eventBase) : AsyncTimeout(eventBase, InternalEnum::NORMAL) {}

AsyncTimeout::AsyncTimeout(TimeoutManager* timeoutManager, InternalEnum internal) : AsyncTimeout() {
  if (timeoutManager) {
    attachTimeoutManager(timeoutManager, internal);
  }
}

AsyncTimeout::AsyncTimeout(EventBase* eventBase, InternalEnum internal) : AsyncTimeout() {
  if (eventBase) {
    attachEventBase(eventBase, internal);
  }
}

AsyncTimeout::~AsyncTimeout() {
  cancelTimeout();
}

bool AsyncTimeout::scheduleTimeout(TimeoutManager::timeout_type timeout, std::shared_ptr<RequestContext>&& rctx) {
  context_ = std::move(rctx);
  if (!timeoutManager_) {
    return false;
  }
  return timeoutManager_->scheduleTimeout(this, timeout);
}

bool AsyncTimeout::scheduleTimeout(TimeoutManager::timeout_type timeout) {
  return scheduleTimeout(timeout, RequestContext::saveContext());
}

bool AsyncTimeout::scheduleTimeout(uint32_t milliseconds) {
  return scheduleTimeout(TimeoutManager::timeout_type(milliseconds), RequestContext::saveContext());
}

bool AsyncTimeout::scheduleTimeoutHighRes(TimeoutManager::timeout_type_high_res timeout,
                                          std::shared_ptr<RequestContext>&& rctx) {
  context_ = std::move(rctx);
  if (!timeoutManager_) {
    return false;
  }
  return timeoutManager_->scheduleTimeoutHighRes(this, timeout);
}

bool AsyncTimeout::scheduleTimeoutHighRes(TimeoutManager::timeout_type_high_res timeout) {
  return scheduleTimeoutHighRes(timeout, RequestContext::saveContext());
}

void AsyncTimeout::cancelTimeout() {
  if (isScheduled()) {
    timeoutManager_->cancelTimeout(this);
    context_.reset();
  }
}

bool AsyncTimeout::isScheduled() const {
  return event_.isEventRegistered();
}

void AsyncTimeout::attachTimeoutManager(TimeoutManager* timeoutManager, InternalEnum internal) {
  timeoutManager_ = timeoutManager;
  timeoutManager_->attachTimeoutManager(this, internal);
}

void AsyncTimeout::attachEventBase(EventBase* eventBase, InternalEnum internal) {
  attachTimeoutManager(eventBase, internal);
}

void AsyncTimeout::detachTimeoutManager() {
  if (isScheduled()) {
    LOG(FATAL) << "detachEventBase() called on scheduled timeout; aborting";
  }
  if (timeoutManager_) {
    timeoutManager_->detachTimeoutManager(this);
    timeoutManager_ = nullptr;
  }
}

void AsyncTimeout::libeventCallback(int /* fd */, short /* events */, void* arg) {
  auto* timeout = static_cast<AsyncTimeout*>(arg);
  timeout->event_.endPassIfInternal();
  timeout->timeoutManager_->bumpHandlingTime();
  RequestContextSaverScopeGuard rctx(timeout->context_);
  timeout->timeoutExpired();
}

} // namespace zelko

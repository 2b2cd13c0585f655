#include <zelko/io/async/EventHandler.h>

#include <cerrno>
#include <cstdlib>

#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/Request.h>

namespace zelko {

EventHandler::EventHandler(EventBase* eventBase, NetworkSocket fd) : eventBase_(eventBase) {
  event_.eb_event_set(fd.toFd(), 0, &EventHandler::libeventCallback, this);
  if (eventBase) {
    event_.eb_event_base_set(eventBase);
  } else {
    event_.eb_ev_base(nullptr);
  }
}

EventHandler::~EventHandler() {
  unregisterHandler();
}

bool EventHandler::registerImpl(uint16_t events, bool internal) {
  if (isHandlerRegistered()) {
    bool wasInternal = (event_.eb_ev_flags() & EventBaseEvent::kListInternal) != 0;
    if (events == static_cast<uint16_t>(event_.eb_ev_events()) && internal == wasInternal) {
      return true;
    }
    event_.eb_event_del();
  }
  EventBase* loop = event_.eb_ev_loop();
  event_.eb_event_set(event_.eb_ev_fd(), static_cast<short>(events), &EventHandler::libeventCallback, this);
  event_.eb_event_base_set(loop);
  if (internal) {
    event_.eb_ev_flags_set(EventBaseEvent::kListInternal);
  }
  if (event_.eb_event_add(nullptr) < 0) {
    LOG(ERROR) << "EventBase: failed to register event handler for fd " << event_.eb_ev_fd() << ": "
               << errnoStr(errno);
    event_.eb_event_del();
    return false;
  }
  return true;
}

void EventHandler::unregisterHandler() {
  if (isHandlerRegistered()) {
    event_.eb_event_del();
  }
}

bool EventHandler::isPending() const {
  return (event_.eb_ev_flags() & EventBaseEvent::kListActive) && (event_.eb_ev_res() & EventBaseEvent::kRead);
}

void EventHandler::attachEventBase(EventBase* eventBase) {
  event_.eb_event_base_set(eventBase);
  eventBase_ = eventBase;
}

void EventHandler::detachEventBase() {
  ensureNotRegistered("detachEventBase");
  event_.eb_ev_base(nullptr);
}

void EventHandler::changeHandlerFD(NetworkSocket fd) {
  ensureNotRegistered("changeHandlerFD");
  EventBase* loop = event_.eb_ev_loop();
  event_.eb_event_set(fd.toFd(), 0, &EventHandler::libeventCallback, this);
  event_.eb_ev_base(loop);
}

void EventHandler::initHandler(EventBase* eventBase, NetworkSocket fd) {
  ensureNotRegistered("initHandler");
  event_.eb_event_set(fd.toFd(), 0, &EventHandler::libeventCallback, this);
  event_.eb_event_base_set(eventBase);
  eventBase_ = eventBase;
}

void EventHandler::ensureNotRegistered(const char* fn) const {
  if (isHandlerRegistered()) {
    LOG(ERROR) << fn << " called on registered handler; aborting";
    std::abort();
  }
}

void EventHandler::libeventCallback(int /* fd */, short events, void* arg) {
  auto* handler = static_cast<EventHandler*>(arg);
  handler->event_.endPassIfInternal();
  EventBase* loop = handler->eventBase_;
  if (loop) {
    loop->bumpHandlingTime();
  }
  RequestContextSaverScopeGuard rctx;
  ExecutionObserverScopeGuard guard(loop ? &loop->getExecutionObserverList() : nullptr, &handler->eventBase_,
                                    ExecutionObserver::CallbackType::HandlerEvent);
  handler->handlerReady(static_cast<uint16_t>(events));
}

} // namespace zelko

// libevent 2.1 under the loop's expectations of the older 1.4 interface:
// records are prepared without a base and bound later, registrations can be
// marked internal through the list flags, and edge triggering is applied by
// re-adding the registration with EV_ET where the epoll method offers it.
#include <zelko/io/async/detail/LibeventBackend.h>

#include <cstring>
#include <stdexcept>

#include <event2/event.h>
#include <event2/event_struct.h>
#include <glog/logging.h>

#include <zelko/io/async/EventBase.h>

namespace zelko {

static_assert(sizeof(event) <= EventBaseEvent::kEventStorage, "record storage too small");
static_assert(alignof(event) <= 8, "record storage under-aligned");
static_assert(EV_TIMEOUT == EventBaseEvent::kTimeout && EV_READ == EventBaseEvent::kRead &&
              EV_WRITE == EventBaseEvent::kWrite && EV_PERSIST == EventBaseEvent::kPersist &&
              EV_ET == EventBaseEvent::kEdgeTriggered);
static_assert(EVLIST_TIMEOUT == EventBaseEvent::kListTimeout && EVLIST_INSERTED == EventBaseEvent::kListInserted &&
              EVLIST_SIGNAL == EventBaseEvent::kListSignal && EVLIST_ACTIVE == EventBaseEvent::kListActive &&
              EVLIST_INTERNAL == EventBaseEvent::kListInternal);
static_assert(EVLOOP_ONCE == EventBaseBackendBase::kLoopOnce &&
              EVLOOP_NONBLOCK == EventBaseBackendBase::kLoopNonBlock);

namespace {
short& listFlags(event* ev) {
  return ev->ev_evcallback.evcb_flags;
}
} // namespace

// ---- EventBaseEvent -------------------------------------------------------

EventBaseEvent::EventBaseEvent() {
  std::memset(storage_, 0, sizeof(storage_));
  eb_event_set(-1, 0, nullptr, nullptr);
}

EventBaseEvent::~EventBaseEvent() {
  if (userData_ && freeFunction_) {
    freeFunction_(userData_);
  }
}

void EventBaseEvent::eb_event_set(int fd, short events, Callback cb, void* arg) {
  event* ev = getEvent();
  std::memset(storage_, 0, sizeof(storage_));
  // With a null base libevent only fills in the record (flags: initialised).
  event_assign(ev, nullptr, fd, events, cb, arg);
  ev->ev_base = nullptr;
}

event_base* EventBaseEvent::eb_ev_base(EventBase* loop) {
  loop_ = loop;
  event_base* base = loop ? loop->getLibeventBase() : nullptr;
  event* ev = getEvent();
  if (base && listFlags(ev) == EVLIST_INIT) {
    event_base_set(base, ev);
  } else {
    ev->ev_base = base;
  }
  return base;
}

int EventBaseEvent::eb_event_base_set(EventBase* loop) {
  loop_ = loop;
  event_base* base = loop ? loop->getLibeventBase() : nullptr;
  if (!base) {
    return 0;
  }
  event* ev = getEvent();
  if (listFlags(ev) != EVLIST_INIT) {
    // A record carrying only the internal mark may still move.
    short saved = listFlags(ev);
    listFlags(ev) = EVLIST_INIT;
    int r = event_base_set(base, ev);
    listFlags(ev) = saved;
    return r;
  }
  return event_base_set(base, ev);
}

EventBaseBackendBase* EventBaseEvent::getBackend() const {
  return loop_ ? loop_->getBackend() : nullptr;
}

int EventBaseEvent::eb_event_add(const timeval* timeout) {
  auto* backend = getBackend();
  return backend ? backend->eb_event_add(*this, timeout) : -1;
}

int EventBaseEvent::eb_event_del() {
  auto* backend = getBackend();
  return backend ? backend->eb_event_del(*this) : -1;
}

bool EventBaseEvent::eb_event_active(int res) {
  auto* backend = getBackend();
  return backend ? backend->eb_event_active(*this, res) : false;
}

bool EventBaseEvent::setEdgeTriggered() {
  auto* backend = getBackend();
  return backend ? backend->setEdgeTriggered(*this) : false;
}

void EventBaseEvent::endPassIfInternal() {
  if (eb_ev_flags() & kListInternal) {
    if (auto* backend = getBackend()) {
      backend->eb_event_base_loopbreak();
    }
  }
}

int EventBaseEvent::eb_ev_fd() const {
  return getEvent()->ev_fd;
}
short EventBaseEvent::eb_ev_events() const {
  return static_cast<short>(getEvent()->ev_events & ~EV_ET);
}
short EventBaseEvent::eb_ev_res() const {
  return getEvent()->ev_res;
}
short EventBaseEvent::eb_ev_flags() const {
  return const_cast<EventBaseEvent*>(this)->getEvent()->ev_evcallback.evcb_flags;
}
void EventBaseEvent::eb_ev_flags_set(short flagBits) {
  listFlags(getEvent()) |= flagBits;
}
EventBaseEvent::Callback EventBaseEvent::eb_ev_callback() const {
  return getEvent()->ev_evcallback.evcb_cb_union.evcb_callback;
}
void* EventBaseEvent::eb_ev_arg() const {
  return getEvent()->ev_evcallback.evcb_arg;
}

// ---- EventBaseBackend -----------------------------------------------------

namespace {
// The 2.1 default reads a coarse monotonic clock (several ms steps), so a
// timer could fire before its time; the loop promises never-early timeouts.
event_base* newPreciseBase() {
  event_config* cfg = event_config_new();
  if (!cfg) {
    return nullptr;
  }
  event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  return base;
}
} // namespace

EventBaseBackend::EventBaseBackend() : evb_(newPreciseBase()) {
  if (!evb_) {
    LOG(ERROR) << "EventBase(): Failed to init event base.";
    throw std::runtime_error("EventBase(): Failed to init event base.");
  }
}

EventBaseBackend::EventBaseBackend(event_base* evb) : evb_(evb) {
  if (!evb_) {
    LOG(ERROR) << "EventBase(): Pass nullptr as event base.";
    throw std::invalid_argument("EventBase(): event base cannot be nullptr");
  }
}

EventBaseBackend::~EventBaseBackend() {
  event_base_free(evb_);
}

int EventBaseBackend::eb_event_base_loop(int flags) {
  // With nothing but internal events the older interface reported 1 at once,
  // without dispatching (internal events that were activated stay active);
  // libevent 2.1 would dispatch them first. The loop relies on the former.
  if (event_base_get_num_events(evb_, EVENT_BASE_COUNT_ADDED) == 0) {
    return 1;
  }
  return event_base_loop(evb_, flags);
}

bool EventBaseBackend::eb_event_base_loopbreak() {
  return event_base_loopbreak(evb_);
}

int EventBaseBackend::eb_event_add(Event& event, const timeval* timeout) {
  return event_add(event.getEvent(), timeout);
}

int EventBaseBackend::eb_event_del(Event& event) {
  return event_del(event.getEvent());
}

bool EventBaseBackend::eb_event_active(Event& event, int res) {
  event_active(event.getEvent(), res, 1);
  return true;
}

bool EventBaseBackend::setEdgeTriggered(Event& record) {
  // EV_ET exists from libevent 2.0 on; the running library decides, once.
  static const bool canEdgeTrigger = event_get_version_number() >= 0x02000000;
  if (!canEdgeTrigger || std::strcmp(event_base_get_method(evb_), "epoll") != 0 ||
      !(event_base_get_features(evb_) & EV_FEATURE_ET)) {
    return false;
  }
  struct event* ev = record.getEvent();
  if (ev->ev_events & EV_ET) {
    return true;
  }
  // Re-add the registration with EV_ET: libevent then asks epoll for an
  // edge-triggered entry. The internal mark survives the re-add.
  short internal = static_cast<short>(listFlags(ev) & EVLIST_INTERNAL);
  if (event_del(ev) != 0) {
    LOG(ERROR) << "epoll_ctl failed: " << errno;
    return false;
  }
  short events = static_cast<short>(ev->ev_events | EV_ET);
  auto cb = ev->ev_evcallback.evcb_cb_union.evcb_callback;
  void* arg = ev->ev_evcallback.evcb_arg;
  int fd = ev->ev_fd;
  event_assign(ev, evb_, fd, events, cb, arg);
  listFlags(ev) |= internal;
  if (event_add(ev, nullptr) != 0) {
    LOG(ERROR) << "epoll_ctl failed: " << errno;
    // Put the level-triggered registration back.
    event_assign(ev, evb_, fd, static_cast<short>(events & ~EV_ET), cb, arg);
    listFlags(ev) |= internal;
    event_add(ev, nullptr);
    return false;
  }
  return true;
}

} // namespace zelko

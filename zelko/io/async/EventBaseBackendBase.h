// The poller behind an event loop. An EventBase never talks to the kernel's
// poller itself: it owns one back end, which registers descriptor and timer
// events, runs one poll cycle and can make a registration edge-triggered.
// EventBaseEvent is the registration record every timeout and descriptor
// handler carries; it forwards its requests to the back end of its loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <zelko/Function.h>

struct event;
struct event_base;
struct timeval;

namespace zelko {

class EventBase;
class EventBaseBackendBase;

// One registration record: the poller's event structure plus the loop it
// belongs to. Registered while any of the list flags 0x01 (timeout), 0x02
// (inserted), 0x04 (signal) or 0x08 (active) is set; 0x10 marks an internal
// registration, which does not keep loop() running.
class EventBaseEvent {
 public:
  using Callback = void (*)(int fd, short events, void* arg);
  using FreeFunction = void (*)(void* userData);

  // Event-mask bits.
  static constexpr short kTimeout = 0x01;
  static constexpr short kRead = 0x02;
  static constexpr short kWrite = 0x04;
  static constexpr short kPersist = 0x10;
  static constexpr short kEdgeTriggered = 0x20;
  // List flags.
  static constexpr short kListTimeout = 0x01;
  static constexpr short kListInserted = 0x02;
  static constexpr short kListSignal = 0x04;
  static constexpr short kListActive = 0x08;
  static constexpr short kListInternal = 0x10;
  static constexpr short kListRegistered = kListTimeout | kListInserted | kListSignal | kListActive;

  EventBaseEvent();
  EventBaseEvent(const EventBaseEvent&) = delete;
  EventBaseEvent& operator=(const EventBaseEvent&) = delete;
  // Calls the free function on the user data when both are set; does not
  // unregister (owners unregister first).
  ~EventBaseEvent();

  // Prepares the record anew (no loop, list flags reset).
  void eb_event_set(int fd, short events, Callback cb, void* arg);
  // Sets the loop and the poller base of the record; returns that base.
  event_base* eb_ev_base(EventBase* loop);
  // Sets the loop; binds the record to the loop's poller base when it has one.
  int eb_event_base_set(EventBase* loop);

  // -1 without a loop or back end.
  int eb_event_add(const timeval* timeout);
  int eb_event_del();
  // False when the back end cannot activate events.
  bool eb_event_active(int res);
  bool setEdgeTriggered();

  EventBaseBackendBase* getBackend() const;
  EventBase* eb_ev_loop() const { return loop_; }

  int eb_ev_fd() const;
  // The event mask as registered (without the edge-trigger bit).
  short eb_ev_events() const;
  short eb_ev_res() const;
  short eb_ev_flags() const;
  void eb_ev_flags_set(short flagBits);
  bool isEventRegistered() const { return (eb_ev_flags() & kListRegistered) != 0; }
  // Called as an internal registration fires: a loop pass driven with the
  // "once" flag ends after it, as it does for ordinary events (libevent 2.1
  // would otherwise keep polling until an ordinary event fires).
  void endPassIfInternal();
  Callback eb_ev_callback() const;
  void* eb_ev_arg() const;

  void* getUserData() const { return userData_; }
  void setUserData(void* data) { userData_ = data; }
  void setUserData(void* data, FreeFunction freeFn) {
    userData_ = data;
    freeFunction_ = freeFn;
  }
  void setFreeFunction(FreeFunction freeFn) { freeFunction_ = freeFn; }
  FreeFunction getFreeFunction() const { return freeFunction_; }

  event* getEvent() { return reinterpret_cast<event*>(storage_); }
  const event* getEvent() const { return reinterpret_cast<const event*>(storage_); }

  // Size of the poller's event structure that the record embeds.
  static constexpr std::size_t kEventStorage = 128;

 private:
  alignas(8) unsigned char storage_[kEventStorage];
  EventBase* loop_{nullptr};
  void* userData_{nullptr};
  FreeFunction freeFunction_{nullptr};
};

// Interface of a poller. Loop flags are the poller's: 1 once, 2 do not block.
class EventBaseBackendBase {
 public:
  using Event = EventBaseEvent;

  static constexpr int kLoopOnce = 0x01;
  static constexpr int kLoopNonBlock = 0x02;

  virtual ~EventBaseBackendBase() = default;

  // A descriptor others could poll for this back end's readiness, or -1.
  virtual int getPollableFd() const { return -1; }
  // The network-device queue id this back end serves, or -1.
  virtual int getNapiId() const { return -1; }
  virtual void queueRecvZc(int /* fd */, void* /* buf */, size_t /* size */,
                           Function<void(ssize_t)>&& /* callback */) {}

  virtual event_base* getEventBase() = 0;
  // 0 events handled, 1 nothing (but internal events) registered, negative
  // on error; 2 is for back ends that stop without blocking.
  virtual int eb_event_base_loop(int flags) = 0;
  virtual bool eb_event_base_loopbreak() = 0;
  virtual int eb_event_add(Event& event, const timeval* timeout) = 0;
  virtual int eb_event_del(Event& event) = 0;
  // False when the back end cannot activate events directly.
  virtual bool eb_event_active(Event& event, int res) = 0;
  // True when the (already added) registration is now edge-triggered.
  virtual bool setEdgeTriggered(Event& /* event */) { return false; }
};

} // namespace zelko

// Base of objects that want readiness notifications for one descriptor on
// an event loop. A subclass overrides handlerReady(); the loop calls it on
// its own thread when the descriptor becomes readable or writable.
//   class Reader : public zelko::EventHandler {
//     void handlerReady(uint16_t events) noexcept override { drain(); }
//   };
//   reader.registerHandler(zelko::EventHandler::READ | zelko::EventHandler::PERSIST);
// Every call is made on the loop's thread.
#pragma once

#include <cstdint>

#include <zelko/io/async/EventBaseBackendBase.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko {

class EventBase;

class EventHandler {
 public:
  enum EventFlags : uint16_t {
    NONE = 0,
    READ = EventBaseEvent::kRead,
    WRITE = EventBaseEvent::kWrite,
    READ_WRITE = READ | WRITE,
    PERSIST = EventBaseEvent::kPersist,
  };

  explicit EventHandler(EventBase* eventBase = nullptr, NetworkSocket fd = NetworkSocket());
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;
  // Unregisters first.
  virtual ~EventHandler();

  // Called on the loop thread with the events that fired.
  virtual void handlerReady(uint16_t events) noexcept = 0;

  // Registers for `events`; false (logged) when the back end refuses.
  bool registerHandler(uint16_t events) { return registerImpl(events, false); }
  // Same, marked internal: it does not keep loop() running by itself.
  bool registerInternalHandler(uint16_t events) { return registerImpl(events, true); }
  bool registerImpl(uint16_t events, bool internal);

  void unregisterHandler();
  bool isHandlerRegistered() const { return event_.isEventRegistered(); }
  // Active with a read result.
  bool isPending() const;

  // Only on an unregistered handler whose record has no loop.
  void attachEventBase(EventBase* eventBase);
  void setEventBase(EventBase* eventBase) { attachEventBase(eventBase); }
  // The following abort the process on a registered handler.
  void detachEventBase();
  void changeHandlerFD(NetworkSocket fd);
  void initHandler(EventBase* eventBase, NetworkSocket fd);

  uint16_t getRegisteredEvents() const {
    return isHandlerRegistered() ? static_cast<uint16_t>(event_.eb_ev_events()) : 0;
  }
  EventBase* getEventBase() const { return eventBase_; }
  EventBaseEvent& getEvent() { return event_; }

  static void libeventCallback(int fd, short events, void* arg);

 private:
  void ensureNotRegistered(const char* fn) const;

  EventBaseEvent event_;
  EventBase* eventBase_;
};

} // namespace zelko

// The default back end of the event loop: a libevent base. Private to the
// event loop; tests reach it through EventBase::getDefaultBackend().
#pragma once

#include <memory>

#include <zelko/io/async/EventBaseBackendBase.h>

namespace zelko {

class EventBaseBackend : public EventBaseBackendBase {
 public:
  // Creates a fresh libevent base; throws std::runtime_error when libevent
  // cannot create one (no usable poller), instead of yielding a null base.
  EventBaseBackend();
  // Adopts `evb`; a null base throws std::invalid_argument.
  explicit EventBaseBackend(event_base* evb);
  ~EventBaseBackend() override;

  event_base* getEventBase() override { return evb_; }
  int eb_event_base_loop(int flags) override;
  bool eb_event_base_loopbreak() override;
  int eb_event_add(Event& event, const timeval* timeout) override;
  int eb_event_del(Event& event) override;
  bool eb_event_active(Event& event, int res) override;
  bool setEdgeTriggered(Event& event) override;

 private:
  event_base* evb_;
};

class TestEventBaseBackend : public EventBaseBackend {
 public:
  explicit TestEventBaseBackend(int napiId) : napiId_(napiId) {}
  int getNapiId() const override { return napiId_; }

 private:
  int napiId_;
};

} // namespace zelko

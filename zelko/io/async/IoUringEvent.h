// Drives an io_uring back end from an ordinary event base: the ring's
// descriptor (or an eventfd registered with the ring) is watched on the loop,
// completions are reaped when it turns readable, and submissions made during
// an iteration reach the kernel before the loop next waits.
//
//   IoUringEvent ev(&evb, IoUringOptions{}, /* useEventFd */ false);
//   ev.backend().submitSoon(entry);
//
// Loop thread only; destroy it before its event base.
#pragma once

#include <memory>

#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/IoUringBackend.h>

namespace zelko {

class IoUringEvent : public EventHandler, public EventBase::LoopCallback {
 public:
  // Throws what the back end throws, and std::runtime_error "cannot register
  // eventfd" when the kernel refuses the eventfd.
  IoUringEvent(EventBase* evb, IoUringOptions options, bool useEventFd);
  ~IoUringEvent() override;

  IoUringBackend& backend() { return backend_; }

  void handlerReady(uint16_t events) noexcept override;
  void runLoopCallback() noexcept override;

 private:
  EventBase* evb_;
  IoUringBackend backend_;
  int eventFd_{-1};
};

} // namespace zelko

// An io_uring of its own for an event base that runs on another back end, so
// io_uring sockets can live there too:
//
//   IoUringEventBaseLocal::attach(&evb, std::move(opts), false);
//   IoUringBackend* b = IoUringEventBaseLocal::try_get(&evb);
//
// The io_uring goes with its event base.
#pragma once

#include <zelko/io/async/IoUringOptions.h>

namespace zelko {

class EventBase;
class IoUringBackend;

class IoUringEventBaseLocal {
 public:
  // The back end attached to `evb`, or null. Throws std::runtime_error
  // "EventBaseLocal is already destructed" after process teardown.
  static IoUringBackend* try_get(EventBase* evb);
  // Attaches a new io_uring to `evb` (its loop thread). Throws
  // std::runtime_error "this event base already has a local io_uring
  // attached", the teardown error above, or what the io_uring throws.
  static void attach(EventBase* evb, IoUringOptions options, bool useEventFd);
};

} // namespace zelko

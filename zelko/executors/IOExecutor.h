// An executor that can hand out an event loop on which I/O objects (sockets,
// timeouts, pipes) are created: an event loop itself or a pool of loops.
#pragma once

#include <zelko/Executor.h>

namespace zelko {

class EventBase;

class IOExecutor : public virtual Executor {
 public:
  ~IOExecutor() override = default;

  // A loop of this executor; the caller uses it only on that loop's thread.
  virtual EventBase* getEventBase() = 0;
};

} // namespace zelko

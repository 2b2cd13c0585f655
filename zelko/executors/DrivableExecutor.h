// An executor whose owner runs the queued work itself by calling drive() in
// its own thread (an event loop driven one pass at a time).
//   while (!done) { evb.drive(); }
#pragma once

#include <zelko/Executor.h>

namespace zelko {

class DrivableExecutor : public virtual Executor {
 public:
  ~DrivableExecutor() override = default;

  // Runs queued work in the calling thread; may block until work arrives.
  virtual void drive() = 0;
};

} // namespace zelko

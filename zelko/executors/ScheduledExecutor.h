// An executor that can run a function at a point in time.
//   exec.schedule([] { tick(); }, std::chrono::milliseconds(50));
#pragma once

#include <chrono>
#include <stdexcept>

#include <zelko/Executor.h>

namespace zelko {

class ScheduledExecutor : public virtual Executor {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  ~ScheduledExecutor() override = default;

  void add(Func) override = 0;

  // Runs func once `dur` has passed.
  void schedule(Func&& func, Duration dur) { scheduleAt(std::move(func), now() + dur); }

  // Runs func at `t`; throws std::logic_error "unimplemented" unless overridden.
  virtual void scheduleAt(Func&& /* func */, TimePoint const& /* t */) {
    throw std::logic_error("unimplemented");
  }

  virtual TimePoint now() { return std::chrono::steady_clock::now(); }
};

} // namespace zelko

// The time-out of a fiber's baton wait, armed on the wheel timer of the
// fiber manager's loop while the fiber is parked.
//   zelko::fibers::Baton::TimeoutHandler h;
//   fm.addTask([&] { baton.wait(h); });                       // parks
//   fm.addTask([&] { h.scheduleTimeout(std::chrono::milliseconds(50)); });
#pragma once

#include <chrono>
#include <functional>

#include <zelko/fibers/Baton.h>
#include <zelko/io/async/HHWheelTimer.h>

namespace zelko::fibers {

class Baton::TimeoutHandler final : private HHWheelTimer::Callback {
 public:
  TimeoutHandler() = default;

  // Fires after `timeout` on the bound manager's wheel; 0 or less schedules
  // nothing. Throws std::logic_error when no fiber wait bound it to a
  // manager whose loop has a wheel.
  void scheduleTimeout(std::chrono::milliseconds timeout);

 private:
  friend class Baton;

  void timeoutExpired() noexcept override { timeoutFunc_(); }
  void callbackCanceled() noexcept override {}

  std::function<void()> timeoutFunc_;
  FiberManager* fiberManager_{nullptr};
};

} // namespace zelko::fibers

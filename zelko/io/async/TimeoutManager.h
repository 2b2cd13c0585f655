// What an event loop offers to one-shot timeouts (AsyncTimeout), plus a
// service of its own: run a function once after a delay.
//   evb.runAfterDelay([] { retry(); }, 250);
// Every operation runs on the manager's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <zelko/Function.h>

namespace zelko {

class AsyncTimeout;

class TimeoutManager {
 public:
  using timeout_type = std::chrono::milliseconds;
  using timeout_type_high_res = std::chrono::microseconds;

  enum class InternalEnum { INTERNAL = 0, NORMAL = 1 };

  TimeoutManager();
  TimeoutManager(const TimeoutManager&) = delete;
  TimeoutManager& operator=(const TimeoutManager&) = delete;
  // Deletes the pending delayed functions unrun.
  virtual ~TimeoutManager();

  virtual void attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) = 0;
  virtual void detachTimeoutManager(AsyncTimeout* obj) = 0;
  // False when the back end refuses the registration.
  virtual bool scheduleTimeout(AsyncTimeout* obj, timeout_type timeout) = 0;
  // Default: rounds up to whole milliseconds and calls scheduleTimeout.
  virtual bool scheduleTimeoutHighRes(AsyncTimeout* obj, timeout_type_high_res timeout);
  virtual void cancelTimeout(AsyncTimeout* obj) = 0;
  // Tells the loop that handling has begun in the current pass.
  virtual void bumpHandlingTime() = 0;
  virtual bool isInTimeoutManagerThread() = 0;

  // Runs cob once after `milliseconds`; throws std::system_error when the
  // timeout cannot be scheduled.
  void runAfterDelay(Function<void()> cob, uint32_t milliseconds, InternalEnum internal = InternalEnum::NORMAL);
  // Same, reporting failure as false (the function is then destroyed).
  bool tryRunAfterDelay(Function<void()> cob, uint32_t milliseconds, InternalEnum internal = InternalEnum::NORMAL);

  // Deletes every pending delayed function without running it; returns how many.
  size_t clearCobTimeouts();

 protected:
  class CobTimeouts;

 private:
  std::unique_ptr<CobTimeouts> cobTimeouts_;
};

} // namespace zelko

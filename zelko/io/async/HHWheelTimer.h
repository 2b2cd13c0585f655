// A hashed hierarchical timer wheel: any number of callbacks share one
// AsyncTimeout of an event loop. Scheduling and cancelling only link or
// unlink a callback in a slot list; the loop sees one registration, the
// wheel's own wake-up.
//   struct Ping : zelko::HHWheelTimer::Callback {
//     void timeoutExpired() noexcept override { send(); }
//   } ping;
//   evb.timer().scheduleTimeout(&ping, std::chrono::milliseconds(500));
// Everything, callbacks included, runs on the owning loop's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/intrusive/list.hpp>

#include <zelko/Function.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/DelayedDestruction.h>

namespace zelko {

class RequestContext;

template <class Duration>
class HHWheelTimerBase final : private AsyncTimeout, public DelayedDestruction {
 public:
  using UniquePtr = std::unique_ptr<HHWheelTimerBase, Destructor>;
  using SharedPtr = std::shared_ptr<HHWheelTimerBase>;

  static int DEFAULT_TICK_INTERVAL;

  static constexpr uint32_t WHEEL_BUCKETS = 4;
  static constexpr uint32_t WHEEL_BITS = 8;
  static constexpr uint32_t WHEEL_SIZE = 1u << WHEEL_BITS;
  static constexpr uint32_t WHEEL_MASK = WHEEL_SIZE - 1;
  static constexpr uint32_t LARGEST_SLOT = 0xffffffffu;

  class Callback
      : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    // Unschedules (without callbackCanceled()).
    virtual ~Callback();

    virtual void timeoutExpired() noexcept = 0;
    // Called by cancelAll(); by default runs timeoutExpired().
    virtual void callbackCanceled() noexcept { timeoutExpired(); }

    void cancelTimeout() {
      if (wheel_) {
        cancelTimeoutImpl();
      }
    }
    bool isScheduled() const { return wheel_ != nullptr; }
    // Time left, truncated to whole units; 0 when not positive.
    Duration getTimeRemaining() const { return getTimeRemaining(std::chrono::steady_clock::now()); }
    Duration getTimeRemaining(std::chrono::steady_clock::time_point now) const {
      if (now >= expiration_) {
        return Duration(0);
      }
      return std::chrono::duration_cast<Duration>(expiration_ - now);
    }

   private:
    friend class HHWheelTimerBase;
    void setScheduled(HHWheelTimerBase* wheel, std::chrono::steady_clock::time_point deadline);
    void cancelTimeoutImpl();

    HHWheelTimerBase* wheel_{nullptr};
    std::chrono::steady_clock::time_point expiration_{};
    int bucket_{-1};
    std::shared_ptr<RequestContext> requestContext_;
  };

  // The tick interval is at least one unit.
  explicit HHWheelTimerBase(TimeoutManager* timeoutManager,
                            Duration intervalDuration = Duration(DEFAULT_TICK_INTERVAL),
                            InternalEnum internal = InternalEnum::NORMAL,
                            Duration defaultTimeoutDuration = Duration(-1));

  template <typename... Args>
  static UniquePtr newTimer(Args&&... args) {
    return UniquePtr(new HHWheelTimerBase(std::forward<Args>(args)...));
  }

  // Cancels every scheduled callback, calling callbackCanceled() on each;
  // returns how many.
  size_t cancelAll();

  Duration getTickInterval() const { return interval_; }
  Duration getDefaultTimeout() const { return defaultTimeout_; }
  void setDefaultTimeout(Duration timeout) { defaultTimeout_ = timeout; }

  // Negative timeouts count as 0; a scheduled callback is moved.
  void scheduleTimeout(Callback* callback, Duration timeout);
  // Requires a default timeout.
  void scheduleTimeout(Callback* callback);
  // Wraps fn in a heap callback that deletes itself after running.
  void scheduleTimeoutFn(Function<void()> fn, Duration timeout);

  size_t count() const { return count_; }
  bool isDetachable() const { return !AsyncTimeout::isScheduled(); }

  using AsyncTimeout::attachEventBase;
  using AsyncTimeout::detachEventBase;
  using AsyncTimeout::getTimeoutManager;

 protected:
  ~HHWheelTimerBase() override;

 private:
  using CallbackList = boost::intrusive::list<Callback, boost::intrusive::constant_time_size<false>>;

  void timeoutExpired() noexcept override;
  void scheduleTimeoutImpl(Callback* callback, int64_t dueTick, int64_t nextTickToProcess, int64_t nextTick);
  bool cascadeTimers(int bucket, int tick, std::chrono::steady_clock::time_point curTime);
  void scheduleNextTimeout(int64_t nextTick);
  void scheduleNextTimeout(int64_t nextTick, int64_t ticks);
  size_t cancelTimeoutsFromList(CallbackList& timeouts);
  int64_t calcNextTick(std::chrono::steady_clock::time_point curTime) const;
  int64_t calcNextTick() const { return calcNextTick(std::chrono::steady_clock::now()); }
  int64_t timeToWheelTicks(Duration t) const;

  static uint64_t divide(uint64_t x, uint64_t reciprocal) {
    if (reciprocal == 0) {
      return x;
    }
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * reciprocal) >> 64);
  }

  uint64_t tickDivisor_;
  uint64_t nanosTickDivisor_;
  Duration interval_;
  Duration defaultTimeout_;
  std::array<std::array<CallbackList, WHEEL_SIZE>, WHEEL_BUCKETS> buckets_;
  std::array<uint64_t, WHEEL_SIZE / 64> bitmap_{};
  int64_t expireTick_{1};
  size_t count_{0};
  std::chrono::steady_clock::time_point startTime_;
  bool* processingCallbacksGuard_{nullptr};
  CallbackList timeoutsToRunNow_;
};

// Defined per resolution in the source; declared here so that no use
// instantiates the generic member first.
template <>
int HHWheelTimerBase<std::chrono::milliseconds>::DEFAULT_TICK_INTERVAL;
template <>
int HHWheelTimerBase<std::chrono::microseconds>::DEFAULT_TICK_INTERVAL;

using HHWheelTimer = HHWheelTimerBase<std::chrono::milliseconds>;
using HHWheelTimerHighRes = HHWheelTimerBase<std::chrono::microseconds>;

extern template class HHWheelTimerBase<std::chrono::milliseconds>;
extern template class HHWheelTimerBase<std::chrono::microseconds>;

} // namespace zelko

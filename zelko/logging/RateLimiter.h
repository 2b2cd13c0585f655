// Lets at most maxPerInterval events through per interval, without locks.
// Meant as a function-local static of a rate-limited log statement:
//   static zelko::logging::IntervalRateLimiter limiter(1, std::chrono::seconds(1));
//   if (limiter.check()) { ...log... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace zelko::logging {

class IntervalRateLimiter {
 public:
  using clock = std::chrono::steady_clock;

  constexpr IntervalRateLimiter(uint64_t maxPerInterval, std::chrono::nanoseconds interval) noexcept
      : maxPerInterval_(maxPerInterval), interval_(interval.count()) {}

  // True when the event may pass.
  bool check() { return checkAt(coarseNow()); }

  // Called by check only; public so tests can drive time.
  bool checkSlow(int64_t now);
  // The same fast path with an explicit clock reading (nanoseconds).
  bool checkAt(int64_t now) {
    if (now < intervalEnd_.load(std::memory_order_acquire) &&
        count_.load(std::memory_order_acquire) >= maxPerInterval_) {
      return false;
    }
    uint64_t old = count_.fetch_add(1, std::memory_order_acq_rel);
    if (old < maxPerInterval_) {
      return true;
    }
    return checkSlow(now);
  }

  uint64_t countForTest() const { return count_.load(); }
  static int64_t coarseNow() noexcept;

 private:
  const uint64_t maxPerInterval_;
  const int64_t interval_;
  // All bits set so the very first event takes the slow path and starts the
  // first interval.
  std::atomic<uint64_t> count_{std::numeric_limits<uint64_t>::max()};
  std::atomic<int64_t> intervalEnd_{std::numeric_limits<int64_t>::min()};
};

} // namespace zelko::logging

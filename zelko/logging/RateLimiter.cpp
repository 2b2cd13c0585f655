#include <zelko/logging/RateLimiter.h>

#include <time.h>

namespace zelko::logging {

int64_t IntervalRateLimiter::coarseNow() noexcept {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool IntervalRateLimiter::checkSlow(int64_t now) {
  int64_t end = intervalEnd_.load(std::memory_order_acquire);
  if (now < end) {
    return false;
  }
  if (!intervalEnd_.compare_exchange_strong(end, now + interval_, std::memory_order_acq_rel)) {
    // Another thread has just started the new interval; this event loses.
    return false;
  }
  if (end == std::numeric_limits<int64_t>::min()) {
    // The first interval ever: the wrapped increments of the racing first
    // events already count towards it.
    return count_.fetch_add(1, std::memory_order_acq_rel) < maxPerInterval_;
  }
  count_.store(1, std::memory_order_release);
  return true;
}

} // namespace zelko::logging

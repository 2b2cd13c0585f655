// A counting semaphore whose wake-ups form a chain: one thread at a time is
// woken, at least minWakeInterval after the previous one, and it wakes the
// next (most recently arrived) sleeper only if permits remain. Bursts of
// posts thus wake few threads.
//   zelko::ThrottledLifoSem sem(std::chrono::microseconds(100));
//   sem.post(); sem.wait();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <zelko/synchronization/DistributedMutex.h>
#include <zelko/synchronization/SaturatingSemaphore.h>
#include <zelko/synchronization/WaitOptions.h>

namespace zelko {

class ThrottledLifoSem {
 public:
  static constexpr WaitOptions wait_options() { return {}; }

  explicit ThrottledLifoSem(std::chrono::nanoseconds minWakeInterval = {}, uint32_t initialValue = 0)
      : minWakeInterval_(minWakeInterval), state_(initialValue) {}
  ThrottledLifoSem(const ThrottledLifoSem&) = delete;
  ThrottledLifoSem& operator=(const ThrottledLifoSem&) = delete;
  // Unlinks leftover records without waking them; nobody may be waiting.
  ~ThrottledLifoSem();

  // True when a thread already inside a wait will take this permit.
  bool post();

  bool try_wait() {
    uint64_t s = state_.load(std::memory_order_acquire);
    while (count(s) != 0) {
      if (state_.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }

  bool try_wait_until(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt = wait_options());

  template <class Rep, class Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout, const WaitOptions& opt = wait_options()) {
    return try_wait_until(std::chrono::steady_clock::now() + timeout, opt);
  }

  void wait(const WaitOptions& opt = wait_options()) { try_wait_until(std::chrono::steady_clock::time_point::max(), opt); }

  uint32_t valueGuess() const { return count(state_.load(std::memory_order_acquire)); }

 private:
  struct Waiter {
    SaturatingSemaphore<true> wakeup;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
  };

  static constexpr uint64_t kCountMask = 0xFFFFFFFFull;
  static constexpr uint64_t kWakingBit = uint64_t(1) << 32;
  static constexpr uint64_t kWaiterIncr = uint64_t(1) << 33;

  static uint32_t count(uint64_t s) { return static_cast<uint32_t>(s & kCountMask); }
  static uint64_t waiters(uint64_t s) { return s >> 33; }

  void maybeStartWakingChain();
  bool tryWaitUntilSlow(std::chrono::steady_clock::time_point deadline);

  // List operations; only inside critical sections of mutex_.
  void pushBack(Waiter* w);
  void unlink(Waiter* w);
  Waiter* popBack();

  alignas(64) const std::chrono::nanoseconds minWakeInterval_;
  alignas(64) std::atomic<uint64_t> state_;
  alignas(64) DistributedMutex mutex_;
  // Guarded by mutex_: sleeping waiters, most recent at the back.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
  alignas(64) std::chrono::steady_clock::time_point lastWakeTime_{};
};

} // namespace zelko

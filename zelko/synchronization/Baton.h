// A one-shot event: one thread posts, one thread waits. Waits spin briefly,
// then sleep on the word (giving idle memory back after a while).
//   zelko::Baton<> b;
//   std::thread t([&] { work(); b.post(); });
//   b.wait();   // or b.try_wait_for(std::chrono::seconds(1))
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <thread>

#include <zelko/detail/MemoryIdler.h>
#include <zelko/futures/detail/AsyncTrace.h>
#include <zelko/synchronization/WaitOptions.h>

namespace zelko {

template <bool MayBlock = true, template <typename> class Atom = std::atomic>
class Baton {
 public:
  static constexpr WaitOptions wait_options() { return {}; }

  constexpr Baton() noexcept : state_(INIT) {}
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  // Lets the owner use the baton again; no thread may be waiting.
  void reset() noexcept { state_.store(INIT, std::memory_order_relaxed); }

  bool ready() const noexcept {
    auto s = state_.load(std::memory_order_acquire);
    return s == EARLY_DELIVERY || s == LATE_DELIVERY;
  }

  void post() noexcept {
    if (!MayBlock) {
      state_.store(EARLY_DELIVERY, std::memory_order_release);
      return;
    }
    uint32_t before = state_.load(std::memory_order_acquire);
    if (before == TIMED_OUT) {
      return;
    }
    if (before == INIT &&
        state_.compare_exchange_strong(before, EARLY_DELIVERY, std::memory_order_release, std::memory_order_acquire)) {
      return;
    }
    if (before == TIMED_OUT) {
      return;
    }
    // A waiter is asleep (or committed to sleep): hand over and wake it.
    state_.store(LATE_DELIVERY, std::memory_order_release);
    detail::exec_futex::wake(&state_, 1);
  }

  void wait(const WaitOptions& opt = wait_options()) noexcept {
    if (try_wait()) {
      return;
    }
    tryWaitSlow(std::chrono::steady_clock::time_point::max(), opt);
  }

  bool try_wait() const noexcept { return ready(); }

  template <typename Rep, typename Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout,
                    const WaitOptions& opt = wait_options()) noexcept {
    if (try_wait()) {
      return true;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return tryWaitSlow(deadline, opt);
  }

  template <typename Duration>
  bool try_wait_until(const std::chrono::time_point<std::chrono::steady_clock, Duration>& deadline,
                      const WaitOptions& opt = wait_options()) noexcept {
    if (try_wait()) {
      return true;
    }
    return tryWaitSlow(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline), opt);
  }

  template <typename Rep, typename Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) noexcept {
    return try_wait_for(timeout);
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) noexcept { return try_wait_until(deadline); }

 private:
  enum State : uint32_t { INIT = 0, EARLY_DELIVERY = 1, WAITING = 2, LATE_DELIVERY = 3, TIMED_OUT = 4 };

  bool tryWaitSlow(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt) noexcept {
    using namespace std::chrono;
    if (opt.logging_enabled()) {
      auto left = deadline == steady_clock::time_point::max() ? milliseconds::max()
                                                               : duration_cast<milliseconds>(deadline - steady_clock::now());
      async_tracing::logBlockingOperation(left);
    }
    switch (detail::spin_pause_until(deadline, opt, [this] { return ready(); })) {
      case detail::spin_result::success:
        return true;
      case detail::spin_result::timeout:
        return false;
      case detail::spin_result::advance:
        break;
    }
    if (!MayBlock) {
      while (!ready()) {
        if (deadline != steady_clock::time_point::max() && steady_clock::now() >= deadline) {
          return false;
        }
        std::this_thread::yield();
      }
      return true;
    }
    uint32_t expected = INIT;
    if (!state_.compare_exchange_strong(expected, WAITING, std::memory_order_acq_rel)) {
      // Posted while we were spinning.
      assert(expected == EARLY_DELIVERY);
      return true;
    }
    while (true) {
      auto rv = detail::MemoryIdler::futexWaitUntil(state_, WAITING, deadline, ~0u,
                                                   detail::MemoryIdler::defaultIdleTimeout.load(), 1024, 0.5f);
      if (rv == detail::exec_futex::Result::TIMEDOUT) {
        // A post racing with the time-out may already have stored the late
        // delivery; only an unposted baton times out.
        uint32_t w = WAITING;
        if (state_.compare_exchange_strong(w, TIMED_OUT, std::memory_order_acq_rel)) {
          return false;
        }
        return true;
      }
      if (state_.load(std::memory_order_acquire) == LATE_DELIVERY) {
        return true;
      }
    }
  }

  Atom<uint32_t> state_;
};

} // namespace zelko



// A one-shot flag: posted once (and for good), waited on by any number of
// threads. With MayBlock a waiter sleeps on a futex after spinning; without
// it a waiter only spins and yields.
//   zelko::SaturatingSemaphore<true> ready;
//   ready.post();                     // from any thread
//   ready.wait();                     // or try_wait_until(deadline)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <zelko/detail/MemoryIdler.h>
#include <zelko/synchronization/WaitOptions.h>
#include <zelko/synchronization/detail/ExecFutex.h>

namespace zelko {

template <bool MayBlock, template <typename> class Atom = std::atomic>
class SaturatingSemaphore {
 public:
  static constexpr WaitOptions wait_options() { return {}; }

  constexpr SaturatingSemaphore() noexcept : state_(NOTREADY) {}

  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == READY; }
  // Lets the owner reuse the flag; nobody may be waiting.
  void reset() noexcept { state_.store(NOTREADY, std::memory_order_relaxed); }

  void post() noexcept {
    if (!MayBlock) {
      state_.store(READY, std::memory_order_release);
      return;
    }
    uint32_t before = NOTREADY;
    if (!state_.compare_exchange_strong(before, READY, std::memory_order_acq_rel, std::memory_order_acquire)) {
      postSlowWaiterMayBlock(before);
    }
  }

  void wait(const WaitOptions& opt = wait_options()) noexcept {
    try_wait_until(std::chrono::steady_clock::time_point::max(), opt);
  }
  bool try_wait() noexcept { return ready(); }

  template <typename Clock, typename Duration>
  bool try_wait_until(const std::chrono::time_point<Clock, Duration>& deadline,
                      const WaitOptions& opt = wait_options()) noexcept {
    if (ready()) {
      return true;
    }
    return tryWaitSlow(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline), opt);
  }

  template <class Rep, class Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& duration,
                    const WaitOptions& opt = wait_options()) noexcept {
    if (ready()) {
      return true;
    }
    return tryWaitSlow(std::chrono::steady_clock::now() + duration, opt);
  }

 private:
  enum State : uint32_t { NOTREADY = 0, READY = 1, BLOCKED = 2 };

  void postSlowWaiterMayBlock(uint32_t before) noexcept {
    while (true) {
      if (before == NOTREADY) {
        if (state_.compare_exchange_strong(before, READY, std::memory_order_acq_rel, std::memory_order_acquire)) {
          return;
        }
      } else if (before == READY) {
        before = state_.load(std::memory_order_seq_cst);
        if (before == READY) {
          return;
        }
      } else {
        if (state_.compare_exchange_strong(before, READY, std::memory_order_acq_rel, std::memory_order_acquire)) {
          detail::exec_futex::wake(&state_);
          return;
        }
      }
    }
  }

  bool tryWaitSlow(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt) noexcept {
    using namespace std::chrono;
    switch (detail::spin_pause_until(deadline, opt, [this] { return ready(); })) {
      case detail::spin_result::success:
        return true;
      case detail::spin_result::timeout:
        return false;
      case detail::spin_result::advance:
        break;
    }
    if (!MayBlock) {
      while (true) {
        if (ready()) {
          return true;
        }
        if (deadline != steady_clock::time_point::max() && steady_clock::now() >= deadline) {
          return false;
        }
        std::this_thread::yield();
      }
    }
    uint32_t before = state_.load(std::memory_order_acquire);
    while (before == NOTREADY &&
           !state_.compare_exchange_strong(before, BLOCKED, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if (before == READY) {
      return true;
    }
    while (true) {
      if (deadline != steady_clock::time_point::max() && steady_clock::now() >= deadline) {
        // Checked here too: the idler's first sleep may end exactly at the deadline.
        return ready();
      }
      auto rv = detail::MemoryIdler::futexWaitUntil(state_, BLOCKED, deadline, ~0u,
                                                   detail::MemoryIdler::defaultIdleTimeout.load(), 1024, 0.5f);
      if (rv == detail::exec_futex::Result::TIMEDOUT) {
        return ready();
      }
      if (ready()) {
        return true;
      }
    }
  }

  Atom<uint32_t> state_;
};

} // namespace zelko

// How a wait spins before it sleeps, and whether it reports itself.
//   baton.try_wait_for(10ms, zelko::WaitOptions().spin_max(std::chrono::microseconds(50)));
#pragma once

#include <chrono>
#include <cstdint>

namespace zelko {

class WaitOptions {
 public:
  struct Defaults {
    static constexpr std::chrono::nanoseconds spin_max = std::chrono::nanoseconds(2000);
    static constexpr bool logging_enabled = true;
  };

  std::chrono::nanoseconds spin_max() const { return spin_max_; }
  WaitOptions& spin_max(std::chrono::nanoseconds dur) {
    spin_max_ = dur;
    return *this;
  }
  bool logging_enabled() const { return logging_enabled_; }
  WaitOptions& logging_enabled(bool enable) {
    logging_enabled_ = enable;
    return *this;
  }

 private:
  std::chrono::nanoseconds spin_max_ = Defaults::spin_max;
  bool logging_enabled_ = Defaults::logging_enabled;
};

namespace detail {

enum class spin_result { success, timeout, advance };

inline void asm_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins up to the options' limit while `f` returns false. `success` when f
// returned true, `timeout` when the deadline passed, `advance` when the spin
// budget ran out first.
template <typename Clock, typename Duration, typename F>
spin_result spin_pause_until(const std::chrono::time_point<Clock, Duration>& deadline, const WaitOptions& opt,
                             F f) {
  if (opt.spin_max() <= opt.spin_max().zero()) {
    return spin_result::advance;
  }
  if (f()) {
    return spin_result::success;
  }
  if (deadline == std::chrono::time_point<Clock, Duration>::min()) {
    return spin_result::timeout;
  }
  auto tbegin = Clock::now();
  while (true) {
    if (f()) {
      return spin_result::success;
    }
    auto const tnow = Clock::now();
    if (tnow >= deadline) {
      return spin_result::timeout;
    }
    // A clock that steps back extends nothing.
    tbegin = (std::min)(tbegin, tnow);
    if (tnow >= tbegin + opt.spin_max()) {
      return spin_result::advance;
    }
    asm_pause();
  }
}

} // namespace detail
} // namespace zelko

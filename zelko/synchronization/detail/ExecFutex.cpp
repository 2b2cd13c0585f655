#include <zelko/synchronization/detail/ExecFutex.h>

#include <zelko/synchronization/Futex.h>

namespace zelko::detail::exec_futex {

Result wait(const std::atomic<uint32_t>* word, uint32_t expected,
            const std::chrono::steady_clock::time_point* deadline, uint32_t waitMask) noexcept {
  switch (futexWaitImpl(word, expected, nullptr, deadline, waitMask)) {
    case FutexResult::ValueMismatch:
      return Result::VALUE_CHANGED;
    case FutexResult::Woken:
      return Result::AWOKEN;
    case FutexResult::Interrupted:
      return Result::INTERRUPTED;
    case FutexResult::TimedOut:
      return Result::TIMEDOUT;
  }
  return Result::AWOKEN;
}

int wake(const std::atomic<uint32_t>* word, int count, uint32_t wakeMask) noexcept {
  return futexWakeImpl(word, count, wakeMask);
}

} // namespace zelko::detail::exec_futex

#include <zelko/synchronization/detail/ExecFutex.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zelko::detail::exec_futex {

Result wait(const std::atomic<uint32_t>* word, uint32_t expected,
            const std::chrono::steady_clock::time_point* deadline, uint32_t waitMask) noexcept {
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != nullptr) {
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, which is
    // what the steady clock reads on Linux.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) {
      ns = 0;
    }
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    tsp = &ts;
  }
  long rv = ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                      expected, tsp, nullptr, waitMask);
  if (rv == 0) {
    return Result::AWOKEN;
  }
  switch (errno) {
    case ETIMEDOUT:
      return Result::TIMEDOUT;
    case EINTR:
      return Result::INTERRUPTED;
    case EWOULDBLOCK:
      return Result::VALUE_CHANGED;
    default:
      return Result::VALUE_CHANGED;
  }
}

int wake(const std::atomic<uint32_t>* word, int count, uint32_t wakeMask) noexcept {
  long rv = ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG,
                      count, nullptr, nullptr, wakeMask);
  return rv < 0 ? 0 : static_cast<int>(rv);
}

} // namespace zelko::detail::exec_futex

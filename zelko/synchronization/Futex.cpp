#include <zelko/synchronization/Futex.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <zelko/synchronization/ParkingLot.h>

namespace zelko::detail {

namespace {

timespec toTimespec(std::chrono::nanoseconds ns) {
  auto count = ns.count();
  if (count < 0) {
    count = 0;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(count / 1000000000);
  ts.tv_nsec = static_cast<long>(count % 1000000000);
  return ts;
}

ParkingLot<std::uint32_t>& emulatedFutexLot() {
  static ParkingLot<std::uint32_t> lot;
  return lot;
}

} // namespace

FutexResult futexWaitImpl(
    const std::atomic<std::uint32_t>* futex,
    std::uint32_t expected,
    std::chrono::system_clock::time_point const* absSystemTime,
    std::chrono::steady_clock::time_point const* absSteadyTime,
    std::uint32_t waitMask) {
  int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
  timespec ts;
  timespec* timeout = nullptr;
  if (absSystemTime != nullptr) {
    op |= FUTEX_CLOCK_REALTIME;
    ts = toTimespec(absSystemTime->time_since_epoch());
    timeout = &ts;
  } else if (absSteadyTime != nullptr) {
    ts = toTimespec(absSteadyTime->time_since_epoch());
    timeout = &ts;
  }
  long rv = ::syscall(SYS_futex, futex, op, expected, timeout, nullptr, waitMask);
  if (rv == 0) {
    return FutexResult::Woken;
  }
  switch (errno) {
    case ETIMEDOUT:
      return FutexResult::TimedOut;
    case EINTR:
      return FutexResult::Interrupted;
    default:
      return FutexResult::ValueMismatch;
  }
}

int futexWakeImpl(const std::atomic<std::uint32_t>* futex, int count, std::uint32_t wakeMask) {
  long rv = ::syscall(
      SYS_futex, futex, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, wakeMask);
  return rv > 0 ? static_cast<int>(rv) : 0;
}

FutexResult futexWaitImpl(
    const EmulatedFutexAtomic<std::uint32_t>* futex,
    std::uint32_t expected,
    std::chrono::system_clock::time_point const* absSystemTime,
    std::chrono::steady_clock::time_point const* absSteadyTime,
    std::uint32_t waitMask) {
  auto check = [&] { return futex->load(std::memory_order_relaxed) == expected; };
  ParkResult res;
  if (absSystemTime != nullptr) {
    res = emulatedFutexLot().park_until(futex, waitMask, check, [] {}, *absSystemTime);
  } else if (absSteadyTime != nullptr) {
    res = emulatedFutexLot().park_until(futex, waitMask, check, [] {}, *absSteadyTime);
  } else {
    res = emulatedFutexLot().park(futex, waitMask, check, [] {});
  }
  switch (res) {
    case ParkResult::NotParked:
      return FutexResult::ValueMismatch;
    case ParkResult::TimedOut:
      return FutexResult::TimedOut;
    case ParkResult::Woken:
    default:
      return FutexResult::Woken;
  }
}

int futexWakeImpl(
    const EmulatedFutexAtomic<std::uint32_t>* futex, int count, std::uint32_t wakeMask) {
  int woken = 0;
  emulatedFutexLot().unpark(futex, [&](std::uint32_t const& mask) {
    if ((mask & wakeMask) == 0) {
      return UnparkControl::RetainContinue;
    }
    ++woken;
    if (count <= 1) {
      return UnparkControl::RemoveBreak;
    }
    --count;
    return UnparkControl::RemoveContinue;
  });
  return woken;
}

} // namespace zelko::detail

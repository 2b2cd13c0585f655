// Sleeping on a 32-bit word: the kernel futex, or its user-space emulation
// over the parking lot for EmulatedFutexAtomic words.
//
// A waiter sleeps only while the word holds the expected value; a waker
// changes the word first, then wakes. Masks select which waiters a wake may
// reach (a waiter is woken when its mask and the wake mask share a bit).
//
//   zelko::detail::Futex<> word{0};
//   zelko::detail::futexWait(&word, 0);            // in one thread
//   word.store(1); zelko::detail::futexWake(&word); // in another
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zelko::detail {

enum class FutexResult : int {
  ValueMismatch = 0, // the word did not hold the expected value
  Woken = 1,         // woken (or a spurious kernel return)
  Interrupted = 2,   // a signal ended the kernel wait
  TimedOut = 3,      // the deadline passed
};

// Same layout as std::atomic<T>; selects the parking-lot emulation.
template <typename T>
struct EmulatedFutexAtomic : public std::atomic<T> {
  EmulatedFutexAtomic() noexcept = default;
  constexpr /* implicit */ EmulatedFutexAtomic(T init) noexcept : std::atomic<T>(init) {}
  EmulatedFutexAtomic(EmulatedFutexAtomic const&) = delete;
  EmulatedFutexAtomic& operator=(EmulatedFutexAtomic const&) = delete;
  using std::atomic<T>::operator=;
};

template <template <typename> class Atom = std::atomic>
using Futex = Atom<std::uint32_t>;

// Entry points; deadlines are absolute, null for none. With both given, the
// system-clock deadline counts.
FutexResult futexWaitImpl(
    const std::atomic<std::uint32_t>* futex,
    std::uint32_t expected,
    std::chrono::system_clock::time_point const* absSystemTime,
    std::chrono::steady_clock::time_point const* absSteadyTime,
    std::uint32_t waitMask);
FutexResult futexWaitImpl(
    const EmulatedFutexAtomic<std::uint32_t>* futex,
    std::uint32_t expected,
    std::chrono::system_clock::time_point const* absSystemTime,
    std::chrono::steady_clock::time_point const* absSteadyTime,
    std::uint32_t waitMask);

// Number of waiters woken, never negative.
int futexWakeImpl(const std::atomic<std::uint32_t>* futex, int count, std::uint32_t wakeMask);
int futexWakeImpl(
    const EmulatedFutexAtomic<std::uint32_t>* futex, int count, std::uint32_t wakeMask);

constexpr std::uint32_t kFutexAllBits = 0xffffffff;
constexpr int kFutexWakeAll = std::numeric_limits<int>::max();

template <typename Futex>
FutexResult futexWait(const Futex* futex, std::uint32_t expected, std::uint32_t waitMask = kFutexAllBits) {
  return futexWaitImpl(futex, expected, nullptr, nullptr, waitMask);
}

// Waits until `deadline` of any clock; system and steady clocks pass
// through, other clocks are converted to a steady deadline.
template <typename Futex, class Clock, class Duration>
FutexResult futexWaitUntil(
    const Futex* futex,
    std::uint32_t expected,
    std::chrono::time_point<Clock, Duration> const& deadline,
    std::uint32_t waitMask = kFutexAllBits) {
  using namespace std::chrono;
  if constexpr (std::is_same_v<Clock, system_clock>) {
    auto d = time_point_cast<system_clock::duration>(deadline);
    return futexWaitImpl(futex, expected, &d, nullptr, waitMask);
  } else if constexpr (std::is_same_v<Clock, steady_clock>) {
    auto d = time_point_cast<steady_clock::duration>(deadline);
    return futexWaitImpl(futex, expected, nullptr, &d, waitMask);
  } else {
    auto d = steady_clock::now() + duration_cast<steady_clock::duration>(deadline - Clock::now());
    return futexWaitImpl(futex, expected, nullptr, &d, waitMask);
  }
}

template <typename Futex>
int futexWake(const Futex* futex, int count = kFutexWakeAll, std::uint32_t wakeMask = kFutexAllBits) {
  return futexWakeImpl(futex, count, wakeMask);
}

} // namespace zelko::detail

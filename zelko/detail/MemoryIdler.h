// Sleeps that give memory back when they last. A waiter sleeps for an idle
// time-out first; if nothing happened by then it flushes its allocator cache
// and releases the unused part of its stack before sleeping on.
//   auto r = zelko::detail::MemoryIdler::futexWaitUntil(word, expected, deadline);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <zelko/synchronization/detail/ExecFutex.h>

namespace zelko {

// The process id, cached once (refreshed in a forked child).
int get_cached_pid();

namespace detail {

// Raises std::runtime_error "mallctl[fn] cmd: text (err)".
[[noreturn]] void handleMallctlError(const char* fn, const char* cmd, int err);

struct MemoryIdler {
  using FutexResult = exec_futex::Result;

  // Idle time-out of every sleep that does not name its own; 5 s at start.
  static std::atomic<std::chrono::steady_clock::duration> defaultIdleTimeout;

  // Flushes the thread's allocator cache (only when running on jemalloc).
  static void flushLocalMallocCaches();

  // A spread time-out in [idle, idle * (1 + frac)), drawn per thread.
  static uint64_t getVariationTimeoutCount(uint64_t idleTimeoutNs, float timeoutVariationFrac);

  static bool isUnmapUnusedStackAvailable() noexcept;
  // True when the thread's stack may be partly released.
  static bool prepareUnmapUnusedStack();
  // Drops the stack pages below the current position minus `retain` bytes.
  static void unmapUnusedStack(size_t retain = 1024);

  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

  static FutexResult futexWaitUntil(std::atomic<uint32_t>& fut, uint32_t expected,
                                    std::chrono::steady_clock::time_point deadline, uint32_t waitMask = ~0u,
                                    std::chrono::steady_clock::duration idleTimeout = defaultIdleTimeout.load(),
                                    size_t stackToRetain = 1024, float timeoutVariationFrac = 0.5);

  static FutexResult futexWait(std::atomic<uint32_t>& fut, uint32_t expected, uint32_t waitMask = ~0u,
                               std::chrono::steady_clock::duration idleTimeout = defaultIdleTimeout.load(),
                               size_t stackToRetain = 1024, float timeoutVariationFrac = 0.5) {
    return futexWaitUntil(fut, expected, kNoDeadline, waitMask, idleTimeout, stackToRetain, timeoutVariationFrac);
  }
};

} // namespace detail
} // namespace zelko

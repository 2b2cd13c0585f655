// Identity of the calling thread: the thread library's handle and the kernel
// thread id (cached per thread, refetched after fork).
//
//   auto tid = zelko::getOSThreadID(); // one syscall per thread, then cached
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zelko {

// pthread_self() of the calling thread as an integer.
inline std::uint64_t getCurrentThreadID() {
  return static_cast<std::uint64_t>(pthread_self());
}

namespace detail {

// The kernel thread id, always by system call.
std::uint64_t getOSThreadIDSlow();

// Grows by one in every forked child, invalidating every per-thread cache.
extern std::atomic<std::uint64_t> osThreadIdForkEpoch;

struct OSThreadIdCache {
  std::uint64_t epoch = 0;
  std::uint64_t tid = 0;
};
extern thread_local OSThreadIdCache osThreadIdCache;

} // namespace detail

// The kernel thread id of the calling thread.
inline std::uint64_t getOSThreadID() {
  auto epoch = detail::osThreadIdForkEpoch.load(std::memory_order_relaxed);
  auto& cache = detail::osThreadIdCache;
  if (cache.epoch == epoch) {
    return cache.tid;
  }
  auto tid = detail::getOSThreadIDSlow();
  cache.epoch = epoch;
  cache.tid = tid;
  return tid;
}

} // namespace zelko

#include <zelko/synchronization/SharedMutex.h>

#include <sys/resource.h>

#include <cstring>

namespace zelko::shared_mutex_detail {

std::atomic<std::uint32_t> gMaxDeferredReaders{0};

std::uint32_t getMaxDeferredReadersSlow(std::atomic<std::uint32_t>& cache) {
  std::size_t cpus = CacheLocality::system().numCpus;
  std::size_t pow2 = 1;
  while (pow2 < cpus) {
    pow2 <<= 1;
  }
  auto value = static_cast<std::uint32_t>(std::min<std::size_t>(2 * pow2, 512));
  cache.store(value, std::memory_order_relaxed);
  return value;
}

long getCurrentThreadInvoluntaryContextSwitchCount() {
  struct rusage usage;
  std::memset(&usage, 0, sizeof(usage));
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
    return 0;
  }
  return usage.ru_nivcsw;
}

void throwOperationNotPermitted() {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
}

void throwDeadlockWouldOccur() {
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

} // namespace zelko::shared_mutex_detail

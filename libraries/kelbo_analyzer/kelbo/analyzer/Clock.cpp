#include <libraries/kelbo_analyzer/kelbo/analyzer/Clock.h>

namespace kelbo::analyzer {

std::uint64_t getThreadCpuTimeNanoseconds() noexcept {
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace kelbo::analyzer

// The two clocks of the tracing library. Every trace time stamp is steady-clock
// nanoseconds, so intervals recorded on different threads line up.
//   std::uint64_t t0 = kelbo::analyzer::getCurrentTimeNanoseconds();
//   std::uint64_t cpu = kelbo::analyzer::getThreadCpuTimeNanoseconds();
#pragma once

#include <cstdint>
#include <ctime>

namespace kelbo::analyzer {

// The steady (monotonic) clock in nanoseconds.
inline std::uint64_t getCurrentTimeNanoseconds() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// CPU time the calling thread has used, in nanoseconds; 0 when the clock
// cannot be read.
std::uint64_t getThreadCpuTimeNanoseconds() noexcept;

} // namespace kelbo::analyzer

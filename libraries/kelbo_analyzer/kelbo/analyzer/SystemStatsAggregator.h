// Samples system statistics on a thread of its own and records them as tracer
// counters ("enabled_cpu_mask" once per start, "cpu_load" and "mem_rss" once
// per period), so a trace shows machine load and process memory beside the
// traced intervals. The session layer runs one while a session asks for it:
//   kelbo::analyzer::traceSystemStatistic(kelbo::analyzer::EnabledSystemStatistic::CpuLoad);
//   kelbo::analyzer::enableTracing(true, false, /*systemStats=*/true);
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include <libraries/kelbo_analyzer/kelbo/analyzer/EnabledSystemStatistic.h>

namespace kelbo::analyzer {

class SystemStatsAggregator {
 public:
  // Samples the listed statistics (repetitions are harmless). A value the
  // sampler does not know throws std::out_of_range.
  explicit SystemStatsAggregator(std::span<const EnabledSystemStatistic> statistics);
  // As stop().
  ~SystemStatsAggregator();
  SystemStatsAggregator(const SystemStatsAggregator&) = delete;
  SystemStatsAggregator& operator=(const SystemStatsAggregator&) = delete;

  // Samples per second; the period is truncated to whole microseconds. A rate
  // that is not above 0 ends the process through a failed check.
  void setSampleRate(float sampleRateHz);
  std::int32_t samplePeriodUs() const noexcept { return samplePeriodUs_; }

  // (Re)starts the sampling thread.
  void start();
  // Ends the sampling thread and waits for it; nothing when none runs.
  void stop();

 private:
  void run();

  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_; // held by the sampling thread except while it waits
  std::condition_variable wakeUp_;
  std::array<bool, 3> enabled_{};
  std::int32_t samplePeriodUs_ = 1'000'000;
};

} // namespace kelbo::analyzer

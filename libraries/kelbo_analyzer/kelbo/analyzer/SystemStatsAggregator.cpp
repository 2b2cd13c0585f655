#include <libraries/kelbo_analyzer/kelbo/analyzer/SystemStatsAggregator.h>

#include <chrono>

#include <libraries/kelbo_analyzer/kelbo/analyzer/StaticString.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/stats/detail/Procfs.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("KelboAnalyzer:SystemStatsAggregator");

namespace kelbo::analyzer {
namespace {

std::size_t indexOf(EnabledSystemStatistic s) {
  return static_cast<std::size_t>(s);
}

} // namespace

SystemStatsAggregator::SystemStatsAggregator(std::span<const EnabledSystemStatistic> statistics) {
  for (EnabledSystemStatistic s : statistics) {
    enabled_.at(indexOf(s)) = true;
  }
}

SystemStatsAggregator::~SystemStatsAggregator() {
  stop();
}

void SystemStatsAggregator::setSampleRate(float sampleRateHz) {
  DOVU_CHECK_GT(sampleRateHz, 0.0f, "sampleRateHz must be a positive number larger than zero");
  samplePeriodUs_ = static_cast<std::int32_t>(1.0 / static_cast<double>(sampleRateHz) * 1'000'000.0);
}

void SystemStatsAggregator::start() {
  stop();
  running_.store(true);
  thread_ = std::thread([this] { run(); });
}

void SystemStatsAggregator::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    // Under the mutex, so the wake-up cannot fall between the thread's test
    // of the flag and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
  }
  wakeUp_.notify_all();
  thread_.join();
}

void SystemStatsAggregator::run() {
  if (enabled_[indexOf(EnabledSystemStatistic::EnabledCpuMask)]) {
    std::vector<bool> online = getEnabledCpuMask();
    unsigned long mask = 0;
    for (std::size_t i = 0; i < online.size() && i < 64; ++i) {
      if (online[i]) {
        mask |= 1UL << i;
      }
    }
    counter(StaticString::makeStatic("enabled_cpu_mask"), mask);
  }
  bool cpuLoad = enabled_[indexOf(EnabledSystemStatistic::CpuLoad)];
  bool memoryRss = enabled_[indexOf(EnabledSystemStatistic::MemoryRss)];
  if (!cpuLoad && !memoryRss) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_.load()) {
    if (cpuLoad) {
      std::vector<CpuUsage> cpus = getCpuStats();
      counter(StaticString::makeStatic("cpu_load"), cpus.empty() ? 0.0 : cpus.front().busy);
    }
    if (memoryRss) {
      counter(StaticString::makeStatic("mem_rss"), static_cast<long>(getMemoryStats().resident));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(samplePeriodUs_);
    wakeUp_.wait_until(lock, deadline, [this] { return !running_.load(); });
  }
}

} // namespace kelbo::analyzer

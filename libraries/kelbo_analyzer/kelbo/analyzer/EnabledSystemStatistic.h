// The statistics the system-statistics sampler knows (see SystemStatsAggregator.h).
#pragma once

#include <cstdint>

namespace kelbo::analyzer {

enum class EnabledSystemStatistic : std::uint32_t {
  EnabledCpuMask = 0, // counter "enabled_cpu_mask": bit i set when CPU i is online
  CpuLoad = 1,        // counter "cpu_load": busy percent of all CPUs together
  MemoryRss = 2,      // counter "mem_rss": resident bytes of the process
};

} // namespace kelbo::analyzer

// The statistics sampler: what it records, its period, and prompt stops.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/SystemStatsAggregator.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/stats/detail/Procfs.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>

namespace kelbo::analyzer {
namespace {

using Aggregator = testing::SessionTest;
using S = EnabledSystemStatistic;

// Samples of every thread, by counter name.
std::vector<CountingAction> samples(const detail::TracingResult& result, const std::string& name) {
  std::vector<CountingAction> out;
  for (const TracingLog& log : result.logs) {
    for (const CountingAction& c : log.counters) {
      if (name == c.name) {
        out.push_back(c);
      }
    }
  }
  return out;
}

std::uint64_t expectedMask() {
  std::vector<bool> online = getEnabledCpuMask();
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < online.size() && i < 64; ++i) {
    mask |= online[i] ? (1ULL << i) : 0;
  }
  return mask;
}

TEST_F(Aggregator, CpuMaskAloneIsRecordedOnceAndTheThreadEnds) {
  detail::startSession(testing::tracingOnly());
  const S stats[] = {S::EnabledCpuMask, S::EnabledCpuMask};
  SystemStatsAggregator sampler(stats);
  auto started = std::chrono::steady_clock::now();
  sampler.start();
  sampler.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  detail::TracingResult result = detail::stopSession();
  auto masks = samples(result, "enabled_cpu_mask");
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0].valueType, CountingAction::kUnsigned);
  EXPECT_EQ(masks[0].value.asUnsigned, expectedMask());
  EXPECT_NE(masks[0].value.asUnsigned, 0u);
}

TEST_F(Aggregator, EmptyListRecordsNothing) {
  detail::startSession(testing::tracingOnly());
  SystemStatsAggregator sampler({});
  sampler.start();
  sampler.stop();
  EXPECT_TRUE(detail::stopSession().logs.empty());
}

TEST_F(Aggregator, UnknownStatisticIsRefused) {
  const S stats[] = {S::CpuLoad, static_cast<S>(3)};
  EXPECT_THROW(SystemStatsAggregator sampler(stats), std::out_of_range);
}

TEST_F(Aggregator, SampleRateSetsThePeriodInMicroseconds) {
  struct Case {
    float hz;
    std::int32_t periodUs;
  };
  const Case cases[] = {{10.0f, 100'000}, {3.0f, 333'333}, {1.0f, 1'000'000}, {0.5f, 2'000'000}, {1e6f, 1}};
  SystemStatsAggregator sampler({});
  EXPECT_EQ(sampler.samplePeriodUs(), 1'000'000);
  for (const Case& c : cases) {
    sampler.setSampleRate(c.hz);
    EXPECT_EQ(sampler.samplePeriodUs(), c.periodUs) << c.hz;
  }
}

TEST(AggregatorDeathTest, RateNotAboveZeroEndsTheProcess) {
  for (float hz : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_DEATH(
        {
          SystemStatsAggregator sampler({});
          sampler.setSampleRate(hz);
        },
        "sampleRateHz > 0.0f.*sampleRateHz must be a positive number larger than zero");
  }
}

TEST_F(Aggregator, StopWithoutStartReturnsAtOnce) {
  SystemStatsAggregator sampler({});
  sampler.stop();
  sampler.stop();
}

TEST_F(Aggregator, StopWakesTheSamplerWithoutWaitingForItsPeriod) {
  detail::startSession(testing::tracingOnly());
  const S stats[] = {S::MemoryRss};
  SystemStatsAggregator sampler(stats);
  sampler.setSampleRate(0.1f); // ten seconds between samples
  for (int i = 0; i < 20; ++i) {
    sampler.start(); // also restarts a running sampler
  }
  // Let the last thread take its sample and settle into its long wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  sampler.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto rss = samples(detail::stopSession(), "mem_rss");
  EXPECT_GE(rss.size(), 1u);
  for (const auto& r : rss) {
    EXPECT_EQ(r.valueType, CountingAction::kSigned);
    EXPECT_GT(r.value.asSigned, 0);
  }
}

TEST_F(Aggregator, SessionWithStatisticsSamplesEachPeriod) {
  traceSystemStatistic(S::CpuLoad);
  traceSystemStatistic(S::MemoryRss);
  traceSystemStatistic(S::EnabledCpuMask);
  enableTracing(true, false, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  detail::TracingResult result = detail::stopSession();
  EXPECT_TRUE(result.config.systemStatsEnabled);
  auto load = samples(result, "cpu_load");
  auto rss = samples(result, "mem_rss");
  // One sample at the start and one per second.
  EXPECT_GE(load.size(), 2u);
  EXPECT_LE(load.size(), 4u);
  EXPECT_EQ(load.size(), rss.size());
  for (const auto& l : load) {
    EXPECT_EQ(l.valueType, CountingAction::kDouble);
    EXPECT_GE(l.value.asDouble, 0.0);
    EXPECT_LE(l.value.asDouble, 100.0);
  }
  EXPECT_NEAR(static_cast<double>(rss.back().value.asSigned), static_cast<double>(getMemoryStats().resident),
              0.2 * static_cast<double>(getMemoryStats().resident));
  EXPECT_EQ(samples(result, "enabled_cpu_mask").size(), 1u);
  // Nothing more is sampled once the session stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  detail::startSession(testing::tracingOnly());
  EXPECT_TRUE(samples(detail::stopSession(), "cpu_load").empty());
}

} // namespace
} // namespace kelbo::analyzer

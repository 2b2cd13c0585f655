// Session start and stop, per-thread logs and what a stopped session hands over.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>

namespace kelbo::analyzer {
namespace {

using testing::findLog;
using testing::runOnNamedThread;
using testing::tracingOnly;
using TraceSession = testing::SessionTest;

TEST_F(TraceSession, ThreadJoiningARunningSessionRecordsUnderItsName) {
  detail::startSession(tracingOnly());
  runOnNamedThread("late_joiner", [] {
    Tracer t("Work");
  });
  detail::TracingResult result = detail::stopSession();
  const TracingLog* log = findLog(result, "late_joiner");
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->intervals.size(), 1u);
  EXPECT_STREQ(log->intervals[0].name, "Work");
  EXPECT_EQ(log->intervals[0].trackId, -1);
}

TEST_F(TraceSession, EndedThreadStillContributesAndSilentThreadsDoNot) {
  runOnNamedThread("registered_early", [] { (void)detail::getThreadLocalSessionData(); });
  detail::startSession(tracingOnly());
  runOnNamedThread("ended_thread", [] { counter("depth", 3); });
  runOnNamedThread("named_only", [] { detail::setThreadNameInTracingLog("renamed"); });
  detail::TracingResult result = detail::stopSession();
  EXPECT_NE(findLog(result, "ended_thread"), nullptr);
  EXPECT_EQ(findLog(result, "named_only"), nullptr);
  EXPECT_EQ(findLog(result, "renamed"), nullptr);
  EXPECT_EQ(findLog(result, "registered_early"), nullptr);
  EXPECT_TRUE(result.config.tracingEnabled);
}

TEST_F(TraceSession, SecondStopHasNoFlagsAndNoLogs) {
  detail::startSession(tracingOnly());
  { Tracer t("Work"); }
  detail::TracingResult first = detail::stopSession();
  EXPECT_FALSE(first.logs.empty());
  detail::TracingResult second = detail::stopSession();
  EXPECT_FALSE(second.config.tracingEnabled);
  EXPECT_FALSE(second.config.systraceEnabled);
  EXPECT_FALSE(second.config.systemStatsEnabled);
  EXPECT_TRUE(second.logs.empty());
}

TEST_F(TraceSession, RestartDiscardsRecordsAndResetsCurrentTracks) {
  Track track;
  detail::startSession(tracingOnly());
  setCurrentTrack(track);
  { Tracer t("Before"); }
  detail::startSession(tracingOnly());
  { Tracer t("After"); }
  detail::TracingResult result = detail::stopSession();
  std::vector<std::string> names;
  std::vector<std::int32_t> tracks;
  for (const TracingLog& log : result.logs) {
    for (const TracingAction& a : log.intervals) {
      names.emplace_back(a.name);
      tracks.push_back(a.trackId);
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{"After"});
  EXPECT_EQ(tracks, std::vector<std::int32_t>{-1});
}

TEST_F(TraceSession, TrackNamesGoWithTheSessionThatIsStopped) {
  Track track;
  track.setName("camera");
  detail::startSession(tracingOnly());
  { Tracer t("Work"); }
  detail::TracingResult first = detail::stopSession();
  ASSERT_EQ(first.trackNames.count(track.id()), 1u);
  EXPECT_EQ(first.trackNames.at(track.id()), "camera");

  detail::startSession(tracingOnly());
  { Tracer t("Work"); }
  detail::TracingResult second = detail::stopSession();
  EXPECT_EQ(second.trackNames.count(track.id()), 0u);
}

TEST_F(TraceSession, NothingIsStoredAfterStop) {
  detail::startSession(tracingOnly());
  detail::TracingResult ignored = detail::stopSession();
  { Tracer t("Work"); }
  counter("depth", 1.5);
  asyncSectionBegin("upload", 1);
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 0);
  detail::startSession(SessionConfig{});
  EXPECT_TRUE(detail::stopSession().logs.empty());
}

TEST_F(TraceSession, SessionWithoutTracingStoresNothingAndKeepsNoThreadName) {
  SessionConfig cfg;
  cfg.systraceEnabled = false;
  detail::startSession(cfg);
  { Tracer t("Work"); }
  counter("depth", 1L);
  detail::TracingResult result = detail::stopSession();
  EXPECT_TRUE(result.logs.empty());
  EXPECT_FALSE(result.config.tracingEnabled);
}

TEST_F(TraceSession, EnableTracingConsumesPendingStatistics) {
  EXPECT_TRUE(traceSystemStatistic(EnabledSystemStatistic::MemoryRss));
  enableTracing(true, false, false);
  SessionConfig first = getSessionConfig();
  EXPECT_TRUE(first.tracingEnabled);
  ASSERT_EQ(first.systemStatistics.size(), 1u);
  EXPECT_EQ(first.systemStatistics[0], EnabledSystemStatistic::MemoryRss);
  enableTracing(true, false, false);
  EXPECT_TRUE(getSessionConfig().systemStatistics.empty());
  (void)detail::stopSession();
  EXPECT_FALSE(getSessionConfig().tracingEnabled);
}

TEST_F(TraceSession, ThreadNameTakenAtSessionStartAndReplaceable) {
  std::atomic<int> step{0};
  std::thread worker([&] {
    setThreadName("before_start");
    (void)detail::getThreadLocalSessionData();
    step = 1;
    while (step != 2) {
      std::this_thread::yield();
    }
    EXPECT_EQ(getThreadName(), "before_start");
    { Tracer t("Work"); }
    detail::setThreadNameInTracingLog("log_name");
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  detail::startSession(tracingOnly());
  step = 2;
  worker.join();
  detail::TracingResult result = detail::stopSession();
  EXPECT_NE(findLog(result, "log_name"), nullptr);
}

TEST_F(TraceSession, EventCountCountsIntervalsOfThisThread) {
  detail::startSession(tracingOnly());
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 0);
  { Tracer a("A"); }
  { Tracer b("B"); }
  counter("c", 1);
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 2);
}

TEST_F(TraceSession, MonotonicClockIsTheTracingClock) {
  std::uint64_t a = getMonotonicClockNanoseconds();
  std::uint64_t b = getMonotonicClockNanoseconds();
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0u);
}

TEST_F(TraceSession, TracingLogMoveLeavesSourceEmpty) {
  TracingLog log;
  log.threadName = "t";
  log.intervals.push_back({"a", 1, 2, -1});
  log.counters.push_back({"c", 1, CountingAction::kSigned, {}});
  log.asyncEvents.push_back({"s", 1, 1, AsyncAction::kBegin});
  TracingLog moved(std::move(log));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.threadName, "");
  EXPECT_FALSE(moved.empty());
  TracingLog assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(assigned.intervals.size(), 1u);
  TracingLog copy = assigned;
  EXPECT_EQ(copy.counters.size(), 1u);
  EXPECT_EQ(assigned.counters.size(), 1u);
}

// Many threads record while the main thread starts and stops sessions: every
// collected interval is whole and nothing crashes or races (run under TSan).
TEST_F(TraceSession, RecordingWhileSessionsStartAndStop) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stop, t] {
      Track track;
      int i = 0;
      while (!stop.load()) {
        if (i % 7 == 0) {
          setCurrentTrack(track);
        } else if (i % 7 == 3) {
          resetCurrentTrack();
        }
        Tracer outer("Outer");
        {
          Tracer inner("Inner");
          counter("iteration", static_cast<long>(i));
        }
        asyncSectionBegin("section", t);
        asyncSectionEnd("section", t);
        ++i;
      }
    });
  }
  std::size_t intervals = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < deadline) {
    detail::startSession(tracingOnly());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    detail::TracingResult result = detail::stopSession();
    for (const TracingLog& log : result.logs) {
      for (const TracingAction& a : log.intervals) {
        ASSERT_TRUE(std::string(a.name) == "Outer" || std::string(a.name) == "Inner");
        ASSERT_LE(a.startNs, a.stopNs);
        ++intervals;
      }
    }
  }
  stop = true;
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_GT(intervals, 0u);
}

} // namespace
} // namespace kelbo::analyzer

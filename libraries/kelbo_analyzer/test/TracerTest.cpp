// Intervals, tracks, counters, asynchronous sections and marker lines.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>

namespace kelbo::analyzer {
namespace {

using testing::tracingOnly;
using TracerTest = testing::SessionTest;

// The calling thread's log of the stopped session.
TracingLog stopAndTakeOwnLog(const std::string& ownName) {
  detail::TracingResult result = detail::stopSession();
  const TracingLog* log = testing::findLog(result, ownName);
  return log != nullptr ? *log : TracingLog{};
}

std::vector<std::string> intervalNames(const TracingLog& log) {
  std::vector<std::string> names;
  for (const TracingAction& a : log.intervals) {
    names.emplace_back(a.name);
  }
  return names;
}

TEST_F(TracerTest, NestedTracersAppendInnerFirstWithinOuterTimes) {
  detail::startSession(tracingOnly());
  {
    Tracer outer("Outer");
    Tracer inner("Inner");
  }
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(intervalNames(log), (std::vector<std::string>{"Inner", "Outer"}));
  const TracingAction& inner = log.intervals[0];
  const TracingAction& outer = log.intervals[1];
  EXPECT_LE(outer.startNs, inner.startNs);
  EXPECT_LE(inner.stopNs, outer.stopNs);
  EXPECT_LE(inner.startNs, inner.stopNs);
}

TEST_F(TracerTest, NothingStoredWithoutSession) {
  {
    Tracer t("Idle");
  }
  counter("idle", 1);
  asyncSectionBegin("idle", 1);
  detail::startSession(tracingOnly());
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  EXPECT_TRUE(log.empty());
}

TEST_F(TracerTest, TrackTakenAtConstructionSurvivesTrackChange) {
  Track first;
  Track second;
  EXPECT_NE(first.id(), second.id());
  EXPECT_EQ(static_cast<std::uint32_t>(first.id()) >> 28, 0x1u);
  detail::startSession(tracingOnly());
  setCurrentTrack(first);
  {
    Tracer t("OnFirst");
    setCurrentTrack(second);
  }
  {
    Tracer t("OnSecond");
    resetCurrentTrack();
  }
  {
    Tracer t("OnThread");
  }
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(log.intervals.size(), 3u);
  EXPECT_EQ(log.intervals[0].trackId, first.id());
  EXPECT_EQ(log.intervals[1].trackId, second.id());
  EXPECT_EQ(log.intervals[2].trackId, -1);
}

TEST_F(TracerTest, CounterOverloadsStoreTheirValueTypes) {
  detail::startSession(tracingOnly());
  counter("d", 0.25);
  counter("i", -5);
  counter("l", LONG_MIN);
  counter("u", 5UL);
  counter("umax", ULONG_MAX);
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(log.counters.size(), 5u);
  EXPECT_EQ(log.counters[0].valueType, CountingAction::kDouble);
  EXPECT_EQ(log.counters[0].value.asDouble, 0.25);
  EXPECT_EQ(log.counters[1].valueType, CountingAction::kSigned);
  EXPECT_EQ(log.counters[1].value.asSigned, -5);
  EXPECT_EQ(log.counters[2].value.asSigned, LONG_MIN);
  EXPECT_EQ(log.counters[3].valueType, CountingAction::kUnsigned);
  EXPECT_EQ(log.counters[3].value.asUnsigned, 5u);
  EXPECT_EQ(log.counters[4].value.asUnsigned, ULONG_MAX);
  EXPECT_LE(log.counters[0].timestampNs, log.counters[4].timestampNs);
}

TEST_F(TracerTest, AsyncSectionsMayEndOnAnotherThread) {
  detail::startSession(tracingOnly());
  asyncSectionBegin("Upload", 42);
  testing::runOnNamedThread("finisher", [] { asyncSectionEnd("Upload", 42); });
  detail::TracingResult result = detail::stopSession();
  const TracingLog* own = testing::findLog(result, getThreadName());
  const TracingLog* other = testing::findLog(result, "finisher");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(own->asyncEvents.size(), 1u);
  ASSERT_EQ(other->asyncEvents.size(), 1u);
  EXPECT_EQ(own->asyncEvents[0].phase, AsyncAction::kBegin);
  EXPECT_EQ(other->asyncEvents[0].phase, AsyncAction::kEnd);
  EXPECT_EQ(other->asyncEvents[0].id, 42);
  EXPECT_LE(own->asyncEvents[0].timestampNs, other->asyncEvents[0].timestampNs);
}

TEST_F(TracerTest, DspIntervalsKeepTheGivenTrackAndTimes) {
  detail::startSession(tracingOnly());
  Tracer::addDspTraceLocal("Dsp", 7u, 100, 50);
  Tracer::addDspTraceLocal("DspTrack", 0x10000003u, 1, 2);
  Tracer::addDspTraceLocal("DspHigh", 0xF0000000u, 3, 4);
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(log.intervals.size(), 3u);
  EXPECT_EQ(log.intervals[0].trackId, 7);
  EXPECT_EQ(log.intervals[0].startNs, 100u);
  EXPECT_EQ(log.intervals[0].stopNs, 50u);
  EXPECT_EQ(log.intervals[1].trackId, 0x10000003);
  EXPECT_EQ(static_cast<std::uint32_t>(log.intervals[2].trackId), 0xF0000000u);
  // Without a session nothing is stored.
  Tracer::addDspTraceLocal("Dsp", 7u, 1, 2);
  detail::startSession(tracingOnly());
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 0);
}

TEST_F(TracerTest, RestartedTracerEndsItsFirstIntervalFirst) {
  detail::startSession(tracingOnly());
  {
    Tracer t("Twice");
    std::uint64_t firstStart = t.startNs();
    t.startLocalInterval();
    EXPECT_GE(t.startNs(), firstStart);
  }
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(log.intervals.size(), 2u);
  EXPECT_LE(log.intervals[0].startNs, log.intervals[0].stopNs);
  EXPECT_LE(log.intervals[0].stopNs, log.intervals[1].startNs);
}

TEST_F(TracerTest, ExplicitStopThenScopeEndRecordsTwice) {
  detail::startSession(tracingOnly());
  {
    Tracer t("Stopped");
    t.stopLocalInterval();
  }
  TracingLog log = stopAndTakeOwnLog(getThreadName());
  ASSERT_EQ(log.intervals.size(), 2u);
  EXPECT_EQ(log.intervals[0].startNs, log.intervals[1].startNs);
  EXPECT_LE(log.intervals[0].stopNs, log.intervals[1].stopNs);
}

TEST_F(TracerTest, TracerSpanningSessionStartKeepsItsEarlierStart) {
  std::uint64_t sessionStart = 0;
  {
    Tracer t("Spanning");
    sessionStart = getMonotonicClockNanoseconds();
    detail::startSession(tracingOnly());
  }
  {
    Tracer t("EndsAfterStop");
    detail::TracingResult result = detail::stopSession();
    const TracingLog* log = testing::findLog(result, getThreadName());
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(intervalNames(*log), std::vector<std::string>{"Spanning"});
    EXPECT_LT(log->intervals[0].startNs, sessionStart);
  }
  // The tracer that ended after the stop stored nothing.
  detail::startSession(tracingOnly());
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 0);
}

TEST_F(TracerTest, TrackIdsCountUpWithTheTrackMarker) {
  Track a;
  Track b;
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a.id() & 0x70000000, 0x10000000);
}

class TracerMarkers : public TracerTest {
 protected:
  void SetUp() override {
    TracerTest::SetUp();
    systrace::systraceCreateDebug(path_.c_str());
  }
  void TearDown() override {
    TracerTest::TearDown();
    systrace::systraceDestroy();
  }
  std::string lastLine() {
    char buffer[128];
    int n = systrace::systraceReadContentsDebug(buffer, sizeof buffer);
    return n < 0 ? "<closed>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  std::string pid() { return std::to_string(::getpid()); }
  testing::TempDir dir_;
  std::string path_ = dir_.file("markers");
};

TEST_F(TracerMarkers, MarkersOnlyWhenTracingIsOff) {
  SessionConfig cfg;
  cfg.systraceEnabled = true;
  detail::startSession(cfg);
  {
    Tracer t("Detect");
    EXPECT_EQ(lastLine(), "B|" + pid() + "|Detect");
  }
  EXPECT_EQ(lastLine(), "E");
  counter("load", 0.5);
  EXPECT_EQ(lastLine(), "C|" + pid() + "|load|0.5");
  counter("big", 1234567L);
  EXPECT_EQ(lastLine(), "C|" + pid() + "|big|1.23457e+06");
  asyncSectionBegin("upload", 3);
  EXPECT_EQ(lastLine(), "S|" + pid() + "|upload|3");
  asyncSectionEnd("upload", 3);
  EXPECT_EQ(lastLine(), "F|" + pid() + "|upload|3");
  Tracer::addDspTraceLocal("Dsp", 1u, 1, 2);
  EXPECT_EQ(lastLine(), "");
  EXPECT_EQ(detail::getThreadLocalTracingLogEventCount(), 1); // the DSP interval only
  detail::TracingResult result = detail::stopSession();
  EXPECT_FALSE(result.config.tracingEnabled);
  // The session's stop closed the marker file.
  EXPECT_EQ(lastLine(), "<closed>");
}

TEST_F(TracerMarkers, NoMarkersWithoutSystrace) {
  detail::startSession(tracingOnly());
  {
    Tracer t("Detect");
  }
  counter("load", 1);
  EXPECT_EQ(lastLine(), "");
}

TEST(TracerPlatform, NoPerformanceCounterContexts) {
  EXPECT_FALSE(enablePerformanceCounters());
  EXPECT_EQ(detail::getTracerContext("Detect"), nullptr);
  EXPECT_EQ(detail::getCounterContext("load"), nullptr);
}

} // namespace
} // namespace kelbo::analyzer

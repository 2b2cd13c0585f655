// Trace-event text: exact forms of the events, the order they are written in,
// and JSON that stays valid whatever names and values hold.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/TraceOutput.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>

namespace kelbo::analyzer {
namespace {

using TraceOutputTest = testing::SessionTest;

TracingLog makeLog(const std::string& name, std::vector<TracingAction> intervals) {
  TracingLog log;
  log.threadName = name;
  log.intervals.assign(intervals.begin(), intervals.end());
  return log;
}

CountingAction signedSample(const char* name, std::uint64_t t, std::int64_t v) {
  CountingAction a{name, t, CountingAction::kSigned, {}};
  a.value.asSigned = v;
  return a;
}
CountingAction unsignedSample(const char* name, std::uint64_t t, std::uint64_t v) {
  CountingAction a{name, t, CountingAction::kUnsigned, {}};
  a.value.asUnsigned = v;
  return a;
}
CountingAction doubleSample(const char* name, std::uint64_t t, double v) {
  CountingAction a{name, t, CountingAction::kDouble, {}};
  a.value.asDouble = v;
  return a;
}

std::string write(detail::TracingResult& result) {
  std::ostringstream out;
  EXPECT_EQ(writeTracingLogsToOstream(result, out), 0);
  return out.str();
}

// Events of the written array, one per line, without the brackets.
std::vector<std::string> eventLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[" || line == "]" || line.empty()) {
      continue;
    }
    if (line.back() == ',') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// Runs python's json module on `text`; returns what the script printed.
vesk::testing::CommandResult python(const std::string& script, const std::string& text) {
  testing::TempDir dir;
  std::string path = dir.file("trace.json");
  std::ofstream(path, std::ios::binary) << text;
  return vesk::testing::runCommand(std::string("'") + VESK_TEST_PYTHON + "' -c '" + script + "' " + path);
}

TEST(TraceOutput, OneIntervalGivesTheFiveLines) {
  detail::TracingResult result;
  result.config.tracingEnabled = true;
  result.logs.push_back(makeLog("worker", {{"Detect", 1'000'000, 3'500'250, -1}}));
  EXPECT_EQ(write(result),
            "[\n"
            "{\"name\":\"thread_name\",\"ph\":\"M\",\"args\":{\"name\":\"worker\"},\"pid\":0,\"tid\":0},\n"
            "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"args\":{\"sort_index\":0},\"pid\":0,\"tid\":0},\n"
            "{\"name\":\"detect\",\"ph\":\"X\",\"ts\":1000.000,\"dur\":2500.250,\"pid\":0,\"tid\":0}\n"
            "]\n");
}

TEST(TraceOutput, TimesHaveThreeDecimalsOfTheUnit) {
  struct Case {
    std::uint64_t ns;
    std::uint64_t divisor;
    const char* expected;
  };
  const Case cases[] = {
      {1'000'000, 1000, "1000.000"},
      {2'500'250, 1000, "2500.250"},
      {5, 1000, "0.005"},
      {0, 1000, "0.000"},
      {999, 1000, "0.999"},
      {std::numeric_limits<std::uint64_t>::max(), 1000, "18446744073709551.615"},
      {1'500'000'000, 1'000'000'000, "1.500"},
      {7, 1, "7.000"},
      {1234, 0, "1.234"}, // a divisor of 0 means microseconds
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), "1.000"},
      {std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max(), "0.999"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    TraceEventFormatArrayT<std::ostream> events(out, c.divisor);
    events.addCompleteEvent("x", c.ns, c.ns, 0, 0);
    std::string expected =
        std::string("{\"name\":\"x\",\"ph\":\"X\",\"ts\":") + c.expected + ",\"dur\":0.000,\"pid\":0,\"tid\":0}";
    EXPECT_EQ(out.str(), expected) << c.ns << " / " << c.divisor;
  }
}

TEST(TraceOutput, CounterValuesInEveryForm) {
  struct Case {
    CountingAction sample;
    const char* value;
  };
  const Case cases[] = {
      {signedSample("C", 1000, -1), "-1"},
      {unsignedSample("C", 1000, static_cast<std::uint64_t>(-1)), "18446744073709551615"},
      {signedSample("C", 1000, LLONG_MIN), "-9223372036854775808"},
      {signedSample("C", 1000, 0), "0"},
      {doubleSample("C", 1000, 0.5), "0.500000"},
      {doubleSample("C", 1000, -2.25), "-2.250000"},
      // Never cut short: every digit of a large value is kept.
      {doubleSample("C", 1000, 1e30), "1000000000000000019884624838656.000000"},
      {doubleSample("C", 1000, -std::numeric_limits<double>::max()), nullptr},
      // JSON has no NaN or infinities.
      {doubleSample("C", 1000, std::nan("")), "null"},
      {doubleSample("C", 1000, std::numeric_limits<double>::infinity()), "null"},
      {doubleSample("C", 1000, -std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) {
    detail::TracingResult result;
    TracingLog log;
    log.counters.push_back(c.sample);
    result.logs.push_back(log);
    std::vector<std::string> lines = eventLines(write(result));
    ASSERT_EQ(lines.size(), 3u);
    std::string value = c.value != nullptr ? c.value : [] {
      char text[400];
      std::snprintf(text, sizeof text, "%.6f", -std::numeric_limits<double>::max());
      return std::string(text);
    }();
    EXPECT_EQ(lines[2], "{\"name\":\"c\",\"ph\":\"C\",\"ts\":1.000,\"args\":{\"value\":" + value +
                            "},\"pid\":0,\"tid\":0}");
  }
  // An unknown value type is skipped.
  detail::TracingResult result;
  TracingLog log;
  log.counters.push_back({"c", 1, 9, {}});
  result.logs.push_back(log);
  EXPECT_EQ(eventLines(write(result)).size(), 2u);
}

TEST(TraceOutput, NamesAreJsonStringsAndIntervalAndCounterNamesLowercase) {
  detail::TracingResult result;
  TracingLog log = makeLog("thread \"one\"\\", {{"Say \"Hi\"\\Path\n\x01", 1000, 500, -1}});
  log.counters.push_back(signedSample("Queue\tDepth", 2000, 3));
  log.asyncEvents.push_back({"Upload \"A\"", 3000, 5, AsyncAction::kBegin});
  log.asyncEvents.push_back({"Upload \"A\"", 4000, 5, AsyncAction::kEnd});
  log.asyncEvents.push_back({"Odd", 4000, 5, 7}); // unknown phase: skipped
  result.logs.push_back(log);
  std::vector<std::string> lines = eventLines(write(result));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "{\"name\":\"thread_name\",\"ph\":\"M\",\"args\":{\"name\":\"thread \\\"one\\\"\\\\\"},\"pid\":0,\"tid\":0}");
  // Stop before start: duration 0.
  EXPECT_EQ(lines[2],
            "{\"name\":\"say \\\"hi\\\"\\\\path\\n\\u0001\",\"ph\":\"X\",\"ts\":1.000,\"dur\":0.000,\"pid\":0,\"tid\":0}");
  EXPECT_EQ(lines[3], "{\"cat\":\"KelboAnalyzer\",\"name\":\"Upload \\\"A\\\"\",\"ph\":\"b\",\"ts\":3.000,\"id\":5,\"pid\":0}");
  EXPECT_EQ(lines[4], "{\"cat\":\"KelboAnalyzer\",\"name\":\"Upload \\\"A\\\"\",\"ph\":\"e\",\"ts\":4.000,\"id\":5,\"pid\":0}");
  EXPECT_EQ(lines[5], "{\"name\":\"queue\\tdepth\",\"ph\":\"C\",\"ts\":2.000,\"args\":{\"value\":3},\"pid\":0,\"tid\":0}");
}

TEST(TraceOutput, PythonReadsHostileNamesAndValuesBack) {
  detail::TracingResult result;
  TracingLog log = makeLog("bad\xff\xfe utf8", {{"quote\" back\\ ctl\x1f end", 1000, 2000, -1}});
  log.counters.push_back(doubleSample("nan", 1, std::nan("")));
  log.counters.push_back(doubleSample("huge", 2, 1e300));
  log.asyncEvents.push_back({"\xc3\xa9t\xc3\xa9 \"q\"", 3, 1, AsyncAction::kBegin});
  result.logs.push_back(log);
  std::string text = write(result);
  auto py = python(
      "import json,sys\n"
      "ev = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
      "by = {e[\"name\"]: e for e in ev}\n"
      "assert ev[0][\"args\"][\"name\"] == \"bad\\ufffd\\ufffd utf8\", ev[0]\n"
      "assert \"quote\\\" back\\\\ ctl\\x1f end\" in by\n"
      "assert by[\"nan\"][\"args\"][\"value\"] is None\n"
      "assert by[\"huge\"][\"args\"][\"value\"] == 1e300\n"
      "assert \"\\u00e9t\\u00e9 \\\"q\\\"\" in by\n"
      "print(\"ok\")\n",
      text);
  EXPECT_EQ(py.status, 0) << py.output << "\n" << text;
  EXPECT_EQ(py.output, "ok\n");
}

TEST(TraceOutput, ThreadsOrderedByIntervalCountAndTracksAfterThem) {
  detail::TracingResult result;
  result.logs.push_back(makeLog("few", {{"a", 1000, 2000, -1}}));
  result.logs.push_back(makeLog("many", {{"a", 1000, 2000, -1}, {"b", 1000, 2000, 0x10000000}, {"c", 1000, 2000, 7}}));
  TracingLog counterOnly;
  counterOnly.threadName = "";
  counterOnly.counters.push_back(signedSample("n", 5000, 1));
  result.logs.push_back(counterOnly);
  result.trackNames[0x10000000] = "camera";
  result.trackNames[0x10000001] = "";
  std::vector<std::string> lines = eventLines(write(result));
  std::vector<std::string> expected = {
      R"({"name":"thread_name","ph":"M","args":{"name":"many"},"pid":0,"tid":0})",
      R"({"name":"thread_sort_index","ph":"M","args":{"sort_index":0},"pid":0,"tid":0})",
      R"({"name":"thread_name","ph":"M","args":{"name":"few"},"pid":0,"tid":1})",
      R"({"name":"thread_sort_index","ph":"M","args":{"sort_index":1},"pid":0,"tid":1})",
      R"({"name":"thread_name","ph":"M","args":{"name":""},"pid":0,"tid":2})",
      R"({"name":"thread_sort_index","ph":"M","args":{"sort_index":2},"pid":0,"tid":2})",
  };
  ASSERT_GE(lines.size(), expected.size() + 3);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]);
  }
  // The track names come in the map's order: collect them as a set.
  std::vector<std::string> trackLines(lines.begin() + 6, lines.begin() + 9);
  std::sort(trackLines.begin(), trackLines.end());
  std::vector<std::string> expectedTracks = {
      R"({"name":"thread_name","ph":"M","args":{"name":"camera"},"pid":0,"tid":268435459})",
      R"({"name":"thread_sort_index","ph":"M","args":{"sort_index":268435459},"pid":0,"tid":268435459})",
      R"({"name":"thread_sort_index","ph":"M","args":{"sort_index":268435460},"pid":0,"tid":268435460})",
  };
  std::sort(expectedTracks.begin(), expectedTracks.end());
  EXPECT_EQ(trackLines, expectedTracks);
  std::vector<std::string> rest(lines.begin() + 9, lines.end());
  std::vector<std::string> expectedRest = {
      R"({"name":"a","ph":"X","ts":1.000,"dur":1.000,"pid":0,"tid":0})",
      R"({"name":"b","ph":"X","ts":1.000,"dur":1.000,"pid":0,"tid":268435459})",
      R"({"name":"c","ph":"X","ts":1.000,"dur":1.000,"pid":0,"tid":7})",
      R"({"name":"a","ph":"X","ts":1.000,"dur":1.000,"pid":0,"tid":1})",
      R"({"name":"n","ph":"C","ts":5.000,"args":{"value":1},"pid":0,"tid":2})",
  };
  EXPECT_EQ(rest, expectedRest);
}

TEST(TraceOutput, CountersOfAllThreadsMergeByTime) {
  detail::TracingResult result;
  TracingLog a;
  a.threadName = "a";
  a.intervals.push_back({"x", 0, 0, -1});
  for (std::uint64_t t : {1000, 4000, 4000, 9000}) {
    a.counters.push_back(signedSample("a", t, static_cast<std::int64_t>(t)));
  }
  TracingLog b;
  b.threadName = "b";
  for (std::uint64_t t : {2000, 3000, 10000}) {
    b.counters.push_back(signedSample("b", t, static_cast<std::int64_t>(t)));
  }
  result.logs.push_back(a);
  result.logs.push_back(b);
  std::vector<std::string> lines = eventLines(write(result));
  std::vector<std::string> counters;
  for (const std::string& line : lines) {
    if (line.find("\"ph\":\"C\"") != std::string::npos) {
      auto name = line.substr(9, 1);
      auto value = line.substr(line.find("\"value\":") + 8);
      counters.push_back(name + value.substr(0, value.find('}')));
    }
  }
  EXPECT_EQ(counters, (std::vector<std::string>{"a1000", "b2000", "b3000", "a4000", "a4000", "a9000", "b10000"}));
}

TEST(TraceOutput, EmptyResultIsAnErrorAndWritesNothing) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  detail::TracingResult result;
  std::ostringstream out;
  EXPECT_EQ(writeTracingLogsToOstream(result, out), -1);
  EXPECT_EQ(out.str(), "");
  sink.end();
  bool logged = false;
  for (const auto& line : sink.lines()) {
    if (line.channel == "KelboAnalyzerTracer" && line.message.find("No Kelbo Analyzer tracing logs found.") == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(TraceOutput, FailedStreamIsReported) {
  detail::TracingResult result;
  result.logs.push_back(makeLog("worker", {{"a", 1, 2, -1}}));
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_EQ(writeTracingLogsToOstream(result, out), -1);
}

class TraceFile : public TraceOutputTest {
 protected:
  std::string read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
  std::string path_ = dir_.file("trace.json");
};

TEST_F(TraceFile, TracingOffLeavesAnEmptyFile) {
  {
    std::ofstream old(path_);
    old << "old content";
  }
  enableTracing(false, false, false);
  { Tracer t("Work"); }
  EXPECT_EQ(writeTracingLogs(path_.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(TraceFile, UnopenablePathsLeaveTheSessionRunning) {
  enableTracing(true, false, false);
  { Tracer t("Work"); }
  EXPECT_EQ(writeTracingLogs(static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(writeTracingLogs(dir_.file("missing/dir/trace.json").c_str()), -1);
  EXPECT_TRUE(getSessionConfig().tracingEnabled);
  EXPECT_EQ(writeTracingLogs(path_.c_str()), 0);
  EXPECT_FALSE(getSessionConfig().tracingEnabled);
  EXPECT_NE(read().find("\"name\":\"work\""), std::string::npos);
}

TEST_F(TraceFile, FullDeviceIsReported) {
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  enableTracing(true, false, false);
  { Tracer t("Work"); }
  EXPECT_EQ(writeTracingLogs("/dev/full"), -1);
}

TEST_F(TraceOutputTest, StreamWriteStopsTheSessionAndSkipsWhenNotTracing) {
  enableTracing(false, false, false);
  std::ostringstream out;
  EXPECT_EQ(writeTracingLogs(out), 0);
  EXPECT_EQ(out.str(), "");
  enableTracing(true, false, false);
  std::ostringstream none;
  EXPECT_EQ(writeTracingLogs(none), -1); // a session that recorded nothing
  EXPECT_EQ(none.str(), "");
}

TEST_F(TraceOutputTest, DrainHandsOverIntervalsOnlyInRegistryOrder) {
  enableTracing(true, false, false);
  testing::runOnNamedThread("drain_a", [] {
    Tracer t("A");
    counter("dropped", 1);
  });
  Track track;
  testing::runOnNamedThread("drain_b", [&] {
    setCurrentTrack(track);
    Tracer t("B");
    asyncSectionBegin("dropped", 1);
  });
  struct Seen {
    std::string name;
    int trackId;
    std::string thread;
  };
  std::vector<Seen> seen;
  EXPECT_EQ(drainTracingLogsToSink([&](const char* name, unsigned long startNs, unsigned long stopNs, int trackId,
                                       const char* threadName) {
              EXPECT_LE(startNs, stopNs);
              seen.push_back({name, trackId, threadName});
            }),
            0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "A");
  EXPECT_EQ(seen[0].trackId, -1);
  EXPECT_EQ(seen[0].thread, "drain_a");
  EXPECT_EQ(seen[1].name, "B");
  EXPECT_EQ(seen[1].trackId, track.id());
  EXPECT_EQ(seen[1].thread, "drain_b");
  EXPECT_FALSE(getSessionConfig().tracingEnabled);
  EXPECT_EQ(drainTracingLogsToSink(nullptr), 0);
}

TEST_F(TraceOutputTest, DerivedFormatterReceivesEveryEvent) {
  struct Recorder : TraceFormatter {
    std::vector<std::string> calls;
    void addCompleteEvent(const char* name, unsigned long, unsigned long, int, int) override {
      calls.push_back(std::string("X:") + name);
    }
    void addCounterEvent(const char* name, unsigned long, long value, int, int) override {
      calls.push_back(std::string("C:") + name + "=" + std::to_string(value));
    }
    void addAsyncBeginEvent(const char* name, unsigned long, int id, int) override {
      calls.push_back(std::string("b:") + name + "#" + std::to_string(id));
    }
    void addAsyncEndEvent(const char* name, unsigned long, int id, int) override {
      calls.push_back(std::string("e:") + name + "#" + std::to_string(id));
    }
    void setThreadName(int, int tid, const char* name) override {
      calls.push_back("M:" + std::to_string(tid) + "=" + name);
    }
  } recorder;
  enableTracing(true, false, false);
  testing::runOnNamedThread("derived", [] {
    Tracer t("Work");
    counter("Depth", 2);
    asyncSectionBegin("Up", 3);
    asyncSectionEnd("Up", 3);
  });
  EXPECT_EQ(writeTracingLogs(recorder), 0);
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"M:0=derived", "X:work", "b:Up#3", "e:Up#3", "C:depth=2"}));
  EXPECT_EQ(writeTracingLogs(recorder), 0); // nothing recorded: not an error here
}

} // namespace
} // namespace kelbo::analyzer

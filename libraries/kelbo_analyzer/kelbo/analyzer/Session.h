// Trace sessions: what a session records, each thread's log of it, and the
// calls that start one and collect it.
//   kelbo::analyzer::enableTracing(/*tracing=*/true, /*systrace=*/false, /*systemStats=*/false);
//   { kelbo::analyzer::Tracer t("Detect"); detect(); }
//   kelbo::analyzer::writeTracingLogs("/tmp/trace.json");   // stops and writes
// While no session runs, a tracer costs a clock read and a flag test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <libraries/kelbo_analyzer/kelbo/analyzer/EnabledSystemStatistic.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/ProfileEvents.h>

namespace kelbo::analyzer {

struct SessionConfig {
  // Intervals, counters and async sections are stored; profile events sampled.
  bool tracingEnabled = false;
  // Marker lines go to the kernel trace-marker file as events happen.
  bool systraceEnabled = false;
  // The system-statistics sampler runs for the session.
  bool systemStatsEnabled = false;
  std::vector<ProfileEvent> profileEvents;
  std::vector<EnabledSystemStatistic> systemStatistics;
};

// One complete interval. `name` is never copied: it must outlive the written trace.
struct TracingAction {
  const char* name;
  std::uint64_t startNs;
  std::uint64_t stopNs;
  // -1: the recording thread itself; otherwise a track id.
  std::int32_t trackId;
};

// One counter sample; `value` is read as the type `valueType` names.
struct CountingAction {
  static constexpr std::uint32_t kDouble = 0;
  static constexpr std::uint32_t kSigned = 1;
  static constexpr std::uint32_t kUnsigned = 2;

  const char* name;
  std::uint64_t timestampNs;
  std::uint32_t valueType;
  union {
    double asDouble;
    std::int64_t asSigned;
    std::uint64_t asUnsigned;
  } value;
};

// One mark of an asynchronous section; `id` pairs a begin with its end.
struct AsyncAction {
  static constexpr std::int32_t kBegin = 0;
  static constexpr std::int32_t kEnd = 1;

  const char* name;
  std::uint64_t timestampNs;
  std::int32_t id;
  std::int32_t phase;
};

// What one thread recorded in one session. Records are only appended, so the
// queues never move the ones already stored.
struct TracingLog {
  std::string threadName;
  std::deque<TracingAction> intervals;
  std::deque<CountingAction> counters;
  std::deque<AsyncAction> asyncEvents;

  TracingLog() = default;
  TracingLog(const TracingLog&) = default;
  TracingLog& operator=(const TracingLog&) = default;
  // Moving leaves the source empty.
  TracingLog(TracingLog&& other) noexcept;
  TracingLog& operator=(TracingLog&& other) noexcept;

  // The name does not count.
  bool empty() const noexcept { return intervals.empty() && counters.empty() && asyncEvents.empty(); }
};

// Starts (or restarts) a session recording intervals, counters and async
// sections (`tracing`), marker lines (`systrace`) and system statistics
// (`systemStats`). The profile events and statistics asked for since the last
// call are handed to this session and forgotten.
void enableTracing(bool tracing, bool systrace, bool systemStats);
// Adds a statistic to those the next enableTracing samples. Always true.
bool traceSystemStatistic(EnabledSystemStatistic statistic);
// The running session's configuration (all false and empty when none runs).
SessionConfig getSessionConfig();

// The calling thread's operating-system name, or "".
std::string getThreadName();
// Names the calling thread for the operating system; the trace log keeps the
// name it took at session start.
void setThreadName(const char* name);
// The tracing clock.
std::uint64_t getMonotonicClockNanoseconds();

namespace detail {

// What a stopped session hands over: one log for each thread that recorded
// anything, in order of registration, and the names given to tracks.
struct TracingResult {
  SessionConfig config;
  std::vector<TracingLog> logs;
  std::unordered_map<std::int32_t, std::string> trackNames;
};

void startSession(const SessionConfig& config);
// Ends the session (if any) and collects every thread's log.
TracingResult stopSession();
// Replaces the name the calling thread's log carries.
void setThreadNameInTracingLog(const char* name);
// The number of intervals the calling thread has recorded in this session.
int getThreadLocalTracingLogEventCount();

} // namespace detail
} // namespace kelbo::analyzer

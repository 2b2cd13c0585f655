// Ends the running session and writes what it recorded as trace-event JSON:
// one array holding complete, counter and async events plus the metadata
// events that name thread rows and order them.
//   kelbo::analyzer::enableTracing(true, false, false);
//   ...
//   if (kelbo::analyzer::writeTracingLogs("/tmp/trace.json") != 0) { /* nothing recorded */ }
// Threads are rows 0..n-1 by decreasing number of intervals; track t is row t + n.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include <libraries/kelbo_analyzer/kelbo/analyzer/TraceEventFormat.h>

namespace kelbo::analyzer {

namespace detail {
struct TracingResult;
}

// Receives the events of a written session. The default bodies write them to
// the stream given at construction; a derived class may send them elsewhere.
class TraceFormatter {
 public:
  // Opens the array ("[\n") on `out`; destruction closes it ("\n]\n").
  explicit TraceFormatter(std::ostream& out);
  virtual ~TraceFormatter();
  TraceFormatter(const TraceFormatter&) = delete;
  TraceFormatter& operator=(const TraceFormatter&) = delete;

  virtual void addCompleteEvent(const char* name, unsigned long startNs, unsigned long stopNs, int pid, int tid);
  virtual void addCounterEvent(const char* name, unsigned long timestampNs, double value, int pid, int tid);
  virtual void addCounterEvent(const char* name, unsigned long timestampNs, long value, int pid, int tid);
  virtual void addCounterEvent(const char* name, unsigned long timestampNs, unsigned long value, int pid, int tid);
  virtual void addAsyncBeginEvent(const char* name, unsigned long timestampNs, int id, int pid);
  virtual void addAsyncEndEvent(const char* name, unsigned long timestampNs, int id, int pid);
  virtual void setThreadName(int pid, int tid, const char* name);
  virtual void setThreadSortIndex(int pid, int tid, int sortIndex);

 protected:
  // For formatters that write nowhere themselves: the default bodies do nothing.
  TraceFormatter();

 private:
  std::ostream* out_;
  std::unique_ptr<TraceEventFormatArrayT<std::ostream>> writer_;
};

// Called once per interval: name as stored, times, track id (-1: the thread
// itself) and the thread's name.
using TracingLogSink =
    std::function<void(const char* name, unsigned long startNs, unsigned long stopNs, int trackId,
                       const char* threadName)>;

// Stops the session and writes its trace to `out`. 0 on success or when the
// session did not trace; -1 when nothing was recorded or the stream failed.
int writeTracingLogs(std::ostream& out);
// The same into the file at `path` (replaced). -1 for a null path or a file
// that cannot be opened; the session then keeps running.
int writeTracingLogs(const char* path);
// Stops the session and hands its events to `formatter`. Always 0.
int writeTracingLogs(TraceFormatter& formatter);
// Stops the session and hands every interval to `sink`, threads in order of
// registration; counters and async sections are dropped. Always 0.
int drainTracingLogsToSink(const TracingLogSink& sink);
// Writes `result` as an array to `out`: 0, or -1 (see writeTracingLogs).
int writeTracingLogsToOstream(detail::TracingResult& result, std::ostream& out);

namespace detail {
// Sorts `result.logs` by decreasing number of intervals and writes every event.
void writeTracingLogsToFormatter(TracingResult& result, TraceFormatter& formatter);
} // namespace detail

} // namespace kelbo::analyzer

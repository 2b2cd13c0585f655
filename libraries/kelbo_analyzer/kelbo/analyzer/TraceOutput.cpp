#include <libraries/kelbo_analyzer/kelbo/analyzer/TraceOutput.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <queue>
#include <string>
#include <vector>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/logging/Log.h>
#include <zelko/json/json.h>

DOVU_LOG_CHANNEL("KelboAnalyzerTracer");

namespace kelbo {
namespace detail {

void appendJsonString(std::string& out, const char* text) {
  static const zelko::json::serialization_opts opts = [] {
    zelko::json::serialization_opts o;
    o.replace_bad_utf8 = true;
    return o;
  }();
  zelko::json::escapeString(zelko::StringPiece(text != nullptr ? text : ""), out, opts);
}

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

void appendInteger(std::string& out, std::uint64_t value) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

void appendCounterDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no NaN or infinity.
    out += "null";
    return;
  }
  // The largest double has 309 integer digits; nothing is cut.
  char text[400];
  int n = std::snprintf(text, sizeof text, "%.6f", value);
  if (n > 0) {
    out.append(text, static_cast<std::size_t>(std::min<int>(n, static_cast<int>(sizeof text) - 1)));
  }
}

void appendTime(std::string& out, std::uint64_t ns, std::uint64_t divisor) {
  appendInteger(out, ns / divisor);
  auto fraction = static_cast<unsigned>(static_cast<unsigned __int128>(ns % divisor) * 1000 / divisor);
  char text[8];
  int n = std::snprintf(text, sizeof text, ".%03u", fraction);
  out.append(text, static_cast<std::size_t>(n));
}

} // namespace detail
} // namespace kelbo

namespace kelbo::analyzer {
namespace {

std::string lowercase(const char* name) {
  std::string out(name != nullptr ? name : "");
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool isTrackId(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) >> 28) == 0x1;
}

} // namespace

TraceFormatter::TraceFormatter(std::ostream& out)
    : out_(&out), writer_(std::make_unique<TraceEventFormatArrayT<std::ostream>>(out, 1000)) {
  out << "[\n";
  out.precision(15);
}

TraceFormatter::TraceFormatter() : out_(nullptr) {}

TraceFormatter::~TraceFormatter() {
  if (out_ != nullptr) {
    *out_ << "\n]\n";
  }
}

void TraceFormatter::addCompleteEvent(const char* name, unsigned long startNs, unsigned long stopNs, int pid,
                                      int tid) {
  if (writer_) {
    writer_->addCompleteEvent(name, startNs, stopNs, pid, tid);
  }
}

void TraceFormatter::addCounterEvent(const char* name, unsigned long timestampNs, double value, int pid, int tid) {
  if (writer_) {
    writer_->addCounterEvent(name, timestampNs, value, pid, tid);
  }
}

void TraceFormatter::addCounterEvent(const char* name, unsigned long timestampNs, long value, int pid, int tid) {
  if (writer_) {
    writer_->addCounterEvent(name, timestampNs, value, pid, tid);
  }
}

void TraceFormatter::addCounterEvent(const char* name, unsigned long timestampNs, unsigned long value, int pid,
                                     int tid) {
  if (writer_) {
    writer_->addCounterEvent(name, timestampNs, value, pid, tid);
  }
}

void TraceFormatter::addAsyncBeginEvent(const char* name, unsigned long timestampNs, int id, int pid) {
  if (writer_) {
    writer_->addAsyncBeginEvent(name, timestampNs, id, pid);
  }
}

void TraceFormatter::addAsyncEndEvent(const char* name, unsigned long timestampNs, int id, int pid) {
  if (writer_) {
    writer_->addAsyncEndEvent(name, timestampNs, id, pid);
  }
}

void TraceFormatter::setThreadName(int pid, int tid, const char* name) {
  if (writer_) {
    writer_->setThreadName(pid, tid, name);
  }
}

void TraceFormatter::setThreadSortIndex(int pid, int tid, int sortIndex) {
  if (writer_) {
    writer_->setThreadSortIndex(pid, tid, sortIndex);
  }
}

namespace detail {

void writeTracingLogsToFormatter(TracingResult& result, TraceFormatter& formatter) {
  std::vector<TracingLog>& logs = result.logs;
  std::sort(logs.begin(), logs.end(),
            [](const TracingLog& a, const TracingLog& b) { return a.intervals.size() > b.intervals.size(); });
  const int n = static_cast<int>(logs.size());

  for (int i = 0; i < n; ++i) {
    formatter.setThreadName(0, i, logs[static_cast<std::size_t>(i)].threadName.c_str());
    formatter.setThreadSortIndex(0, i, i);
  }
  for (const auto& [trackId, name] : result.trackNames) {
    int tid = trackId + n;
    if (!name.empty()) {
      formatter.setThreadName(0, tid, name.c_str());
    }
    formatter.setThreadSortIndex(0, tid, tid);
  }

  for (int i = 0; i < n; ++i) {
    const TracingLog& log = logs[static_cast<std::size_t>(i)];
    for (const TracingAction& interval : log.intervals) {
      std::int32_t v = interval.trackId == -1 ? i : interval.trackId;
      int tid = isTrackId(v) ? v + n : v;
      formatter.addCompleteEvent(lowercase(interval.name).c_str(), interval.startNs, interval.stopNs, 0, tid);
    }
    for (const AsyncAction& mark : log.asyncEvents) {
      if (mark.phase == AsyncAction::kBegin) {
        formatter.addAsyncBeginEvent(mark.name, mark.timestampNs, mark.id, 0);
      } else if (mark.phase == AsyncAction::kEnd) {
        formatter.addAsyncEndEvent(mark.name, mark.timestampNs, mark.id, 0);
      }
    }
  }

  // Counter samples of all threads in time order: one cursor per log.
  struct Cursor {
    std::uint64_t timestampNs;
    int log;
    std::size_t next;
  };
  auto later = [](const Cursor& a, const Cursor& b) { return a.timestampNs > b.timestampNs; };
  std::priority_queue<Cursor, std::vector<Cursor>, decltype(later)> heap(later);
  for (int i = 0; i < n; ++i) {
    const auto& counters = logs[static_cast<std::size_t>(i)].counters;
    if (!counters.empty()) {
      heap.push({counters.front().timestampNs, i, 0});
    }
  }
  while (!heap.empty()) {
    Cursor cursor = heap.top();
    heap.pop();
    const auto& counters = logs[static_cast<std::size_t>(cursor.log)].counters;
    const CountingAction& sample = counters[cursor.next];
    std::string name = lowercase(sample.name);
    switch (sample.valueType) {
      case CountingAction::kDouble:
        formatter.addCounterEvent(name.c_str(), sample.timestampNs, sample.value.asDouble, 0, cursor.log);
        break;
      case CountingAction::kSigned:
        formatter.addCounterEvent(name.c_str(), sample.timestampNs, static_cast<long>(sample.value.asSigned), 0,
                                  cursor.log);
        break;
      case CountingAction::kUnsigned:
        formatter.addCounterEvent(name.c_str(), sample.timestampNs,
                                  static_cast<unsigned long>(sample.value.asUnsigned), 0, cursor.log);
        break;
      default:
        break;
    }
    if (++cursor.next < counters.size()) {
      cursor.timestampNs = counters[cursor.next].timestampNs;
      heap.push(cursor);
    }
  }
}

} // namespace detail

int writeTracingLogsToOstream(detail::TracingResult& result, std::ostream& out) {
  if (result.logs.empty()) {
    DOVU_LOGE("No Kelbo Analyzer tracing logs found.\n");
    return -1;
  }
  {
    TraceFormatter formatter(out);
    detail::writeTracingLogsToFormatter(result, formatter);
  }
  // The closing bracket counts too: without it the file is no JSON at all.
  return out.fail() || out.bad() ? -1 : 0;
}

int writeTracingLogs(std::ostream& out) {
  detail::TracingResult result = detail::stopSession();
  if (!result.config.tracingEnabled) {
    return 0;
  }
  return writeTracingLogsToOstream(result, out);
}

int writeTracingLogs(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) {
    return -1;
  }
  detail::TracingResult result = detail::stopSession();
  if (!result.config.tracingEnabled) {
    return 0;
  }
  int status = writeTracingLogsToOstream(result, file);
  file.close();
  return file.fail() ? -1 : status;
}

int writeTracingLogs(TraceFormatter& formatter) {
  detail::TracingResult result = detail::stopSession();
  if (result.config.tracingEnabled) {
    detail::writeTracingLogsToFormatter(result, formatter);
  }
  return 0;
}

int drainTracingLogsToSink(const TracingLogSink& sink) {
  detail::TracingResult result = detail::stopSession();
  if (!result.config.tracingEnabled || !sink) {
    return 0;
  }
  for (const TracingLog& log : result.logs) {
    for (const TracingAction& interval : log.intervals) {
      sink(interval.name, interval.startNs, interval.stopNs, interval.trackId, log.threadName.c_str());
    }
  }
  return 0;
}

} // namespace kelbo::analyzer

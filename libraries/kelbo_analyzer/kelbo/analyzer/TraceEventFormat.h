// Writes trace events, one JSON object each, as the elements of a JSON array
// that trace viewers open. The caller writes the brackets around them.
//   std::ofstream out(path);
//   out << "[\n";
//   kelbo::TraceEventFormatArrayT<std::ostream> events(out);
//   events.addCompleteEvent("detect", 1'000'000, 3'500'250, 0, 0);
//   out << "\n]\n";
// Names are written as JSON strings (quotes, backslashes and control bytes
// escaped, invalid UTF-8 replaced), so the array is valid JSON whatever they hold.
#pragma once

#include <cstdint>
#include <string>

namespace kelbo {

namespace detail {
// The quoted JSON string of `text` (null is written as an empty string).
void appendJsonString(std::string& out, const char* text);
// Decimal digits of `value`, with "-" for negative values.
void appendInteger(std::string& out, std::int64_t value);
void appendInteger(std::string& out, std::uint64_t value);
// `value` with six decimals, never cut short; NaN and infinities as null.
void appendCounterDouble(std::string& out, double value);
// `ns` / divisor with three decimals of the unit (see TraceEventFormatArrayT).
void appendTime(std::string& out, std::uint64_t ns, std::uint64_t divisor);
} // namespace detail

template <class Stream>
class TraceEventFormatArrayT {
 public:
  // Times are written in units of `timeDivisor` nanoseconds (0: microseconds).
  explicit TraceEventFormatArrayT(Stream& out, std::uint64_t timeDivisor = 1000) noexcept
      : timeDivisor_(timeDivisor), out_(&out) {}

  // {"name":..,"ph":"X","ts":..,"dur":..,"pid":..,"tid":..}; dur is 0 when
  // stop precedes start.
  void addCompleteEvent(const char* name, std::uint64_t startNs, std::uint64_t stopNs, int pid, int tid) {
    begin();
    text_ += "{\"name\":";
    detail::appendJsonString(text_, name);
    text_ += ",\"ph\":\"X\",\"ts\":";
    writeTime(startNs);
    text_ += ",\"dur\":";
    writeTime(stopNs >= startNs ? stopNs - startNs : 0);
    endWithPidTid(pid, tid);
  }

  // {"name":..,"ph":"C","ts":..,"args":{"value":..},"pid":..,"tid":..}
  void addCounterEvent(const char* name, std::uint64_t timestampNs, double value, int pid, int tid) {
    counterHead(name, timestampNs);
    detail::appendCounterDouble(text_, value);
    counterTail(pid, tid);
  }
  void addCounterEvent(const char* name, std::uint64_t timestampNs, long value, int pid, int tid) {
    counterHead(name, timestampNs);
    detail::appendInteger(text_, static_cast<std::int64_t>(value));
    counterTail(pid, tid);
  }
  void addCounterEvent(const char* name, std::uint64_t timestampNs, unsigned long value, int pid, int tid) {
    counterHead(name, timestampNs);
    detail::appendInteger(text_, static_cast<std::uint64_t>(value));
    counterTail(pid, tid);
  }

  // {"cat":"KelboAnalyzer","name":..,"ph":"b"|"e","ts":..,"id":..,"pid":..}
  void addAsyncBeginEvent(const char* name, std::uint64_t timestampNs, int id, int pid) {
    asyncEvent(name, "b", timestampNs, id, pid);
  }
  void addAsyncEndEvent(const char* name, std::uint64_t timestampNs, int id, int pid) {
    asyncEvent(name, "e", timestampNs, id, pid);
  }

  // Metadata events naming a thread row and setting its display order.
  void setThreadName(int pid, int tid, const char* name) {
    begin();
    text_ += "{\"name\":\"thread_name\",\"ph\":\"M\",\"args\":{\"name\":";
    detail::appendJsonString(text_, name);
    text_ += '}';
    endWithPidTid(pid, tid);
  }
  void setThreadSortIndex(int pid, int tid, int sortIndex) {
    begin();
    text_ += "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"args\":{\"sort_index\":";
    detail::appendInteger(text_, static_cast<std::int64_t>(sortIndex));
    text_ += '}';
    endWithPidTid(pid, tid);
  }

  // Integer part, then a point and three digits of the fraction.
  void writeTime(std::uint64_t ns) {
    if (timeDivisor_ == 0) {
      timeDivisor_ = 1000;
    }
    detail::appendTime(text_, ns, timeDivisor_);
  }

  std::uint64_t timeDivisor() const noexcept { return timeDivisor_; }

 private:
  void begin() {
    text_.clear();
    if (!first_) {
      text_ += ",\n";
    }
    first_ = false;
  }

  void endWithPidTid(int pid, int tid) {
    text_ += ",\"pid\":";
    detail::appendInteger(text_, static_cast<std::int64_t>(pid));
    text_ += ",\"tid\":";
    detail::appendInteger(text_, static_cast<std::int64_t>(tid));
    text_ += '}';
    flush();
  }

  void counterHead(const char* name, std::uint64_t timestampNs) {
    begin();
    text_ += "{\"name\":";
    detail::appendJsonString(text_, name);
    text_ += ",\"ph\":\"C\",\"ts\":";
    writeTime(timestampNs);
    text_ += ",\"args\":{\"value\":";
  }

  void counterTail(int pid, int tid) {
    text_ += '}';
    endWithPidTid(pid, tid);
  }

  void asyncEvent(const char* name, const char* phase, std::uint64_t timestampNs, int id, int pid) {
    begin();
    text_ += "{\"cat\":\"KelboAnalyzer\",\"name\":";
    detail::appendJsonString(text_, name);
    text_ += ",\"ph\":\"";
    text_ += phase;
    text_ += "\",\"ts\":";
    writeTime(timestampNs);
    text_ += ",\"id\":";
    detail::appendInteger(text_, static_cast<std::int64_t>(id));
    text_ += ",\"pid\":";
    detail::appendInteger(text_, static_cast<std::int64_t>(pid));
    text_ += '}';
    flush();
  }

  void flush() { out_->write(text_.data(), static_cast<std::streamsize>(text_.size())); }

  std::uint64_t timeDivisor_;
  bool first_ = true;
  // One event's text, reused so that writing allocates only while it grows.
  std::string text_;
  Stream* out_;
};

} // namespace kelbo

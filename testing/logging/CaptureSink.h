// A sink that records every line in memory, with the console kept quiet by a
// delegate that consumes each line. Sinks are never removed, so one recorder
// serves the whole test program; tests clear it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/LogBroker.h>

namespace dovu::logging::testing {

struct CapturedLine {
  int level;
  std::string channel;
  std::string message;
  bool isFatal;
};

class CaptureSink : public LoggingDelegate {
 public:
  static CaptureSink& instance() {
    static CaptureSink* sink = [] {
      auto* s = new CaptureSink();
      addSink(&CaptureSink::callback, reinterpret_cast<std::uint64_t>(s), "CaptureSink", 11);
      return s;
    }();
    return *sink;
  }
  // Starts a test: forget earlier lines, keep the console quiet.
  void begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    setLoggingDelegate(this);
  }
  void end() { setLoggingDelegate(nullptr); }
  std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const CapturedLine& l : lines()) {
      out.push_back(l.message);
    }
    return out;
  }
  bool onLogMessage(int, std::string_view, std::string_view, bool) override { return false; }

 private:
  static zediz_LogResult callback(int level, const char* channel, size_t channelLength, const char* message,
                                  size_t messageLength, bool isFatal, uint64_t userData) {
    auto* self = reinterpret_cast<CaptureSink*>(userData);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, std::string(channel, channelLength), std::string(message, messageLength), isFatal});
    return 1;
  }
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

} // namespace dovu::logging::testing

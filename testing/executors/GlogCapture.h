// Collects the glog lines written while it lives, for tests that check what
// a component logs.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace zelko::testing {

class GlogCapture : public google::LogSink {
 public:
  GlogCapture() { google::AddLogSink(this); }
  ~GlogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char* message,
            size_t length) override {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back({severity, std::string(message, length)});
  }

  struct Line {
    google::LogSeverity severity;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    for (auto& l : lines()) {
      if (l.text.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

} // namespace zelko::testing

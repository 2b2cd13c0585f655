// Small fixtures shared by the logging tests: a handler that records what it
// receives, a warning collector and temporary files.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LogHandler.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko::test {

struct Received {
  std::string text;
  LogLevel level;
  const LogCategory* handlerCategory;
};

class RecordingHandler : public LogHandler {
 public:
  explicit RecordingHandler(LogHandlerConfig config = LogHandlerConfig(StringPiece("recording")))
      : config_(std::move(config)) {}

  void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) override {
    if (onHandle) {
      onHandle();
    }
    std::lock_guard lock(mutex_);
    received_.push_back({message.getMessage(), message.getLevel(), handlerCategory});
  }
  void flush() override {
    ++flushes;
    if (onFlush) {
      onFlush();
    }
  }
  LogHandlerConfig getConfig() const override { return config_; }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::function<void()> onHandle;
  std::function<void()> onFlush;
  std::atomic<int> flushes{0};

 private:
  LogHandlerConfig config_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

struct Warning {
  std::string file;
  int line;
  std::string message;
};

// Installs a process-wide internal-warning handler for its lifetime.
class WarningCollector {
 public:
  WarningCollector() {
    std::lock_guard lock(mutex());
    store().clear();
    LoggerDB::setInternalWarningHandler(&record);
  }
  ~WarningCollector() { LoggerDB::setInternalWarningHandler(nullptr); }
  std::vector<Warning> warnings() const {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static void record(StringPiece file, int line, std::string&& msg) {
    std::lock_guard lock(mutex());
    store().push_back({std::string(file), line, std::move(msg)});
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Warning>& store() {
    static std::vector<Warning> w;
    return w;
  }
};

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/zelko_log_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

inline void logTo(LogCategory* category, LogLevel level, std::string text) {
  LogMessage msg(category, level, "src/dir/file.cpp", 7, "fn", std::move(text));
  category->admitMessage(msg, /*skipAbort=*/true);
}

} // namespace zelko::test

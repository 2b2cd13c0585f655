// Helpers of the tracing tests. Tests share the process-wide session state:
// each starts and ends without a running session.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <zelko/ThreadName.h>

namespace kelbo::analyzer::testing {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)detail::stopSession(); }
  void TearDown() override { (void)detail::stopSession(); }
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kelbo_test_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `fn` on a new thread with the given operating-system name and waits.
template <class Fn>
void runOnNamedThread(const std::string& name, Fn&& fn) {
  std::thread([&] {
    zelko::setThreadName(name);
    fn();
  }).join();
}

// The log of the thread with this name, or null.
inline const TracingLog* findLog(const detail::TracingResult& result, const std::string& name) {
  for (const TracingLog& log : result.logs) {
    if (log.threadName == name) {
      return &log;
    }
  }
  return nullptr;
}

inline SessionConfig tracingOnly() {
  SessionConfig cfg;
  cfg.tracingEnabled = true;
  return cfg;
}

} // namespace kelbo::analyzer::testing

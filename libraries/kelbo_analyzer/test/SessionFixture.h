// Tests share the process-wide session state: each starts and ends without a
// running session.
#pragma once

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

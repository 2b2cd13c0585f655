// Records the lines logged from its construction on, for a test that checks
// a message was (or was not) logged:
//
//   dovu::logging::testing::LogCapture log;
//   doSomething();
//   EXPECT_TRUE(log.contains("Deleted recording"));
#pragma once

#include <string>

#include <testing/logging/CaptureSink.h>

namespace dovu::logging::testing {

struct LogCapture {
  LogCapture() { CaptureSink::instance().begin(); }
  // Whether any line logged since construction holds `text`.
  bool contains(const std::string& text) const {
    for (const auto& m : CaptureSink::instance().messages()) {
      if (m.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

} // namespace dovu::logging::testing

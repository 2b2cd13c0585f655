// The logging library's failed checks print their stack trace through the
// symbolizer once the core library is linked: functions that glibc's
// backtrace cannot name (not exported) appear by name, with file and line.
#include <csignal>

#include <gtest/gtest.h>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>
#include <zelko/debugging/symbolizer/SignalHandler.h>

DOVU_LOG_CHANNEL("LoggingStackTraceTest:Main");

namespace {

__attribute__((noinline)) void failCheckInHiddenFunction(int value) {
  DOVU_CHECK(value == 2);
  asm volatile("" ::: "memory");
}

TEST(LoggingStackTrace, FailedCheckNamesStaticFunctionsWithTheirSource) {
  EXPECT_EXIT(
      {
        // As a program does at start-up (process initialisation installs it).
        zelko::symbolizer::installFatalSignalHandler();
        dovu::logging::setPrintStackTraceOnFatalError(true);
        failCheckInHiddenFunction(1);
      },
      ::testing::KilledBySignal(SIGABRT),
      "Check 'value == 2' failed(.|\n)*"
      "@ [0-9a-f]{16} \\(anonymous namespace\\)::failCheckInHiddenFunction\\(int\\)[^\n]*\n"
      " +[^\n]*(/libraries/logging/Log.h|LoggingStackTraceTest.cpp):[0-9]+\n");
}

} // namespace

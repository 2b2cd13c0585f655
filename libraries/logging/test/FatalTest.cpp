// Failed checks and fatal errors: every sink and then the fatal handler see
// the message, and then the process aborts.
#include <libraries/logging/Log.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <libraries/logging/AdvancedBackend.h>

DOVU_LOG_CHANNEL("FatalTest:Main");

namespace dovu::logging::testing {
namespace {

zediz_LogResult tellingSink(int, const char*, size_t, const char* message, size_t length, bool isFatal, uint64_t) {
  std::fprintf(stderr, "sink saw%s (%zu): %.*s|\n", isFatal ? " fatal" : "", length, static_cast<int>(length),
               message);
  return 1;
}

void tellingHandler(std::string_view message) {
  std::fprintf(stderr, "handler saw (%zu): %.*s|\n", message.size(), static_cast<int>(message.size()),
               message.data());
}

// Runs inside the death-test child: the sink and handler report on stderr.
void prepare() {
  addSink(&tellingSink, 0, "Telling", 7);
  setCustomFatalHandler(&tellingHandler);
  setPrintStackTraceOnFatalError(false);
}

const auto kAborted = ::testing::KilledBySignal(SIGABRT);

TEST(LoggingFatalDeathTest, FailedCheckWithoutMessageEndsWithFailedColonBlank) {
  int value = 1;
  EXPECT_EXIT(
      {
        prepare();
        DOVU_CHECK(value == 2);
      },
      kAborted,
      "sink saw fatal \\([0-9]+\\): \\[<not stamped>  \\] [^\n]*FatalTest.cpp:[0-9]+ Check 'value == 2' failed: \\|\n"
      "(.|\n)*handler saw \\([0-9]+\\): \\[<not stamped>  \\] [^\n]*Check 'value == 2' failed: \\|");
}

TEST(LoggingFatalDeathTest, ComparisonCheckPrintsBothOperandsAfterTheMessage) {
  std::vector<int> frames(3);
  std::size_t expected = 4;
  EXPECT_EXIT(
      {
        prepare();
        DOVU_CHECK_EQ(frames.size(), expected, "camera {} short", "left");
      },
      kAborted,
      "Check 'frames.size\\(\\) == expected' failed: camera left short\n  frames.size\\(\\): 3\n  expected: 4\\|");
}

TEST(LoggingFatalDeathTest, ThreeOperandCheckPrintsThreeOperands) {
  int low = 0;
  int value = 12;
  EXPECT_EXIT(
      {
        prepare();
        DOVU_CHECK_BETWEEN(low, value, 10);
      },
      kAborted, "Check 'low <= value <= 10' failed: \n  low: 0\n  value: 12\n  10: 10\\|");
}

TEST(LoggingFatalDeathTest, ExplicitFatalErrorUsesItsOwnPreamble) {
  EXPECT_EXIT(
      {
        prepare();
        DOVU_FATAL("lost {} of {}", 2, "packets");
      },
      kAborted, "FatalTest.cpp:[0-9]+ Fatal error: lost 2 of packets\\|\n(.|\n)*handler saw [^\n]*Fatal error: lost 2");
}

TEST(LoggingFatalDeathTest, NoexceptCheckDeliversExactly120Characters) {
  EXPECT_EXIT(
      {
        prepare();
        DOVU_CHECK_NOEXCEPT(false, "{}", std::string(500, 'z'));
      },
      kAborted, "sink saw fatal \\(120\\): \\[<not stamped>  \\] [^\n]*zzz\\|\n(.|\n)*handler saw \\(120\\)");
}

TEST(LoggingFatalDeathTest, PassingChecksDoNothing) {
  int value = 2;
  DOVU_CHECK(value == 2);
  DOVU_CHECK_EQ(value, 2);
  DOVU_CHECK_NE(value, 3, "never {}", "formatted");
  DOVU_CHECK_LT(value, 3);
  DOVU_CHECK_LE(value, 2);
  DOVU_CHECK_GT(value, 1);
  DOVU_CHECK_GE(value, 2);
  DOVU_CHECK_BETWEEN(2, value, 2);
  DOVU_CHECK_NOEXCEPT(value == 2);
  int evaluations = 0;
  DOVU_CHECK_EQ(++evaluations, 1);
  EXPECT_EQ(evaluations, 1) << "operands are evaluated once";
}

} // namespace
} // namespace dovu::logging::testing

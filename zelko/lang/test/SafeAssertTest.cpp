#include <zelko/lang/SafeAssert.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <zelko/lang/ToAscii.h>

namespace {

// Each case dies in a child (gtest death test) and the whole stderr report is
// compared; the line numbers come from the macros' own __LINE__.
void assertNoExpression() {
  ZELKO_SAFE_FATAL("only text");
}
void assertWithParts(unsigned long n) {
  ZELKO_SAFE_CHECK(n < 3, "n=", n, " is too large");
}
void assertErrno(int err) {
  errno = err;
  ZELKO_SAFE_PCHECK(err < 0);
}

std::string quoteRe(std::string s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

TEST(SafeAssert, ReportWithoutExpressionHasNoAssertionLine) {
  std::string expected = "^\nMessage: only text\nFile: " + quoteRe(__FILE__) +
      "\nLine: [0-9]+\nFunction: assertNoExpression\n$";
  EXPECT_DEATH(assertNoExpression(), expected);
}

TEST(SafeAssert, ReportJoinsTextAndNumbersWithoutSeparators) {
  std::string expected = "^\n\nAssertion failure: n < 3\nMessage: n=18446744073709551615 is too "
                         "large\nFile: .*\nLine: [0-9]+\nFunction: assertWithParts\n$";
  EXPECT_DEATH(assertWithParts(~0ul), expected);
}

TEST(SafeAssert, ErrnoFormNamesTheErrorOrSaysUnknown) {
  struct Case {
    int err;
    char const* tail;
  };
  Case const cases[] = {
      {11, "\nError: 11 \\(EAGAIN\\)\n$"},
      {35, "\nError: 35 \\(EDEADLK\\)\n$"},
      {4000, "\nError: 4000 \\(<unknown>\\)\n$"},
      {0, "\nFunction: assertErrno\n$"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_DEATH(assertErrno(c.err), std::string("Assertion failure: err < 0\n.*") + c.tail);
  }
}

TEST(ToAscii, DecimalMatchesStdToString) {
  unsigned long long const values[] = {0, 9, 10, 99, 100, 12345, 9999999999ull,
      10000000000000000000ull, 18446744073709551615ull};
  for (auto v : values) {
    char buf[20];
    auto n = zelko::to_ascii_decimal(buf, v);
    EXPECT_EQ(std::string(buf, n), std::to_string(v));
    EXPECT_EQ(n, zelko::to_ascii_size_decimal(v));
  }
  for (unsigned long long p = 1, i = 0; i < 19; ++i, p *= 10) {
    char buf[20];
    EXPECT_EQ(std::string(buf, zelko::to_ascii_decimal(buf, p - 1)), std::to_string(p - 1));
    EXPECT_EQ(std::string(buf, zelko::to_ascii_decimal(buf, p)), std::to_string(p));
  }
}

} // namespace

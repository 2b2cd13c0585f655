#include <zelko/logging/LogLevel.h>
#include <zelko/logging/LogName.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using zelko::LogLevel;
using zelko::LogName;

namespace {

TEST(LogLevel, PrintsNamesSublevelsAndNumbers) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0, "UNINITIALIZED"}, {1, "NONE"},          {2, "LogLevel(2)"},
      {999, "LogLevel(999)"}, {1000, "DEBUG"},    {1001, "DBG998"},
      {1999, "DBG0"},       {2000, "INFO"},       {2001, "INFO998"},
      {2999, "INFO0"},      {3000, "WARN"},       {3001, "LogLevel(3001)"},
      {4000, "ERR"},        {4500, "LogLevel(4500)"}, {5000, "CRITICAL"},
      {0x7ffffffe, "DFATAL"}, {0x7fffffff, "FATAL"}, {0x80000000u, "LogLevel(2147483648)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, zelko::logLevelToString(static_cast<LogLevel>(c.value))) << c.value;
    std::ostringstream os;
    os << static_cast<LogLevel>(c.value);
    EXPECT_EQ(c.text, os.str());
    // Every printed name parses back to its value.
    EXPECT_EQ(c.value, zelko::toUnderlying(zelko::stringToLogLevel(c.text))) << c.text;
  }
}

TEST(LogLevel, ParsesNamesWrappersSublevelsAndNumbers) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"INFO", 2000},          {"Info", 2000},         {"info", 2000},
      {"LogLevel::Info", 2000}, {"LOGLEVEL(DBG3)", 1996}, {"dbg 7", 1992},
      {"dbg0", 1999},          {"dbg5", 1994},         {"info9", 2990},
      {"  42  ", 42},          {"2500", 2500},         {"max", 0x7fffffff},
      {"fatal", 0x7fffffff},   {"max_level", 0x7fffffff}, {"dfatal", 0x7ffffffe},
      {"warning", 3000},       {"error", 4000},        {"debug", 1000},
      {"none", 1},             {"uninitialized", 0},   {"critical", 5000},
      {"dbg+3", 1996},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, zelko::toUnderlying(zelko::stringToLogLevel(c.text))) << c.text;
  }
}

TEST(LogLevel, RejectsWithExactErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid logger level: "},
      {" info", "invalid logger level:  info"},
      {"loglevel()", "invalid logger level: loglevel()"},
      {"-3", "invalid logger level: -3"},
      {"4294967296", "invalid logger level: 4294967296"},
      {"debug5", "invalid logger level: debug5"},
      {"dbg-1", "invalid dbg logger level: dbg-1"},
      {"dbgx", "invalid dbg logger level: dbgx"},
      {"DBG1000", "invalid dbg logger level: DBG1000"},
      {"info1000", "invalid info logger level: info1000"},
  };
  for (const auto& c : cases) {
    try {
      zelko::stringToLogLevel(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::range_error& e) {
      EXPECT_EQ(std::string(c.error), e.what());
    }
  }
}

TEST(LogName, CanonicalFormsHashAndCompareAgree) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"a/b\\c", "a.b.c"}, {"..a..b..", "a.b"}, {"Foo.Bar", "Foo.Bar"},
      {"///", ""},         {"", ""},           {"\\\\a\\\\b\\", "a.b"},
      {"/a//b/", "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.canonical, LogName::canonicalize(c.input)) << c.input;
    EXPECT_EQ(LogName::hash(c.canonical), LogName::hash(c.input)) << c.input;
    EXPECT_EQ(0, LogName::cmp(c.input, c.canonical)) << c.input;
  }
  uint32_t expected = ((5381u * 33 + 'a') * 33 + '.') * 33 + 'b';
  EXPECT_EQ(expected, LogName::hash("/a//b/"));
  EXPECT_EQ(5381u, LogName::hash("..."));
  EXPECT_NE(0, LogName::cmp("a.b", "a.B"));
  EXPECT_LT(LogName::cmp("a", "a.b"), 0);
  EXPECT_GT(LogName::cmp("a.b", "a"), 0);
  EXPECT_EQ(0, LogName::cmp("", "/./"));
}

TEST(LogName, ParentKeepsSpellingOfPrefix) {
  struct Case {
    const char* input;
    const char* parent;
  } cases[] = {
      {"a.b.c", "a.b"}, {"a.b..c.", "a.b"}, {"a.b/c", "a.b"}, {"a..b", "a"},
      {"a/b\\c", "a/b"}, {"abc", ""},       {".abc", ""},     {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string_view(c.parent), std::string_view(LogName::getParent(c.input)))
        << c.input;
  }
}

} // namespace

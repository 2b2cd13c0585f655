#include <zelko/logging/CustomLogFormatter.h>
#include <zelko/logging/GlogStyleFormatter.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LoggerDB.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <zelko/ThreadName.h>

using namespace zelko;

namespace {

class MessageTest : public ::testing::Test {
 protected:
  LoggerDB db{LoggerDB::TESTING};
  LogCategory* cat = db.getCategory("a.b");

  LogMessage make(
      std::string text,
      LogLevel level = LogLevel::INFO,
      StringPiece file = "src/a/b.cpp",
      std::chrono::system_clock::time_point ts = std::chrono::system_clock::now()) {
    return LogMessage(cat, level, ts, file, 7, "myFunction", std::move(text));
  }
};

TEST_F(MessageTest, EscapesControlBytesOnlyWhenNeeded) {
  struct Case {
    std::string raw;
    std::string printed;
    bool escaped;
    size_t newlines;
  } cases[] = {
      {"plain\ttext\nline\n", "plain\ttext\nline\n", false, 2},
      {"a\\b", "a\\\\b", true, 0},
      {"cr\r\n", "cr\\x0d\n", true, 1},
      {"\x1b[31mred", "\\x1b[31mred", true, 0},
      {"del\x7f", "del\\x7f", true, 0},
      {"utf8 \xc3\xa9\xff", "utf8 \xc3\xa9\xff", false, 0},
      {"", "", false, 0},
      // Longer texts take the vectorised scan; put the bytes in every lane.
      {std::string(40, 'x') + "\n" + std::string(20, 'y') + "\n", std::string(40, 'x') + "\n" + std::string(20, 'y') + "\n", false, 2},
      {std::string(17, 'a') + "\\" + std::string(20, 'b'), std::string(17, 'a') + "\\\\" + std::string(20, 'b'), true, 0},
      {std::string(31, 'a') + "\x01", std::string(31, 'a') + "\\x01", true, 0},
      {std::string(16, '\t') + std::string(16, '\xe9') + "\x7f", std::string(16, '\t') + std::string(16, '\xe9') + "\\x7f", true, 0},
      {std::string(48, '\x80'), std::string(48, '\x80'), false, 0},
      {std::string(32, '\n'), std::string(32, '\n'), false, 32},
  };
  for (const auto& c : cases) {
    auto m = make(c.raw);
    EXPECT_EQ(c.printed, m.getMessage()) << c.raw;
    EXPECT_EQ(c.raw, m.getRawMessage());
    EXPECT_EQ(c.escaped, &m.getMessage() != &m.getRawMessage());
    EXPECT_EQ(c.newlines, m.getNumNewlines());
  }
}

TEST_F(MessageTest, EscapeDetectionInEveryPosition) {
  for (size_t pos = 0; pos < 48; ++pos) {
    std::string text(48, 'a');
    text[pos] = '\x1b';
    auto m = make(text);
    EXPECT_EQ(std::string(pos, 'a') + "\\x1b" + std::string(47 - pos, 'a'), m.getMessage()) << pos;
    text[pos] = '\n';
    auto nl = make(text);
    EXPECT_EQ(1u, nl.getNumNewlines()) << pos;
    EXPECT_EQ(&nl.getRawMessage(), &nl.getMessage()) << pos;
  }
}

TEST_F(MessageTest, FileBaseName) {
  EXPECT_EQ("c.cpp", std::string_view(make("", LogLevel::INFO, "a/b/c.cpp").getFileBaseName()));
  EXPECT_EQ("c.cpp", std::string_view(make("", LogLevel::INFO, "c.cpp").getFileBaseName()));
  EXPECT_EQ("", std::string_view(make("", LogLevel::INFO, "a/b/").getFileBaseName()));
  EXPECT_EQ("a\\b.cpp", std::string_view(make("", LogLevel::INFO, "a\\b.cpp").getFileBaseName()));
}

TEST_F(MessageTest, ContextCallbacksJoinAndReportErrors) {
  EXPECT_EQ("", make("x").getContextString());
  db.addContextCallback([] { return std::string("a"); });
  db.addContextCallback([] { return std::string(); });
  db.addContextCallback([]() -> std::string { throw std::runtime_error("boom"); });
  db.addContextCallback([] { return std::string("b"); });
  EXPECT_EQ(" a[error:std::runtime_error: boom] b", make("x").getContextString());
  for (int i = 4; i < 16; ++i) {
    db.addContextCallback([] { return std::string(); });
  }
  EXPECT_THROW(db.addContextCallback([] { return std::string("z"); }), std::length_error);
  EXPECT_EQ(" a[error:std::runtime_error: boom] b", db.getContextString());
}

TEST_F(MessageTest, GlogHeaderLayout) {
  GlogStyleFormatter f;
  auto m = make("hello");
  std::string out = f.formatMessage(m, cat);
  std::string tid = std::to_string(m.getThreadID());
  std::regex re(
      "I[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +" + tid + " b\\.cpp:7\\] hello\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
  size_t idPos = out.find(tid);
  ASSERT_NE(std::string::npos, idPos);
  // Thread ids right-align in five columns.
  EXPECT_GE(idPos, 22u);
}

TEST_F(MessageTest, GlogLevelLetters) {
  struct Case {
    uint32_t level;
    char letter;
  } cases[] = {{0, 'V'},    {1, 'V'},    {1000, 'V'},       {1994, 'V'},
               {2000, 'I'}, {2999, 'I'}, {3000, 'W'},       {4000, 'E'},
               {5000, 'C'}, {0x7ffffffd, 'C'}, {0x7ffffffe, 'F'}, {0x7fffffff, 'F'}};
  GlogStyleFormatter f;
  for (const auto& c : cases) {
    EXPECT_EQ(c.letter, f.formatMessage(make("x", static_cast<LogLevel>(c.level)), cat)[0])
        << c.level;
  }
}

TEST_F(MessageTest, GlogMultiLineRepeatsHeader) {
  GlogStyleFormatter f;
  auto ts = std::chrono::system_clock::now();
  auto two = f.formatMessage(make("one\ntwo", LogLevel::INFO, "b.cpp", ts), cat);
  auto header = two.substr(0, two.find("one"));
  EXPECT_EQ(header + "one\n" + header + "two\n", two);
  auto three = f.formatMessage(make("one\ntwo\n", LogLevel::INFO, "b.cpp", ts), cat);
  EXPECT_EQ(header + "one\n" + header + "two\n" + header + "\n", three);
}

TEST_F(MessageTest, GlogThreadNameAndContextAndNegativeTime) {
  db.addContextCallback([] { return std::string("ctx"); });
  GlogStyleFormatter f(true);
  std::string out;
  std::thread([&] {
    setThreadName("");
    out = f.formatMessage(make("m"), cat);
  }).join();
  EXPECT_NE(std::string::npos, out.find(" [] b.cpp:7 ctx] m\n")) << out;
  std::thread([&] {
    setThreadName("worker");
    out = f.formatMessage(make("m"), cat);
  }).join();
  EXPECT_NE(std::string::npos, out.find(" [worker] b.cpp:7 ctx] m\n")) << out;

  auto before = std::chrono::system_clock::time_point(std::chrono::microseconds(-1500));
  out = GlogStyleFormatter().formatMessage(make("old", LogLevel::INFO, "f.cpp", before), cat);
  EXPECT_NE(std::string::npos, out.find(".-01500 ")) << out;
}

TEST_F(MessageTest, CustomFormatMatchesGlogHeader) {
  CustomLogFormatter custom(
      "{L}{m:02d}{D:02d} {H:02d}:{M:02d}:{S:02d}.{USECS:06d} {THREAD:5d} {FILE}:{LINE}{CTX}]",
      false);
  GlogStyleFormatter glog;
  auto m = make("same");
  EXPECT_EQ(glog.formatMessage(m, cat), custom.formatMessage(m, cat));
  auto multi = make("a\nb");
  EXPECT_EQ(glog.formatMessage(multi, cat), custom.formatMessage(multi, cat));
}

TEST_F(MessageTest, CustomFormatFieldsBracesAndEmptyFormat) {
  auto m = make("text", LogLevel::WARN, "dir/x.tar.gz");
  EXPECT_EQ("{x.tar|x.tar.gz|myFunction|7} text\n",
            CustomLogFormatter("{{{FIL}|{FILE}|{FUN}|{LINE}}}", false).formatMessage(m, cat));
  EXPECT_EQ("noext| text\n",
            CustomLogFormatter("{FIL}|", false)
                .formatMessage(make("text", LogLevel::INFO, "noext"), cat));
  CustomLogFormatter empty("", false);
  EXPECT_EQ("text\n", empty.formatMessage(m, cat));
  EXPECT_EQ("a\nb\n", empty.formatMessage(make("a\nb"), cat));
}

TEST_F(MessageTest, CustomFormatRejectsBadFormats) {
  struct Case {
    const char* format;
    const char* error;
  } cases[] = {
      {"{X}", "unknown format argument \"X\""},
      {"{line}", "unknown format argument \"line\""},
      {"{}", "unknown format argument \"\""},
      {"{LINE", "unterminated format string"},
      {"{LINE:05d", "unterminated format string"},
  };
  for (const auto& c : cases) {
    try {
      CustomLogFormatter f(c.format, false);
      ADD_FAILURE() << "accepted " << c.format;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(c.error), e.what());
    }
  }
}

TEST_F(MessageTest, CustomFormatColoursByLevel) {
  CustomLogFormatter f("{L}", true);
  EXPECT_EQ("I info\n", f.formatMessage(make("info"), cat));
  EXPECT_EQ("\033[33mW warn\033[0m\n", f.formatMessage(make("warn", LogLevel::WARN), cat));
  EXPECT_EQ("\033[1;30mV dbg\033[0m\n", f.formatMessage(make("dbg", LogLevel::DBG), cat));
  EXPECT_EQ("\033[1;41mF f\033[0m\n", f.formatMessage(make("f", LogLevel::DFATAL), cat));
  EXPECT_EQ("\033[31mE a\nE b\n\033[0m", f.formatMessage(make("a\nb", LogLevel::ERR), cat));
}

} // namespace

#include <libraries/logging/Log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <libraries/logging/LogBuffers.h>
#include <libraries/logging/SourceCodeVersion.h>
#include <testing/logging/CaptureSink.h>
#include <libraries/logging/test/ChildProcess.h>

DOVU_LOG_CHANNEL("FormatTest:Main");

namespace dovu::logging::testing {
namespace {

struct Point {
  int x;
  int y;
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ", " << p.y << ")"; }

class LoggingFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    capture.begin();
    DovuLogFileChannel::channel.setLevel(Level::Trace);
  }
  void TearDown() override {
    DovuLogFileChannel::channel.setLevel(Level::Default);
    capture.end();
  }
  CaptureSink& capture = CaptureSink::instance();
};

TEST_F(LoggingFormat, BracesTakeArgumentsAndLevelAndChannelArePassedOn) {
  std::string name = "cam0";
  DOVU_LOGI("stream {} at {} Hz, {:.2f} s, {:>4}|", name, 30, 1.5, "ab");
  DOVU_LOGT("{} streamed", Point{3, -4});
  DOVU_LOG_TO("FormatTest:Other", Error, "{}{}", 'x', std::string_view("yz"));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "stream cam0 at 30 Hz, 1.50 s,   ab|");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].channel, "FormatTest:Main");
  EXPECT_FALSE(lines[0].isFatal);
  EXPECT_EQ(lines[1].message, "(3, -4) streamed");
  EXPECT_EQ(lines[1].level, 5);
  EXPECT_EQ(lines[2].channel, "FormatTest:Other");
  EXPECT_EQ(lines[2].message, "xyz");
  EXPECT_EQ(getChannel("FormatTest:Other").name, "FormatTest:Other");
}

TEST_F(LoggingFormat, BadRuntimeFormatStringLogsTheProblemInsteadOfEndingTheProcess) {
  DOVU_LOGW(fmt::runtime("{} and {"), 1);
  DOVU_LOGW(fmt::runtime("{} {}"), 1);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("[log format error: ", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("] {} and {"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1].rfind("[log format error: ", 0), 0u) << messages[1];
}

TEST_F(LoggingFormat, MessagesOfAnyLengthArriveWhole) {
  for (std::size_t length : {0u, 119u, 120u, 121u, 5000u}) {
    std::string text(length, 'm');
    DOVU_LOGI("{}", text);
  }
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "");
  EXPECT_EQ(messages[2], std::string(120, 'm'));
  EXPECT_EQ(messages[3], std::string(121, 'm'));
  EXPECT_EQ(messages[4], std::string(5000, 'm'));
}

TEST(LoggingFormatBuffers, InlineUpTo120CharactersThenHeap) {
  AllocatingLoggingFmtBuffer atLimit;
  fmt::format_to(std::back_inserter(atLimit), "{}", std::string(120, 'a'));
  EXPECT_EQ(atLimit.capacity(), 120u);
  AllocatingLoggingFmtBuffer beyond;
  fmt::format_to(std::back_inserter(beyond), "{}", std::string(121, 'a'));
  EXPECT_GE(beyond.capacity(), 180u); // one and a half times the inline size
  EXPECT_EQ(std::string(beyond.data(), beyond.size()), std::string(121, 'a'));

  FixedLoggingFmtBuffer fixed;
  fixed.vformat("{}", fmt::make_format_args(std::string(500, 'b')));
  fixed.append("more");
  EXPECT_EQ(std::string(fixed.data(), fixed.size()), std::string(120, 'b'));
}

TEST_F(LoggingFormat, PrintfFormIsFormattedOnceBelow120AndIntoTheHeapFrom120) {
  struct Case {
    std::size_t length;
    bool onHeap;
  };
  for (Case c : {Case{0, false}, Case{119, false}, Case{120, true}, Case{1000, true}}) {
    AllocatingLoggingPrintfBuffer buffer;
    buffer.format("%s", std::string(c.length, 'p').c_str());
    EXPECT_EQ(buffer.onHeap(), c.onHeap) << c.length;
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(c.length, 'p'));
  }
  DOVU_LOG_PRINTF(Debug, "%d-%s-%05.1f", 7, "x", 2.25);
  DOVU_LOG_PRINTF(Debug, "%s!", std::string(300, 'q').c_str());
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "7-x-002.2");
  EXPECT_EQ(messages[1], std::string(300, 'q') + "!");
}

TEST_F(LoggingFormat, LogOnceIsNotUsedUpWhileTheChannelIsOff) {
  auto statement = [](int i) { DOVU_LOG_ONCE(Info, "once {}", i); };
  DovuLogFileChannel::channel.setLevel(Level::Warning);
  statement(1);
  DovuLogFileChannel::channel.setLevel(Level::Info);
  statement(2);
  statement(3);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"once 2"});
}

TEST_F(LoggingFormat, ThrottleLogsOncePerPeriodAndReportsTheSuppressedCount) {
  using namespace std::chrono;
  constexpr std::int64_t kPeriod = duration_cast<nanoseconds>(milliseconds(400)).count();
  auto statement = [](int i) { DOVU_LOG_THROTTLED(Warning, kPeriod, "Camera", "frame {} late", i); };
  auto start = steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    statement(i);
  }
  ASSERT_LT(steady_clock::now() - start, milliseconds(400)) << "machine too slow for this period";
  std::this_thread::sleep_for(milliseconds(450));
  statement(100);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Camera: frame 0 late", "Camera: [Throttled count=99] frame 100 late"}));
}

TEST_F(LoggingFormat, ThrottleLetsOneOfManyRacingThreadsThrough) {
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&go] {
      while (go.load() == 0) {
      }
      for (int i = 0; i < 100; ++i) {
        DOVU_LOG_THROTTLED(Info, 3'600'000'000'000LL, "Race", "racing");
      }
    });
  }
  go = 1;
  for (auto& t : threads) {
    t.join();
  }
  // Exactly one emission; the losers of the race may already be counted in it.
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Race: ", 0), 0u);
  EXPECT_TRUE(messages[0].ends_with("racing")) << messages[0];
}

TEST_F(LoggingFormat, MustFixLogsOnItsChannelAndCrashesOnlyWhenAsked) {
  setMustFixShouldCrash(false);
  EXPECT_FALSE(mustFixShouldCrash());
  int frames = 3;
  DOVU_MUST_FIX(frames == 4, "frames {}", frames);
  DOVU_MUST_FIX(frames == 3); // holds; and a message is optional
  setMustFixShouldCrash(true);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, "MUSTFIX");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_NE(lines[0].message.find("'frames == 4': frames 3"), std::string::npos) << lines[0].message;
  EXPECT_DEATH(
      {
        setLoggingDelegate(nullptr); // let the console print the fatal line
        DOVU_MUST_FIX(frames == 4, "frames {}", frames);
      },
      "Fatal error: frames 3");
}

TEST(LoggingRevisionSnippet, UnstampedBuildShowsThePlaceholderIn18Characters) {
  std::string snippet(detail::ShortRevisionSnippet::getSnippet(), detail::ShortRevisionSnippet::kSize);
  EXPECT_EQ(snippet, "[<not stamped>  ] ");
  EXPECT_EQ(snippet.find("rev: "), std::string::npos);
  EXPECT_FALSE(sourcecodeversion::isVersionStamped());
  EXPECT_STREQ(sourcecodeversion::getBranchName(), sourcecodeversion::kUnstampedRevision);
}

TEST(LoggingRevisionSnippet, StampedBuildShowsTenRevisionCharactersPaddedWithBlanks) {
  struct Case {
    std::string revision;
    std::string expected;
  };
  for (const Case& c : {Case{"0123456789abcdef", "[rev: 0123456789] |1|<not stamped>\n"},
                        Case{"abc", "[rev: abc       ] |1|<not stamped>\n"},
                        Case{"", "[rev:           ] |1|<not stamped>\n"}}) {
    ChildResult r = runChild({DOVU_LOGGING_STAMPED_CHILD, c.revision});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
}

} // namespace
} // namespace dovu::logging::testing

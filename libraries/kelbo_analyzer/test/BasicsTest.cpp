// Clocks, interned names and the CPU-list parser.
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Clock.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/PerformanceCounters.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/StaticString.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/CpuList.h>

namespace kelbo::analyzer {
namespace {

std::vector<bool> mask(const std::string& text) {
  std::istringstream in(text);
  return detail::parseBitMaskFromRanges(in);
}

std::vector<bool> bits(std::initializer_list<int> values) {
  std::vector<bool> out;
  for (int v : values) {
    out.push_back(v != 0);
  }
  return out;
}

TEST(CpuList, ParsesKernelRangeLists) {
  struct Case {
    std::string text;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"0-7\n", bits({1, 1, 1, 1, 1, 1, 1, 1})},
      {"0-3,5\n", bits({1, 1, 1, 1, 0, 1})},
      {"2", bits({0, 0, 1})},
      {"4\n", bits({0, 0, 0, 0, 1})},
      {"", {}},
      {"x0-3", {}},
      {"-1", {}},
      {"3-1\n", {}},
      {"3-1,0\n", bits({1})},
      {"0,2,4\n", bits({1, 0, 1, 0, 1})},
      {" 1 - 2 , 4 \n", bits({0, 1, 1, 0, 1})},
      // Parsing stops at text that does not fit, keeping what came before.
      {"0-1;3", bits({1, 1})},
      {"1,x", bits({0, 1})},
      {"0-", {}},
      {"5-5", bits({0, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(CpuList, NumberBeyondSixtyFourBitsStopsQuietly) {
  EXPECT_EQ(mask("1,99999999999999999999999"), bits({0, 1}));
}

TEST(CpuList, RangeBeyondLargestMaskThrowsLengthError) {
  EXPECT_THROW(mask("0-18446744073709551615"), std::length_error);
}

TEST(StaticString, LiteralViewsItsOwnStorage) {
  static const char kName[] = "Detect";
  StaticString s(kName);
  EXPECT_EQ(s.c_str(), kName);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.view(), "Detect");
}

TEST(StaticString, SameTextOnOneThreadSharesStorage) {
  std::string text = "interned-on-main";
  StaticString a = StaticString::makeStatic(text);
  text[0] = 'X'; // the interned copy is independent of the caller's text
  StaticString b = StaticString::makeStatic("interned-on-main");
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.view(), "interned-on-main");
  EXPECT_EQ(a.c_str()[a.size()], '\0');
  StaticString c = StaticString::makeStatic("interned-on-main-longer");
  EXPECT_NE(a.c_str(), c.c_str());
  StaticString empty = StaticString::makeStatic("");
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(StaticString, ViewsOutliveTheirThreadAndSetsAreReused) {
  // Many threads in sequence: each takes a set left by an earlier one, so the
  // text interned by the first is found again without a new copy.
  const char* first = nullptr;
  std::string firstView;
  std::thread([&] {
    StaticString s = StaticString::makeStatic("handed-between-threads");
    first = s.c_str();
    firstView = std::string(s.view());
  }).join();
  ASSERT_NE(first, nullptr);
  const char* again = nullptr;
  std::thread([&] { again = StaticString::makeStatic("handed-between-threads").c_str(); }).join();
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first, "handed-between-threads"); // still valid after both threads ended
}

TEST(StaticString, ConcurrentThreadsInternWithoutInterference) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = "name-" + std::to_string(i % 50);
        StaticString s = StaticString::makeStatic(text);
        if (s.view() != text || StaticString::makeStatic(text).c_str() != s.c_str()) {
          failures[static_cast<std::size_t>(t)] = text;
          return;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (const auto& f : failures) {
    EXPECT_EQ(f, "");
  }
}

TEST(TracingClock, ThreadCpuTimeBarelyMovesWhileSleeping) {
  std::uint64_t wall0 = getCurrentTimeNanoseconds();
  std::uint64_t cpu0 = getThreadCpuTimeNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::uint64_t wall1 = getCurrentTimeNanoseconds();
  std::uint64_t cpu1 = getThreadCpuTimeNanoseconds();
  EXPECT_GE(wall1 - wall0, 60'000'000u);
  EXPECT_LT(cpu1 - cpu0, 20'000'000u);
  EXPECT_GT(cpu0, 0u);
}

TEST(TracingClock, SteadyClockMatchesStandardSteadyClock) {
  auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  std::uint64_t ours = getCurrentTimeNanoseconds();
  auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(ours, static_cast<std::uint64_t>(before));
  EXPECT_LE(ours, static_cast<std::uint64_t>(after));
}

TEST(PlatformCounters, NoneOnThisPlatform) {
  EXPECT_FALSE(wincounters::enablePerformanceCounters());
  EXPECT_EQ(wincounters::getTracerContext("x"), nullptr);
  EXPECT_EQ(wincounters::getCounterContext("x"), nullptr);
  wincounters::writePerformanceCounterTracer(nullptr, 1.0);
  wincounters::writePerformanceCounterCounter(nullptr, 1.0);
}

} // namespace
} // namespace kelbo::analyzer

#include <zelko/Demangle.h>
#include <zelko/ThreadName.h>
#include <zelko/detail/InternalSplit.h>
#include <zelko/logging/RateLimiter.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Demangle, IntoStringAndBuffer) {
  EXPECT_EQ("foo()", zelko::demangle("_Z3foov"));
  EXPECT_EQ("not_a_symbol", zelko::demangle("not_a_symbol"));
  EXPECT_EQ("", zelko::demangle(nullptr));
  std::string longName = "_Z" + std::string(1023, 'x');
  EXPECT_EQ(longName, zelko::demangle(longName.c_str()).toStdString());
  EXPECT_EQ("std::runtime_error", zelko::demangle(typeid(std::runtime_error).name()));

  char buf[4];
  EXPECT_EQ(5u, zelko::demangle("_Z3foov", buf, sizeof(buf)));
  EXPECT_STREQ("foo", buf);
  char untouched[1] = {'z'};
  EXPECT_EQ(5u, zelko::demangle("_Z3foov", untouched, 0));
  EXPECT_EQ('z', untouched[0]);
}

TEST(Demangle, StrlcpyAndMemrchr) {
  char buf[3];
  EXPECT_EQ(5u, zelko::strlcpy(buf, "hello", sizeof(buf)));
  EXPECT_STREQ("he", buf);
  char none[1] = {'q'};
  EXPECT_EQ(5u, zelko::strlcpy(none, "hello", 0));
  EXPECT_EQ('q', none[0]);

  const char* banana = "banana";
  EXPECT_EQ(banana + 5, zelko::memrchr(static_cast<const void*>(banana), 'a', 6));
  EXPECT_EQ(nullptr, zelko::memrchr(static_cast<const void*>(banana), 'a', 0));
  EXPECT_EQ(banana + 5, zelko::detail::memrchr_fallback(static_cast<const void*>(banana), 'a', 6));
  EXPECT_EQ(banana + 2, zelko::detail::memrchr_fallback(static_cast<const void*>(banana), 'n', 4));
  EXPECT_EQ(nullptr, zelko::detail::memrchr_fallback(static_cast<const void*>(banana), 'x', 6));
}

TEST(ThreadName, SetAndReadBackOwnAndOtherThreads) {
  std::atomic<bool> named{false};
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(zelko::setThreadName("twenty_bytes_long_xx"));
    EXPECT_EQ("twenty_bytes_lo", zelko::getCurrentThreadName().value_or("?"));
    EXPECT_TRUE(zelko::setThreadName(""));
    EXPECT_EQ("", zelko::getCurrentThreadName().value_or("?"));
    named = true;
    while (!done) {
      std::this_thread::yield();
    }
  });
  while (!named) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(zelko::setThreadName(t.get_id(), "from_outside"));
  EXPECT_EQ("from_outside", zelko::getThreadName(t.get_id()).value_or("?"));
  EXPECT_TRUE(zelko::setThreadName(static_cast<uint64_t>(t.native_handle()), "by_handle"));
  EXPECT_EQ("by_handle", zelko::getThreadName(t.get_id()).value_or("?"));
  done = true;
  t.join();
  EXPECT_FALSE(zelko::getThreadName(std::thread::id()).has_value());
  EXPECT_FALSE(zelko::setThreadName(std::thread::id(), "x"));
}

TEST(InternalSplit, PiecesWithAndWithoutEmpties) {
  struct Case {
    const char* text;
    bool ignoreEmpty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a/b//c", false, {"a", "b", "", "c"}},
      {"a/b//c", true, {"a", "b", "c"}},
      {"/a", false, {"", "a"}},
      {"a/", false, {"a", ""}},
      {"", false, {""}},
      {"", true, {}},
      {"abc", false, {"abc"}},
      {"//", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    zelko::detail::internalSplit('/', c.text, std::inserter(out, out.begin()), c.ignoreEmpty);
    EXPECT_EQ(c.pieces, out) << c.text;
  }
  // Inserting before existing elements keeps the pieces in order.
  std::vector<std::string> out{"tail"};
  zelko::detail::internalSplit('.', "x.y", std::inserter(out, out.begin()), false);
  EXPECT_EQ((std::vector<std::string>{"x", "y", "tail"}), out);
}

constexpr int64_t kSec = 1000000000;

TEST(IntervalRateLimiter, BurstThenNewInterval) {
  zelko::logging::IntervalRateLimiter limiter(10, std::chrono::seconds(5));
  int64_t t0 = 100 * kSec;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.checkAt(t0)) << i;
  }
  EXPECT_FALSE(limiter.checkAt(t0));
  uint64_t count = limiter.countForTest();
  EXPECT_FALSE(limiter.checkAt(t0 + kSec));
  EXPECT_EQ(count, limiter.countForTest()) << "a fast refusal must not count";
  EXPECT_FALSE(limiter.checkAt(t0 + 5 * kSec - 1));
  EXPECT_TRUE(limiter.checkAt(t0 + 5 * kSec));
  EXPECT_EQ(1u, limiter.countForTest());
}

TEST(IntervalRateLimiter, LeftoverQuotaThenFreshInterval) {
  zelko::logging::IntervalRateLimiter limiter(10, std::chrono::seconds(5));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.checkAt(0));
  }
  int passed = 0;
  for (int i = 0; i < 16; ++i) {
    passed += limiter.checkAt(6 * kSec) ? 1 : 0;
  }
  EXPECT_EQ(15, passed);
}

TEST(IntervalRateLimiter, ConcurrentFirstIntervalAdmitsExactlyMax) {
  zelko::logging::IntervalRateLimiter limiter(100, std::chrono::hours(1));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.check()) {
          passed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(100, passed.load());
}

} // namespace

#include <libraries/logging/LogBrokerConfig.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/test/ChildProcess.h>

namespace dovu::logging::testing {
namespace {

// Records which sink saw which line, in call order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<zediz_LogResult> answer{1};

  static zediz_LogResult sink(int level, const char* channel, size_t channelLength, const char* message,
                              size_t messageLength, bool isFatal, uint64_t userData) {
    Recorder& r = *instance;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back(std::to_string(userData) + " " + std::to_string(level) + (isFatal ? " fatal " : " ") +
                      std::string(channel, channelLength) + ": " + std::string(message, messageLength));
    return userData == 99 ? r.answer.load() : 1;
  }
  static void fatalHandler(const char* message, size_t length, uint64_t userData) {
    Recorder& r = *instance;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back("handler " + std::to_string(userData) + ": " + std::string(message, length));
  }
  static inline Recorder* instance = nullptr;
};

// Keeps the console quiet and makes it report "handled" (1), so that the
// combined result depends on the test's sinks only.
struct ConsumingDelegate : LoggingDelegate {
  bool onLogMessage(int, std::string_view, std::string_view, bool) override { return false; }
};

class LoggingBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::instance = &recorder;
    setLoggingDelegate(&quiet);
  }
  void TearDown() override { setLoggingDelegate(nullptr); }

  std::vector<std::string> callsMatching(const std::string& needle) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::vector<std::string> out;
    for (const std::string& c : recorder.calls) {
      if (c.find(needle) != std::string::npos) {
        out.push_back(c);
      }
    }
    return out;
  }

  static inline Recorder recorder;
  ConsumingDelegate quiet;
};

// Sinks are never removed, so these tests add theirs once for the process.
std::uint64_t sinkA() {
  static std::uint64_t handle = addSink(&Recorder::sink, 11, "BrokerTestA", 11);
  return handle;
}
std::uint64_t sinkB() {
  static std::uint64_t handle = [] {
    sinkA();
    return addSink(&Recorder::sink, 99, "BrokerTestB", 11);
  }();
  return handle;
}

TEST_F(LoggingBroker, EverySinkSeesEachLineNewestFirst) {
  sinkB();
  log(4, "Chan", 4, "order check", 11);
  EXPECT_EQ(callsMatching("order check"),
            (std::vector<std::string>{"99 4 Chan: order check", "11 4 Chan: order check"}));
}

TEST_F(LoggingBroker, HandlesCountUpAndNullCallbackUsesNone) {
  std::uint64_t b = sinkB();
  EXPECT_EQ(b, sinkA() + 1);
  EXPECT_EQ(addSink(nullptr, 0, "Nothing", 7), 0u);
  EXPECT_FALSE(isValidHandle(0));
  std::uint64_t c = addSink(&Recorder::sink, 12, "BrokerTestC", 11);
  EXPECT_EQ(c, b + 1);
  EXPECT_TRUE(isValidHandle(c));
}

TEST_F(LoggingBroker, FindSinkMatchesNamePrefixesNewestFirst) {
  std::uint64_t b = sinkB();
  EXPECT_EQ(findSink("BrokerTestB", 11), b);
  EXPECT_GE(findSink("BrokerTest", 10), b); // the newest of this test's sinks
  EXPECT_EQ(findSink("BrokerTestBX", 12), 0u);
  EXPECT_NE(findSink("Adv", 3), 0u);
  EXPECT_EQ(findSink("AdvancedBackendX", 16), 0u);
  EXPECT_EQ(findSink("Adv", 0), 0u);
  EXPECT_EQ(findSink(nullptr, 5), 0u);
}

TEST_F(LoggingBroker, ResultIsOneOnlyWhenEverySinkReturnsOne) {
  sinkB();
  recorder.answer = 1;
  EXPECT_EQ(log(3, "Chan", 4, "all handled", 11), 1);
  recorder.answer = 2;
  EXPECT_EQ(log(3, "Chan", 4, "one refused", 11), 0);
  // A refusing sink does not stop the walk: the older sink still saw it.
  EXPECT_EQ(callsMatching("one refused").size(), 2u);
  recorder.answer = 1;
}

TEST_F(LoggingBroker, FatalMessageReachesSinksThenHandlerWithItsUserData) {
  sinkB();
  FatalLogFunc previous = getFatalLogHandler();
  std::uint64_t previousData = getFatalLogFuncUserData();
  bool stack = getPrintStackTraceOnFatalError();
  setPrintStackTraceOnFatalError(false);
  setFatalLogHandler(&Recorder::fatalHandler, 42);
  EXPECT_TRUE(hasCustomFatalLogHandler());
  EXPECT_EQ(getFatalLogFuncUserData(), 42u);
  logFatalError(std::string_view("bad state"));
  EXPECT_EQ(callsMatching("bad state"),
            (std::vector<std::string>{"99 1 fatal FATAL: bad state", "11 1 fatal FATAL: bad state",
                                      "handler 42: bad state"}));
  setFatalLogHandler(nullptr, 0);
  EXPECT_FALSE(hasCustomFatalLogHandler());
  setFatalLogHandler(previous, previousData);
  setPrintStackTraceOnFatalError(stack);
}

// Threads log while sinks are added: no line is lost for a sink that existed
// before the logging began, and handles stay distinct.
TEST_F(LoggingBroker, ConcurrentLoggingAndRegistrationStress) {
  static std::atomic<std::uint64_t> seen{0};
  auto counting = [](int, const char*, size_t, const char*, size_t, bool, uint64_t) -> zediz_LogResult {
    seen.fetch_add(1, std::memory_order_relaxed);
    return 1;
  };
  auto ignoring = [](int, const char*, size_t, const char*, size_t, bool, uint64_t) -> zediz_LogResult { return 1; };
  addSink(+counting, 0, "Counting", 8);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> handles(200);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) {
        log(5, "Stress", 6, "line", 4);
      }
    });
  }
  std::thread adder([&handles, ignoring] {
    for (auto& h : handles) {
      h = addSink(+ignoring, 0, "Extra", 5);
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  adder.join();
  EXPECT_EQ(seen.load(), static_cast<std::uint64_t>(kThreads) * kLines);
  for (std::size_t i = 1; i < handles.size(); ++i) {
    EXPECT_EQ(handles[i], handles[i - 1] + 1);
  }
}

TEST(LoggingBrokerWithoutSinks, PrintsFallbackLinesAndReturnsZero) {
  ChildResult r = runChild({DOVU_LOGGING_BARE_CHILD, "fallback"}, {{"ZEDIZ_DEBUG", std::nullopt}});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(r.out, "[App][INFO]: hello\n[App][???]: odd\n[App][???]: negative\n[Zero][ERROR]: level zero\n[][INFO]: \n");
  EXPECT_EQ(r.err, "results 0 0 0 0 0\n");
}

TEST(LoggingBrokerWithoutSinks, WarnsOnceOnlyWhenDebugIsExactlyOne) {
  const std::string warning = "ZEDIZ WARNING: No log sinks configured, using default fallback!\n";
  for (const char* value : {"1", "11", "true", ""}) {
    ChildResult r = runChild({DOVU_LOGGING_BARE_CHILD, "fallback"}, {{"ZEDIZ_DEBUG", value}});
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.err, (std::string(value) == "1" ? warning : "") + "results 0 0 0 0 0\n") << value;
  }
}

TEST(LoggingBrokerWithoutSinks, FatalMessageGoesToStandardErrorAndReturns) {
  ChildResult r = runChild({DOVU_LOGGING_BARE_CHILD, "fatal-fallback"});
  ASSERT_TRUE(r.exitedWith(0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[FATAL]: it broke\nreturned\n");
}

TEST(LoggingBrokerFromC, FirstSinksGetHandlesOneAndTwo) {
  ChildResult r = runChild({DOVU_LOGGING_BARE_CHILD, "handles"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(r.out, "handles 1 0 2 valid 1 0\nfind 1 0 2 0 0\n");
  EXPECT_EQ(r.err,
            "sink2 level=4 fatal=0 Chan: line\n"
            "sink1 level=4 fatal=0 Chan: line\n"
            "sink2 level=1 fatal=1 FATAL: fatal text\n"
            "sink1 level=1 fatal=1 FATAL: fatal text\n"
            "handler42 fatal text\n"
            "custom 0\n");
}

} // namespace
} // namespace dovu::logging::testing

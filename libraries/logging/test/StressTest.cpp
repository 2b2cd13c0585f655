// Many threads log, change levels, name themselves and add sinks at once; run
// under ThreadSanitizer this proves the lock-free paths race-free.
#include <libraries/logging/Log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <libraries/logging/AdvancedBackend.h>
#include <testing/logging/CaptureSink.h>

DOVU_LOG_CHANNEL("StressTest:Main");

namespace dovu::logging::testing {
namespace {

TEST(LoggingStress, ConcurrentLogsLevelChangesAndRegistrations) {
  CaptureSink::instance().begin();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  addSink(
      [](int, const char*, size_t, const char*, size_t, bool, uint64_t counter) -> zediz_LogResult {
        reinterpret_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
        return 1;
      },
      reinterpret_cast<std::uint64_t>(&delivered), "StressCounter", 13);
  DovuLogFileChannel::channel.setLevel(Level::Trace);

  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> attempted{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      setCurrentThreadName(("worker-" + std::to_string(t)).c_str());
      for (int i = 0; i < 3000; ++i) {
        DOVU_LOGI("thread {} line {} {}", t, i, std::string(i % 200, 'x'));
        DOVU_LOG_THROTTLED(Warning, 1'000'000LL, "Stress", "throttled {}", i);
        attempted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Global level changes leave the explicit Trace level alone, so no line of
  // the counted statement is lost to them.
  threads.emplace_back([&] {
    while (!stop.load()) {
      setGlobalLogLevel(Level::Disabled);
      setGlobalLogLevel(Level::Trace);
      getChannel("MUSTFIX").setLevel(Level::Default);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50 && !stop.load(); ++i) {
      addSink([](int, const char*, size_t, const char*, size_t, bool, uint64_t) -> zediz_LogResult { return 1; }, 0,
              "Late", 4);
      setUseThreadNameLogOutput(i % 2 == 0);
    }
  });
  for (int t = 0; t < 6; ++t) {
    threads[t].join();
  }
  stop = true;
  for (std::size_t t = 6; t < threads.size(); ++t) {
    threads[t].join();
  }
  setGlobalLogLevel(Level::Info);
  DovuLogFileChannel::channel.setLevel(Level::Default);
  setUseThreadNameLogOutput(false);
  CaptureSink::instance().end();
  EXPECT_GE(delivered.load(), attempted.load());
}

} // namespace
} // namespace dovu::logging::testing

// The SDK-wide executor and timekeeper: one lazily made pool of named
// threads, replaceable and released, and one timekeeper.
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>

#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/ThreadWheelTimekeeper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <thread>

namespace {

using vesk::sdk::internal::Executor;
using vesk::sdk::internal::getTimeKeeper;
using namespace std::chrono_literals;

std::string threadNameOn(Executor::KeepAlive executor) {
  return zelko::makeFuture()
      .via(std::move(executor))
      .thenValue([](auto&&) {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof(name));
        return std::string(name);
      })
      .get(10s);
}

TEST(Executor, DefaultPoolIsSharedNamedReplaceableAndReleased) {
  auto a = Executor::instance();
  auto b = Executor::instance();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(threadNameOn(a.copy()).rfind("VeskSdkExecutor", 0), 0u);

  auto other = std::make_shared<Executor::Pool>(2, std::make_shared<zelko::NamedThreadFactory>("OtherPool"));
  Executor::set(zelko::getKeepAliveToken(other.get()));
  EXPECT_EQ(Executor::instance().get(), other.get());
  EXPECT_EQ(threadNameOn(Executor::instance()).rfind("OtherPool", 0), 0u);
  // The default pool made earlier still works for the tokens held on it.
  EXPECT_EQ(threadNameOn(a.copy()).rfind("VeskSdkExecutor", 0), 0u);

  auto* first = getTimeKeeper(false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(getTimeKeeper(false), first);

  a.reset();
  b.reset();
  Executor::shutdown();
  auto fresh = Executor::instance();
  EXPECT_NE(fresh.get(), other.get());
  EXPECT_EQ(threadNameOn(fresh.copy()).rfind("VeskSdkExecutor", 0), 0u);
  EXPECT_EQ(getTimeKeeper(false), nullptr); // not made again
  fresh.reset();
  Executor::shutdown();
}

// Tokens taken, replaced and released from many threads at once.
TEST(Executor, ConcurrentUseStress) {
  auto other = std::make_shared<Executor::Pool>(2, std::make_shared<zelko::NamedThreadFactory>("StressPool"));
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 50 == 0) {
          Executor::shutdown();
        } else if (t == 1 && i % 20 == 0) {
          Executor::set(zelko::getKeepAliveToken(other.get()));
        } else {
          zelko::makeFuture().via(Executor::instance()).thenValue([&](auto&&) { ++ran; }).get(10s);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(ran.load(), 1000);
  Executor::shutdown();
}

} // namespace

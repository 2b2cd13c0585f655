#include <zelko/coro/Task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <testing/futures/TestExecutors.h>

using namespace zelko;
using namespace std::chrono_literals;
using zelko::testing::ThreadExecutor;

namespace {

coro::Task<int> addOne(int v, std::vector<std::thread::id>* threads) {
  threads->push_back(std::this_thread::get_id());
  co_return v + 1;
}

coro::Task<int> chain(SemiFuture<int> input, std::vector<std::thread::id>* threads) {
  threads->push_back(std::this_thread::get_id());
  int v = co_await std::move(input);  // resumes on this task's executor
  threads->push_back(std::this_thread::get_id());
  int w = co_await addOne(v, threads);
  threads->push_back(std::this_thread::get_id());
  co_return w;
}

coro::Task<void> fails() {
  co_await makeSemiFuture();
  throw std::runtime_error("body failed");
}

coro::Task<int> rethrows() {
  try {
    co_await fails();
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "body failed" ? 1 : 0;
  }
  co_return -1;
}

TEST(Task, BodyStartsOnlyWhenAwaitedOrStarted) {
  bool started = false;
  auto make = [&]() -> coro::Task<int> {
    started = true;
    co_return 5;
  };
  auto task = make();
  EXPECT_FALSE(started);
  auto sf = std::move(task).semi();
  EXPECT_FALSE(started);
  EXPECT_EQ(std::move(sf).get(), 5);  // consumed: runs on this (waiting) thread
  EXPECT_TRUE(started);
}

TEST(Task, RunsOnTheExecutorAcrossFuturesAndNestedTasks) {
  ThreadExecutor exec;
  std::vector<std::thread::id> threads;
  auto [p, sf] = makePromiseContract<int>();
  std::thread producer([p = std::move(p)]() mutable {
    std::this_thread::sleep_for(5ms);
    p.setValue(41);
  });
  EXPECT_EQ(coro::blockingWait(chain(std::move(sf), &threads).scheduleOn(&exec)), 42);
  producer.join();
  ASSERT_EQ(threads.size(), 4u);
  for (auto id : threads) {
    EXPECT_EQ(id, exec.threadId());
  }
}

TEST(Task, ExceptionsReachTheAwaiter) {
  ThreadExecutor exec;
  EXPECT_EQ(coro::blockingWait(rethrows().scheduleOn(&exec)), 1);
  EXPECT_THROW(coro::blockingWait(fails()), std::runtime_error);
}

TEST(Task, AwaitsFuturesWithDeferredWorkAndTimeouts) {
  ThreadExecutor exec;
  auto body = []() -> coro::Task<std::string> {
    Promise<int> never;
    auto deferred = makeSemiFuture(2).deferValue([](int v) { return v * 3; });
    int six = co_await std::move(deferred);
    try {
      co_await never.getSemiFuture().within(5ms);
    } catch (const FutureTimeout& e) {
      co_return std::to_string(six) + " " + e.what();
    }
    co_return "no timeout";
  };
  EXPECT_EQ(coro::blockingWait(body().scheduleOn(&exec)), "6 Timed out");
}

TEST(Task, SemiGivenAnExecutorRunsThere) {
  ThreadExecutor exec;
  std::vector<std::thread::id> threads;
  auto f = addOne(1, &threads).semi().via(&exec);
  EXPECT_EQ(std::move(f).get(2s), 2);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0], exec.threadId());
}

TEST(Task, ManyTasksOnOneExecutor) {
  ThreadExecutor exec;
  std::vector<SemiFuture<int>> results;
  std::vector<Promise<int>> inputs(64);
  std::vector<std::vector<std::thread::id>> threads(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    results.push_back(chain(inputs[i].getSemiFuture(), &threads[i]).scheduleOn(&exec).start());
  }
  std::thread producer([&] {
    for (size_t i = inputs.size(); i-- > 0;) {
      inputs[i].setValue(static_cast<int>(i));
    }
  });
  producer.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(std::move(results[i]).get(2s), static_cast<int>(i) + 1);
  }
}

TEST(CoroFrameAlloc, SizedPairRoundTrips) {
  for (size_t size : {size_t{1}, size_t{64}, size_t{4096}}) {
    void* p = zelko_coro_async_malloc(size);
    ASSERT_NE(p, nullptr);
    static_cast<char*>(p)[size - 1] = 1;
    zelko_coro_async_free(p, size);
  }
}

} // namespace

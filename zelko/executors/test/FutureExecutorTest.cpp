// Results and exceptions of pool tasks reach their futures; futures returned
// by tasks are flattened; tasks dropped unrun break their promises; many
// producers at once each get their own results.
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using Pool = zelko::FutureExecutor<zelko::CPUThreadPoolExecutor>;
using namespace std::chrono_literals;

TEST(FutureExecutor, ValuesVoidAndExceptions) {
  auto pool = std::make_shared<Pool>(2, std::make_shared<zelko::NamedThreadFactory>("FutureExec"));
  EXPECT_EQ(pool->addFuture([] { return 42; }).get(5s), 42);
  std::atomic<bool> ran{false};
  pool->addFuture([&] { ran = true; }).get(5s);
  EXPECT_TRUE(ran.load());
  auto failed = pool->addFuture([]() -> int { throw std::runtime_error("task failed"); }).getTry(5s);
  ASSERT_TRUE(failed.hasException<std::runtime_error>());
  EXPECT_EQ(std::string(failed.exception().get_exception<std::runtime_error>()->what()), "task failed");
}

TEST(FutureExecutor, ManyProducersStress) {
  auto pool = std::make_shared<Pool>(4, std::make_shared<zelko::NamedThreadFactory>("FutureExec"));
  std::atomic<long> sum{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      std::vector<zelko::Future<long>> futures;
      for (long i = 0; i < 500; ++i) {
        futures.push_back(pool->addFuture([v = t * 500 + i] { return v; }));
      }
      for (auto& f : futures) {
        sum += std::move(f).get(30s);
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  const long n = 8 * 500;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(FutureExecutor, AFunctionReturningAFutureIsFlattened) {
  auto pool = std::make_shared<Pool>(2, std::make_shared<zelko::NamedThreadFactory>("FutureExec"));
  auto inner = std::make_shared<Pool>(1, std::make_shared<zelko::NamedThreadFactory>("Inner"));
  auto f = pool->addFuture([inner] { return inner->addFuture([] { return std::string("nested"); }); });
  EXPECT_EQ(std::move(f).get(5s), "nested");
  auto g = pool->addFuture([inner]() -> zelko::Future<int> {
    return inner->addFuture([]() -> int { throw std::logic_error("inner failed"); });
  });
  EXPECT_THROW(std::move(g).get(5s), std::logic_error);
}

TEST(FutureExecutor, TasksDroppedByAStopBreakTheirPromises) {
  auto pool = std::make_shared<Pool>(std::make_pair(size_t(1), size_t(1)),
                                     std::make_shared<zelko::NamedThreadFactory>("FutureExec"));
  std::atomic<bool> release{false};
  auto blocker = pool->addFuture([&] {
    while (!release) {
      std::this_thread::sleep_for(1ms);
    }
  });
  auto queued = pool->addFuture([] { return 1; });
  std::thread stopper([&] { pool->stop(); });
  std::this_thread::sleep_for(20ms);
  release = true;
  stopper.join();
  std::move(blocker).get(5s);
  pool.reset();  // destroys the queued task unrun
  EXPECT_THROW(std::move(queued).get(5s), zelko::BrokenPromise);
}

} // namespace

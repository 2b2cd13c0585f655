#include <zelko/executors/FutureExecutor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>

using namespace zelko;
using namespace std::chrono_literals;

namespace {
using Pool = FutureExecutor<CPUThreadPoolExecutor>;
std::shared_ptr<Pool> makePool(size_t n = 2) {
  return std::make_shared<Pool>(n, std::make_shared<NamedThreadFactory>("FutureExec"));
}
} // namespace

TEST(FutureExecutor, ResultsValuesVoidAndExceptionsReachTheFuture) {
  auto pool = makePool();
  EXPECT_EQ(pool->addFuture([] { return 6 * 7; }).get(5s), 42);
  std::atomic<bool> ran{false};
  Future<Unit> done = pool->addFuture([&] { ran = true; });
  std::move(done).get(5s);
  EXPECT_TRUE(ran.load());
  auto failed = pool->addFuture([]() -> int { throw std::runtime_error("bad input"); });
  EXPECT_THROW(std::move(failed).get(5s), std::runtime_error);
}

TEST(FutureExecutor, AFunctionReturningAFutureIsFlattened) {
  auto pool = makePool();
  auto inner = std::make_shared<Pool>(1, std::make_shared<NamedThreadFactory>("Inner"));
  auto f = pool->addFuture([inner] { return inner->addFuture([] { return std::string("nested"); }); });
  EXPECT_EQ(std::move(f).get(5s), "nested");
  auto g = pool->addFuture([inner]() -> Future<int> {
    return inner->addFuture([]() -> int { throw std::logic_error("inner failed"); });
  });
  EXPECT_THROW(std::move(g).get(5s), std::logic_error);
}

TEST(FutureExecutor, TasksDroppedByAStopBreakTheirPromises) {
  auto pool = std::make_shared<Pool>(std::make_pair(size_t(1), size_t(1)),
                                     std::make_shared<NamedThreadFactory>("FutureExec"));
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
  EXPECT_THROW(std::move(queued).get(5s), BrokenPromise);
}

TEST(FutureExecutor, ManySubmittersEachGetTheirOwnResult) {
  auto pool = makePool(4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Future<int>> fs;
      for (int i = 0; i < 200; ++i) {
        fs.push_back(pool->addFuture([t, i] { return t * 1000 + i; }));
      }
      for (int i = 0; i < 200; ++i) {
        if (std::move(fs[i]).get(10s) != t * 1000 + i) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

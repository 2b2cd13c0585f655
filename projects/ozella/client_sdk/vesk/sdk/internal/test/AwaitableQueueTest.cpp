// Coroutines queued on one event loop run one after another, in order, and
// their semi-futures complete with values, or with BrokenPromise when an
// operation throws or the loop goes away first.
#include <projects/ozella/client_sdk/vesk/sdk/internal/AwaitableQueue.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/ToSemiFuture.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using vesk::sdk::internal::AwaitableQueue;
using vesk::sdk::internal::toSemiFuture;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// An event loop on its own thread, as the sockets have.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~Loop() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      guard_.reset();
      context_.stop();
      thread_.join();
    }
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
};

asio::awaitable<int> step(Journal& journal, std::string name, int value, std::chrono::milliseconds pause) {
  journal.add(name + " start");
  if (pause.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  journal.add(name + " end");
  co_return value;
}

asio::awaitable<int> thrower() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(AwaitableQueue, OperationsRunOneAfterAnotherInOrder) {
  Loop loop;
  AwaitableQueue queue(loop.context().get_executor());
  Journal journal;
  auto a = toSemiFuture(queue, step(journal, "A", 1, 30ms));
  auto b = toSemiFuture(queue, step(journal, "B", 2, 0ms)); // finishes without suspending
  auto c = toSemiFuture(queue, step(journal, "C", 3, 10ms));
  EXPECT_EQ(std::move(a).get(5s), 1);
  EXPECT_EQ(std::move(b).get(5s), 2);
  EXPECT_EQ(std::move(c).get(5s), 3);
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"A start", "A end", "B start", "B end", "C start", "C end"}));
}

TEST(AwaitableQueue, ThrowingOperationBreaksItsPromiseOnly) {
  Loop loop;
  AwaitableQueue queue(loop.context().get_executor());
  Journal journal;
  auto bad = toSemiFuture(queue, thrower());
  auto good = toSemiFuture(queue, step(journal, "after", 7, 0ms));
  auto result = std::move(bad).getTry(5s);
  ASSERT_TRUE(result.hasException());
  EXPECT_TRUE(result.hasException<zelko::BrokenPromise>());
  EXPECT_EQ(std::move(good).get(5s), 7);
}

TEST(AwaitableQueue, StoppedLoopBreaksRunningAndPendingOperations) {
  auto loop = std::make_unique<Loop>();
  auto queue = std::make_unique<AwaitableQueue>(loop->context().get_executor());
  Journal journal;
  auto running = toSemiFuture(*queue, step(journal, "long", 1, 60s));
  auto pending = toSemiFuture(*queue, step(journal, "never", 2, 0ms));
  while (true) {
    std::lock_guard<std::mutex> lock(journal.mutex);
    if (!journal.events.empty()) {
      break;
    }
  }
  loop->stop();
  queue.reset(); // the pending operation goes with the queue
  loop.reset();  // the suspended one with the loop
  for (auto* f : {&running, &pending}) {
    auto result = std::move(*f).getTry(5s);
    ASSERT_TRUE(result.hasException());
    EXPECT_TRUE(result.hasException<zelko::BrokenPromise>());
  }
  EXPECT_EQ(journal.events, std::vector<std::string>{"long start"});
}

// Many threads add at once: every operation runs exactly once, never two at
// the same time.
TEST(AwaitableQueue, ConcurrentAddsStress) {
  Loop loop;
  AwaitableQueue queue(loop.context().get_executor());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto op = [&](int value) -> asio::awaitable<int> {
    if (inside.fetch_add(1) != 0) {
      ++overlaps;
    }
    if (value % 7 == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    inside.fetch_sub(1);
    co_return value;
  };
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<zelko::SemiFuture<int>> futures;
      for (int i = 0; i < kPerThread; ++i) {
        futures.push_back(toSemiFuture(queue, op(t * kPerThread + i)));
      }
      for (auto& f : futures) {
        sum += std::move(f).get(30s);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const long n = kThreads * kPerThread;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(overlaps.load(), 0);
}

} // namespace

#include <zelko/futures/Future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <testing/futures/TestExecutors.h>
#include <zelko/futures/HeapTimekeeper.h>

using namespace zelko;
using namespace std::chrono_literals;
using zelko::testing::QueueExecutor;
using zelko::testing::ThreadExecutor;

namespace {

// A timekeeper whose timers fire only when the test says so.
class ManualTimekeeper : public Timekeeper {
 public:
  SemiFuture<Unit> after(HighResDuration) override {
    Promise<Unit> p;
    auto sf = p.getSemiFuture();
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    p.setInterruptHandler([interrupted](const exception_wrapper&) { interrupted->store(true); });
    interrupts.push_back(interrupted);
    pending.push_back(std::move(p));
    return sf;
  }
  void fireAll() {
    for (auto& p : pending) {
      if (!p.isFulfilled()) {
        p.setValue();
      }
    }
  }
  std::vector<Promise<Unit>> pending;
  std::vector<std::shared_ptr<std::atomic<bool>>> interrupts;
};

bool throwsAlreadyContinued(Future<Unit>& f) {
  try {
    f.setCallback_([](auto&&, auto&&) {});
  } catch (const FutureAlreadyContinued&) {
    return true;
  }
  return false;
}

TEST(CollectAll, DeliversBothOutcomesAfterTheLaterInput) {
  struct Case {
    bool firstFails;
    bool secondFails;
  };
  for (auto c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Promise<Unit> a;
    Promise<Unit> b;
    auto fa = a.getFuture();
    auto fb = b.getSemiFuture();
    auto all = collectAll(fa, std::move(fb));
    c.firstFails ? a.setException(std::runtime_error("a")) : a.setValue();
    EXPECT_FALSE(all.isReady());
    c.secondFails ? b.setException(std::runtime_error("b")) : b.setValue();
    ASSERT_TRUE(all.isReady());
    auto& [ra, rb] = all.value();
    EXPECT_EQ(ra.hasException(), c.firstFails);
    EXPECT_EQ(rb.hasException(), c.secondFails);
    EXPECT_EQ(throwsAlreadyContinued(fa), true);
  }
}

TEST(CollectAll, DeferredInputsRunOnlyOnceTheResultHasAnExecutor) {
  QueueExecutor q;
  std::vector<int> order;
  Promise<Unit> a;
  Promise<Unit> b;
  auto sa = a.getSemiFuture().deferValue([&](Unit) { order.push_back(1); });
  auto sb = b.getSemiFuture().deferValue([&](Unit) { order.push_back(2); });
  auto all = collectAll(sa, sb);
  a.setValue();
  b.setValue();
  EXPECT_TRUE(order.empty());
  auto f = std::move(all).via(&q).thenValue([&](auto&&) { order.push_back(3); });
  q.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(f.isReady());
}

TEST(CollectAll, DroppedInputCallbackLeavesItsSlotEmpty) {
  QueueExecutor q;
  Promise<Unit> a;
  auto fa = a.getSemiFuture().via(&q);
  auto all = collectAll(fa, makeFuture());
  a.setValue();
  q.dropAll();
  ASSERT_TRUE(all.isReady());
  auto& slot = std::get<0>(all.value());
  EXPECT_FALSE(slot.hasValue());
  EXPECT_FALSE(slot.hasException());
  EXPECT_THROW(slot.value(), UsingUninitializedTry);
}

TEST(CollectAll, WillEqual) {
  struct Case {
    bool aFails;
    bool expected;
  };
  for (auto c : {Case{false, true}, Case{true, false}}) {
    auto a = c.aFails ? makeFuture<Unit>(std::runtime_error("x")) : makeFuture();
    auto b = makeFuture();
    EXPECT_EQ(std::move(a.willEqual(b)).get(), c.expected);
  }
}

TEST(CollectAny, FirstCompletionWins) {
  std::vector<Promise<int>> promises(3);
  std::vector<SemiFuture<int>> inputs;
  for (auto& p : promises) {
    inputs.push_back(p.getSemiFuture());
  }
  auto any = collectAny(inputs);
  EXPECT_FALSE(any.isReady());
  promises[2].setValue(30);
  promises[0].setValue(10);
  ASSERT_TRUE(any.isReady());
  EXPECT_EQ(any.value().first, 2u);
  EXPECT_EQ(any.value().second.value(), 30);
}

TEST(Within, OutcomeOrTimeout) {
  struct Case {
    const char* name;
    bool completeFirst;
    bool failTimer;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"value first", true, false, "5"},
      {"timer first", false, false, "Timed out"},
      {"failing timer", false, true, "timer broke"},
  };
  for (auto& c : cases) {
    QueueExecutor q;  // outlives the timers that tk breaks when it goes
    ManualTimekeeper tk;
    Promise<int> p;
    std::atomic<int> producerInterrupts{0};
    p.setInterruptHandler([&](const exception_wrapper& ew) {
      EXPECT_TRUE(ew.is_compatible_with<FutureTimeout>());
      ++producerInterrupts;
    });
    auto f = p.getSemiFuture().within(1s, &tk).via(&q);
    if (c.completeFirst) {
      p.setValue(5);
    } else if (c.failTimer) {
      tk.pending[0].setException(std::runtime_error("timer broke"));
    } else {
      tk.fireAll();
    }
    q.drain();
    ASSERT_TRUE(f.isReady()) << c.name;
    auto& t = f.result();
    EXPECT_EQ(t.hasValue() ? std::to_string(t.value()) : std::string(t.tryGetExceptionObject()->what()), c.expected)
        << c.name;
    EXPECT_EQ(tk.interrupts[0]->load(), c.completeFirst) << c.name;  // the timer was cancelled
    EXPECT_EQ(producerInterrupts.load(), c.completeFirst ? 0 : 1) << c.name;
  }
}

TEST(Within, CallerExceptionReplacesTheTimeout) {
  ManualTimekeeper tk;
  Promise<int> p;
  auto f = p.getSemiFuture().within(1s, std::out_of_range("too slow"), &tk).via(&InlineExecutor::instance());
  tk.fireAll();
  ASSERT_TRUE(f.isReady());
  EXPECT_TRUE(f.result().hasException<std::out_of_range>());
}

TEST(Within, ReadyFutureIsReturnedUnchangedWithoutATimer) {
  ManualTimekeeper tk;
  auto f = makeFuture(1).within(1s, &tk);
  EXPECT_TRUE(tk.pending.empty());
  EXPECT_EQ(std::move(f).get(), 1);
}

TEST(Within, RaiseOnTheResultReachesTheProducer) {
  ManualTimekeeper tk;
  Promise<int> p;
  std::atomic<int> interrupts{0};
  p.setInterruptHandler([&](const exception_wrapper&) { ++interrupts; });
  auto f = p.getSemiFuture().within(1s, &tk).via(&InlineExecutor::instance());
  f.cancel();
  EXPECT_EQ(interrupts.load(), 1);
}

TEST(Within, RealTimekeeperTimesOutAndDeliversValues) {
  HeapTimekeeper tk;
  ThreadExecutor exec;
  Promise<int> never;
  auto start = std::chrono::steady_clock::now();
  auto f = never.getSemiFuture().within(20ms, &tk).via(&exec);
  EXPECT_THROW(std::move(f).get(2s), FutureTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto [p, sf] = makePromiseContract<int>();
  std::thread producer([p = std::move(p)]() mutable { p.setValue(3); });
  EXPECT_EQ(std::move(sf).within(2s, &tk).via(&exec).get(2s), 3);
  producer.join();
}

TEST(Within, DefaultTimekeeperServesSemiFutureTimeouts) {
  Promise<int> p;
  EXPECT_THROW(p.getSemiFuture().within(5ms).get(2s), FutureTimeout);
}

TEST(Delayed, HoldsTheOutcomeUntilTheDurationHasPassed) {
  HeapTimekeeper tk;
  struct Case {
    bool fails;
  };
  for (auto c : {Case{false}, Case{true}}) {
    auto start = std::chrono::steady_clock::now();
    auto f = (c.fails ? makeFuture<int>(std::runtime_error("late")) : makeFuture(4)).delayed(30ms, &tk);
    auto t = std::move(f).getTry(2s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(t.hasException(), c.fails);
  }
  auto start = std::chrono::steady_clock::now();
  auto sf = makeSemiFuture(2).delayed(10ms, &tk);
  EXPECT_EQ(std::move(sf).get(2s), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(Sleep, UsesTheGivenOrTheDefaultTimekeeper) {
  ManualTimekeeper tk;
  auto s = futures::sleep(1s, &tk);
  EXPECT_EQ(tk.pending.size(), 1u);
  tk.fireAll();
  EXPECT_TRUE(s.isReady());
  std::thread::id ran;
  auto start = std::chrono::steady_clock::now();
  futures::sleepUnsafe(5ms).thenValue([&](Unit) { ran = std::this_thread::get_id(); }).wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_NE(ran, std::this_thread::get_id());  // ran on the timekeeper's thread
}

// Results race timers and each other from many threads; every result must
// complete exactly once with one of the allowed outcomes.
TEST(CombinatorStress, WithinAndCollectRaceProducers) {
  HeapTimekeeper tk;
  ThreadExecutor exec;
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> values{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        auto [p, sf] = makePromiseContract<int>();
        auto [q, sq] = makePromiseContract<int>();
        int delayUs = static_cast<int>(rng() % 400);
        std::thread producer([p = std::move(p), q = std::move(q), delayUs]() mutable {
          std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
          p.setValue(1);
          q.setValue(2);
        });
        auto limited = std::move(sf).within(std::chrono::microseconds(200), &tk).via(&exec);
        auto both = collectAll(limited, std::move(sq).toUnsafeFuture()).via(&exec);
        auto result = std::move(both).get(5s);
        auto& first = std::get<0>(result);
        if (first.hasValue()) {
          EXPECT_EQ(first.value(), 1);
          ++values;
        } else {
          EXPECT_TRUE(first.hasException<FutureTimeout>());
          ++timeouts;
        }
        EXPECT_EQ(std::get<1>(result).value(), 2);
        producer.join();
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(values + timeouts, kThreads * kRounds);
}

} // namespace

namespace {

// Inputs completed at once from several threads: exactly one wins, and the
// winner's outcome is the one delivered.
TEST(CombinatorStress, CollectAnyRacingProducers) {
  constexpr int kInputs = 4;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Promise<int>> promises(kInputs);
    std::vector<Future<int>> inputs;
    for (auto& p : promises) {
      inputs.push_back(p.getFuture());
    }
    auto any = collectAny(inputs);
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int i = 0; i < kInputs; ++i) {
      producers.emplace_back([&, i] {
        while (!go.load()) {
        }
        if (i % 2) {
          promises[i].setValue(i * 10);
        } else {
          promises[i].setException(std::runtime_error(std::to_string(i)));
        }
      });
    }
    go = true;
    for (auto& t : producers) {
      t.join();
    }
    auto [index, result] = std::move(any).get(2s);
    ASSERT_LT(index, size_t(kInputs));
    if (index % 2) {
      EXPECT_EQ(result.value(), int(index) * 10);
    } else {
      EXPECT_EQ(std::string(result.tryGetExceptionObject()->what()), std::to_string(index));
    }
  }
}

} // namespace

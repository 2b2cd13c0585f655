#include <zelko/futures/Future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <testing/futures/TestExecutors.h>

using namespace zelko;
using namespace std::chrono_literals;
using zelko::testing::QueueExecutor;
using zelko::testing::ThreadExecutor;

namespace {

template <class E, class F>
std::string throwsWhat(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

TEST(Promise, DroppedUnfulfilledGivesBrokenPromiseNamingTheType) {
  struct Case {
    std::function<std::string()> run;
    std::string expected;
  };
  auto brokenText = [](auto tag) {
    using T = decltype(tag);
    SemiFuture<T> sf;
    {
      Promise<T> p;
      sf = p.getSemiFuture();
    }
    EXPECT_TRUE(sf.isReady());
    return throwsWhat<BrokenPromise>([&] { std::move(sf).get(); });
  };
  std::vector<Case> cases = {
      {[&] { return brokenText(Unit{}); }, "Broken promise for type name `zelko::Unit`"},
      {[&] { return brokenText(bool{}); }, "Broken promise for type name `bool`"},
      {[&] { return brokenText(int64_t{}); }, "Broken promise for type name `long int`"},
      {[&] { return brokenText(std::tuple<Try<Unit>, Try<Unit>>{}); },
       "Broken promise for type name `std::tuple<zelko::Try<Unit>, zelko::Try<Unit>>`"},
      {[&] { return brokenText(std::string{}); }, "Broken promise for type name `std::__cxx11::basic_string<char>`"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(Promise, MisuseThrowsTheNamedErrors) {
  {
    Promise<int> p;
    auto sf = p.getSemiFuture();
    EXPECT_EQ(throwsWhat<FutureAlreadyRetrieved>([&] { p.getSemiFuture(); }), "Future already retrieved");
    p.setValue(1);
    EXPECT_EQ(throwsWhat<PromiseAlreadySatisfied>([&] { p.setValue(2); }), "Promise already satisfied");
    EXPECT_EQ(std::move(sf).get(), 1);  // the first result stands
  }
  {
    auto p = Promise<int>::makeEmpty();
    EXPECT_FALSE(p.valid());
    EXPECT_TRUE(p.isFulfilled());
    EXPECT_EQ(throwsWhat<PromiseInvalid>([&] { p.getSemiFuture(); }), "Promise invalid");
    // The first call set the retrieved flag before it found the promise empty.
    EXPECT_EQ(throwsWhat<FutureAlreadyRetrieved>([&] { p.getSemiFuture(); }), "Future already retrieved");
    EXPECT_EQ(throwsWhat<PromiseInvalid>([&] { p.setValue(1); }), "Promise invalid");
  }
}

TEST(Promise, MoveAssignmentBreaksTheCoreItReplaces) {
  Promise<int> a;
  auto fa = a.getSemiFuture();
  Promise<int> b;
  auto fb = b.getSemiFuture();
  a = std::move(b);
  ASSERT_TRUE(fa.isReady());
  EXPECT_TRUE(fa.result().hasException<BrokenPromise>());
  a.setValue(7);
  EXPECT_EQ(std::move(fb).get(), 7);
}

TEST(Promise, FulfilledThenDroppedKeepsTheValue) {
  SemiFuture<int> sf;
  {
    Promise<int> p;
    sf = p.getSemiFuture();
    p.setValue(3);
  }
  EXPECT_EQ(std::move(sf).get(), 3);
}

TEST(Promise, GetFutureRunsTheContinuationOnTheFulfillingThread) {
  Promise<int> p;
  std::thread::id ran;
  auto f = p.getFuture().thenValue([&](int v) {
    ran = std::this_thread::get_id();
    return v * 2;
  });
  std::thread::id producer;
  std::thread t([&] {
    producer = std::this_thread::get_id();
    p.setValue(21);
  });
  t.join();
  EXPECT_EQ(ran, producer);
  EXPECT_EQ(std::move(f).get(), 42);
}

TEST(FutureHandles, InvalidHandleRejectsEveryUse) {
  auto sf = SemiFuture<int>::makeEmpty();
  auto f = Future<int>::makeEmpty();
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  std::vector<Case> cases = {
      {"isReady", [&] { (void)sf.isReady(); }},
      {"value", [&] { (void)sf.value(); }},
      {"result", [&] { (void)f.result(); }},
      {"hasValue", [&] { (void)f.hasValue(); }},
      {"poll", [&] { (void)f.poll(); }},
      {"getExecutor", [&] { (void)f.getExecutor(); }},
      {"raise", [&] { f.raise(std::runtime_error("x")); }},
      {"cancel", [&] { sf.cancel(); }},
      {"semi via", [&] { (void)std::move(sf).via(&InlineExecutor::instance()); }},
      {"thenValue", [&] { (void)std::move(f).thenValue([](int) {}); }},
      {"deferValue", [&] { (void)std::move(sf).deferValue([](int) {}); }},
      {"get", [&] { (void)std::move(sf).get(); }},
  };
  for (auto& c : cases) {
    EXPECT_EQ(throwsWhat<FutureInvalid>(c.op), "Future invalid") << c.name;
  }
  EXPECT_EQ(throwsWhat<FutureAlreadyContinued>([&] { f.throwIfContinued(); }), "Future already continued");
  f.detach();  // nothing to give up
  EXPECT_FALSE(f.valid());
}

TEST(FutureHandles, ExceptionTexts) {
  struct Case {
    std::string what;
    std::string expected;
  };
  std::vector<Case> cases = {
      {FutureInvalid().what(), "Future invalid"},
      {FutureNotReady().what(), "Future not ready"},
      {FutureAlreadyContinued().what(), "Future already continued"},
      {FutureNoExecutor().what(), "No executor provided to via"},
      {FutureTimeout().what(), "Timed out"},
      {FutureCancellation().what(), "Future was cancelled"},
      {FutureNoTimekeeper().what(), "No timekeeper available"},
      {FutureAlreadyRetrieved().what(), "Future already retrieved"},
      {PromiseInvalid().what(), "Promise invalid"},
      {PromiseAlreadySatisfied().what(), "Promise already satisfied"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.what, c.expected);
  }
}

TEST(FutureHandles, NotReadyAndPoll) {
  Promise<int> p;
  auto f = p.getFuture();
  EXPECT_FALSE(f.isReady());
  EXPECT_FALSE(f.poll().has_value());
  EXPECT_EQ(throwsWhat<FutureNotReady>([&] { (void)f.value(); }), "Future not ready");
  p.setException(std::runtime_error("boom"));
  EXPECT_TRUE(f.hasException());
  auto first = f.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->hasException<std::runtime_error>());
  auto second = f.poll();  // the exception was moved out
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(static_cast<bool>(second->exception()));
}

TEST(FutureHandles, SemiViaNeedsAnExecutorAndSemiHasNone) {
  Promise<int> p;
  auto sf = p.getSemiFuture();
  EXPECT_EQ(throwsWhat<FutureNoExecutor>([&] { (void)std::move(sf).via(Executor::KeepAlive<>()); }),
            "No executor provided to via");
  EXPECT_TRUE(sf.valid());
  QueueExecutor q;
  auto f = std::move(sf).via(&q);
  auto back = std::move(f).semi();
  EXPECT_EQ(back.getExecutor(), nullptr);
  EXPECT_EQ(back.getDeferredExecutor(), nullptr);
}

TEST(FutureHandles, RaiseReachesTheProducerOnce) {
  Promise<int> p;
  std::vector<std::string> seen;
  p.setInterruptHandler([&](const exception_wrapper& ew) { seen.push_back(ew.what()); });
  auto sf = p.getSemiFuture();
  sf.raise(std::runtime_error("first"));
  sf.cancel();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("first"), std::string::npos);
  p.setValue(1);
  sf.cancel();  // after the result: no effect
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Continuations, ChainRunsOnTheExecutorThread) {
  ThreadExecutor exec;
  Promise<int> p;
  std::vector<std::thread::id> threads(3);
  auto f = p.getSemiFuture()
               .via(&exec)
               .thenValue([&](int v) {
                 threads[0] = std::this_thread::get_id();
                 return v + 1;
               })
               .thenTry([&](Try<int>&& t) {
                 threads[1] = std::this_thread::get_id();
                 return t.value() * 10;
               })
               .thenValue([&](int v) {
                 threads[2] = std::this_thread::get_id();
                 return std::to_string(v);
               });
  std::thread producer([&] { p.setValue(4); });
  EXPECT_EQ(std::move(f).get(2s), "50");
  producer.join();
  for (auto id : threads) {
    EXPECT_EQ(id, exec.threadId());
  }
}

TEST(Continuations, ExceptionsSkipValueStepsAndReachTryStepsAndThrowsBecomeResults) {
  struct Case {
    const char* name;
    std::function<Future<int>(Future<int>)> chain;
    std::string expected;  // value as text, or the exception's what()
  };
  std::atomic<int> valueCalls{0};
  std::vector<Case> cases = {
      {"value skipped", [&](Future<int> f) { return std::move(f).thenValue([&](int v) { ++valueCalls; return v; }); },
       "boom"},
      {"try sees it", [&](Future<int> f) {
         return std::move(f).thenTry([](Try<int>&& t) { return t.hasException() ? -1 : t.value(); });
       },
       "-1"},
      {"throw becomes result", [&](Future<int> f) {
         return std::move(f).thenTry([](Try<int>&&) -> int { throw std::logic_error("thrown"); });
       },
       "thrown"},
      {"returned Try is the result", [&](Future<int> f) {
         return std::move(f).thenTry([](Try<int>&&) { return Try<int>(5); });
       },
       "5"},
  };
  for (auto& c : cases) {
    Promise<int> p;
    auto f = c.chain(p.getFuture());
    p.setException(std::runtime_error("boom"));
    auto t = std::move(f).getTry();
    std::string got = t.hasValue() ? std::to_string(t.value()) : std::string(t.tryGetExceptionObject()->what());
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_EQ(valueCalls.load(), 0);
}

TEST(Continuations, ReturnedFutureIsUnwrapped) {
  QueueExecutor q;
  Promise<int> outer;
  Promise<int> inner;
  auto innerSf = inner.getSemiFuture();
  auto f = outer.getSemiFuture().via(&q).thenValue([&](int) { return std::move(innerSf); }).thenValue([](int v) {
    return v + 1;
  });
  outer.setValue(0);
  q.drain();
  EXPECT_FALSE(f.isReady());  // waits for the inner one
  inner.setValue(41);
  q.drain();
  ASSERT_TRUE(f.isReady());
  EXPECT_EQ(f.value(), 42);
}

TEST(Continuations, InlineRuleDecidesHowManyExecutorTasks) {
  struct Case {
    bool inlineChain;
    size_t expectedTasks;
  };
  for (auto c : {Case{true, 1}, Case{false, 2}}) {
    QueueExecutor q;
    Promise<int> p;
    auto f = p.getSemiFuture().via(&q);
    Future<int> g = Future<int>::makeEmpty();
    if (c.inlineChain) {
      g = std::move(f).thenTryInline([](Try<int>&& t) { return t.value() + 1; }).thenTryInline([](Try<int>&& t) {
        return t.value() + 1;
      });
    } else {
      g = std::move(f).thenTry([](Try<int>&& t) { return t.value() + 1; }).thenTry([](Try<int>&& t) {
        return t.value() + 1;
      });
    }
    std::thread([&] { p.setValue(1); }).join();
    EXPECT_EQ(q.drain(), c.expectedTasks) << c.inlineChain;
    EXPECT_EQ(g.value(), 3);
  }
}

TEST(Continuations, RefusingOrDroppingExecutorStillCompletesTheChain) {
  {
    QueueExecutor q;
    q.throwOnAdd = true;
    Promise<int> p;
    auto f = p.getSemiFuture().via(&q).thenTry([](Try<int>&& t) -> std::string {
      return t.hasException() ? t.exception().what() : "value";
    });
    p.setValue(1);
    ASSERT_TRUE(f.isReady());
    EXPECT_NE(f.value().find("add refused"), std::string::npos);
  }
  {
    QueueExecutor q;
    Promise<Unit> p;
    auto f = p.getSemiFuture().via(&q).thenValue([](Unit) {});
    p.setValue();
    EXPECT_EQ(q.dropAll(), 1u);
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ(throwsWhat<BrokenPromise>([&] { f.value(); }), "Broken promise for type name `zelko::Unit`");
  }
}

TEST(Continuations, SecondContinuationIsRejected) {
  Promise<int> p;
  auto f = p.getFuture();
  auto kept = f.via(&InlineExecutor::instance());  // lvalue via: f stays valid but continued
  EXPECT_TRUE(f.valid());
  EXPECT_EQ(throwsWhat<FutureAlreadyContinued>([&] { f.setCallback_([](auto&&, auto&&) {}); }),
            "Future already continued");
  p.setValue(9);
  EXPECT_EQ(std::move(kept).get(), 9);
}

TEST(Continuations, SeeTheRequestContextOfTheAttachingThread) {
  ThreadExecutor exec;
  Promise<int> p;
  std::shared_ptr<RequestContext> attached;
  std::shared_ptr<RequestContext> seen;
  Future<Unit> f = Future<Unit>::makeEmpty();
  {
    RequestContextScopeGuard guard(std::make_shared<RequestContext>());
    attached = RequestContext::saveContext();
    f = p.getSemiFuture().via(&exec).thenValue([&](int) { seen = RequestContext::saveContext(); });
  }
  p.setValue(1);
  std::move(f).get(2s);
  EXPECT_EQ(seen, attached);
  EXPECT_NE(seen, nullptr);
}

TEST(Deferred, WorkRunsOnTheWaitingThread) {
  Promise<int> p;
  std::thread::id ran;
  auto sf = p.getSemiFuture().deferValue([&](int v) {
    ran = std::this_thread::get_id();
    return v + 1;
  });
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    p.setValue(1);
  });
  EXPECT_EQ(std::move(sf).get(2s), 2);
  producer.join();
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(Deferred, NothingRunsUntilAnExecutorIsNamedAndDroppingCancels) {
  QueueExecutor q;
  std::atomic<int> runs{0};
  {
    Promise<int> p;
    auto sf = p.getSemiFuture().deferValue([&](int) { ++runs; });
    p.setValue(1);
    EXPECT_EQ(runs.load(), 0);
  }  // dropped without an executor
  EXPECT_EQ(runs.load(), 0);

  Promise<int> p;
  auto sf = p.getSemiFuture().deferValue([&](int) { ++runs; });
  p.setValue(1);
  auto f = std::move(sf).via(&q);
  EXPECT_EQ(runs.load(), 0);
  q.drain();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(f.isReady());
}

TEST(Deferred, ViaInlineUnsafeRunsPendingWorkAtOnce) {
  QueueExecutor q;
  Promise<int> p;
  std::thread::id ran;
  auto sf = p.getSemiFuture().deferValue([&](int v) {
    ran = std::this_thread::get_id();
    return v;
  });
  p.setValue(5);
  auto f = std::move(sf).viaInlineUnsafe(&q);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(f.isReady());
}

TEST(BlockingWait, GetWithTimeoutFromAnotherThread) {
  struct Case {
    const char* name;
    std::function<void(Promise<int>&)> produce;  // runs on another thread after 10 ms; null: never
    std::string expected;
  };
  std::vector<Case> cases = {
      {"value", [](Promise<int>& p) { p.setValue(7); }, "7"},
      {"exception", [](Promise<int>& p) { p.setException(std::runtime_error("bad")); }, "bad"},
      {"timeout", nullptr, "Timed out"},
  };
  for (auto& c : cases) {
    auto [p, sf] = makePromiseContract<int>();
    std::thread producer;
    if (c.produce) {
      producer = std::thread([&, p = std::move(p)]() mutable {
        std::this_thread::sleep_for(10ms);
        c.produce(p);
      });
    }
    auto start = std::chrono::steady_clock::now();
    std::string got;
    try {
      got = std::to_string(std::move(sf).get(c.produce ? 5s : 50ms));
    } catch (const std::exception& e) {
      got = e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.expected) << c.name;
    if (!c.produce) {
      EXPECT_GE(took, 50ms);
      EXPECT_LT(took, 2s);
    }
    if (producer.joinable()) {
      producer.join();
    }
  }
}

TEST(BlockingWait, TimedOutDeferredWaitDropsLateWorkAndBreaks) {
  Promise<int> p;
  std::atomic<int> runs{0};
  auto sf = p.getSemiFuture().deferValue([&](int v) {
    ++runs;
    return v;
  });
  sf.wait(10ms);
  EXPECT_TRUE(sf.valid());
  EXPECT_FALSE(sf.isReady());
  p.setValue(1);
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(sf.isReady());
  EXPECT_TRUE(sf.result().hasException<BrokenPromise>());
}

TEST(BlockingWait, RvalueTimedWaitReportsReadiness) {
  Promise<int> p;
  EXPECT_FALSE(p.getSemiFuture().wait(1ms));
  EXPECT_TRUE(makeSemiFuture(3).wait(1ms));
}

TEST(BlockingWait, WaitRebindsToInlineExecutor) {
  QueueExecutor q;
  auto f = makeSemiFuture(1).via(&q);
  f.wait();
  EXPECT_EQ(f.getExecutor(), &InlineExecutor::instance());
  auto g = std::move(f).thenValue([](int v) { return v + 1; });
  EXPECT_TRUE(g.isReady());  // ran at once on this thread
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingWait, FutureTimedWaitLeavesItUsable) {
  Promise<int> p;
  auto f = p.getFuture();
  f.wait(5ms);
  EXPECT_FALSE(f.isReady());
  p.setValue(8);
  EXPECT_TRUE(f.isReady());
  EXPECT_EQ(std::move(f).get(), 8);
}

TEST(BatonFuture, CompletesWhenPosted) {
  auto baton = std::make_shared<fibers::Baton>();
  auto sf = futures::wait(baton);
  EXPECT_FALSE(sf.isReady());
  std::thread([&] { baton->post(); }).join();
  EXPECT_TRUE(sf.isReady());
  auto posted = std::make_unique<fibers::Baton>();
  posted->post();
  EXPECT_TRUE(futures::wait(std::move(posted)).isReady());
  auto busy = std::make_shared<fibers::Baton>();
  auto first = futures::wait(busy);
  EXPECT_THROW(futures::wait(busy), std::logic_error);
  busy->post();
  EXPECT_TRUE(first.isReady());
}

TEST(Executors, InlineAndPriorityWrapper) {
  EXPECT_EQ(&InlineExecutor::instance(), [] {
    InlineExecutor* other = nullptr;
    std::thread([&] { other = &InlineExecutor::instance(); }).join();
    return other;
  }());
  bool ran = false;
  InlineExecutor::instance().add([&] { ran = true; });
  EXPECT_TRUE(ran);

  auto wrapped = ExecutorWithPriority::create(Executor::KeepAlive<>(&InlineExecutor::instance()), 3);
  EXPECT_EQ(throwsWhat<std::runtime_error>([&] { wrapped->add([] {}); }),
            "addWithPriority() is not implemented for this Executor");

  QueueExecutor q;
  {
    auto w = ExecutorWithPriority::create(Executor::KeepAlive<>(&q), -128);
    EXPECT_EQ(q.keepAlives.load(), 1);
  }
  EXPECT_EQ(q.keepAlives.load(), 0);
}

} // namespace

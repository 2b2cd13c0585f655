#include <zelko/futures/detail/Core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <testing/futures/TestExecutors.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;
using namespace zelko::futures::detail;

namespace {

using zelko::testing::QueueExecutor;

struct Seen {
  int calls = 0;
  Executor* ka = nullptr;
  std::thread::id thread;
  Try<int> result;
};

auto recorder(Seen& s) {
  return [&s](Executor::KeepAlive<>&& ka, Try<int>&& t) {
    ++s.calls;
    s.ka = ka.get();
    s.thread = std::this_thread::get_id();
    s.result = std::move(t);
  };
}

} // namespace

TEST(FutureCore, ResultThenCallbackRunsInsideSetCallbackWithoutExecutor) {
  auto* core = Core<int>::make();
  core->setResult(Try<int>(7));
  EXPECT_EQ(core->getStateForTesting(), State::ResultOnly);
  Seen s;
  core->setCallback(recorder(s), nullptr, InlineContinuation::allowed);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.result.value(), 7);
  EXPECT_EQ(s.ka, nullptr);
  EXPECT_EQ(core->getStateForTesting(), State::Completed);
  core->detachOne();
  core->detachOne();
}

TEST(FutureCore, CompletingThreadRunsCallbackAndPassesItsKeepAliveWhenNoExecutor) {
  QueueExecutor ex;
  auto* core = Core<int>::make();
  Seen s;
  core->setCallback(recorder(s), nullptr, InlineContinuation::disallowed);
  EXPECT_EQ(core->getStateForTesting(), State::CallbackOnly);
  core->setResult(getKeepAliveToken(ex), Try<int>(3));
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.ka, &ex);
  core->detachOne();
  core->detachOne();
  EXPECT_EQ(ex.keepAlives.load(), 0);
}

TEST(FutureCore, InlinePermissionDecidesWhetherSameExecutorCompletionRunsAtOnce) {
  struct Case {
    InlineContinuation inl;
    bool sameExecutor;
    bool runsAtOnce;
  };
  for (Case c : {Case{InlineContinuation::allowed, true, true}, Case{InlineContinuation::disallowed, true, false},
                 Case{InlineContinuation::allowed, false, false}}) {
    QueueExecutor ex, other;
    auto* core = Core<int>::make();
    core->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(ex)));
    Seen s;
    core->setCallback(recorder(s), nullptr, c.inl);
    core->setResult(getKeepAliveToken(c.sameExecutor ? ex : other), Try<int>(1));
    EXPECT_EQ(s.calls, c.runsAtOnce ? 1 : 0);
    EXPECT_EQ(ex.drain(), c.runsAtOnce ? 0u : 1u);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.ka, &ex);
    core->detachOne();
    core->detachOne();
    EXPECT_EQ(ex.keepAlives.load(), 0);
    EXPECT_EQ(other.keepAlives.load(), 0);
  }
}

TEST(FutureCore, ThrowingAddRunsCallbackAtOnceWithTheError) {
  QueueExecutor ex;
  ex.throwOnAdd = true;
  auto* core = Core<int>::make();
  core->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(ex)));
  Seen s;
  core->setCallback(recorder(s), nullptr, InlineContinuation::allowed);
  core->setResult(Try<int>(5));
  ASSERT_EQ(s.calls, 1);
  EXPECT_EQ(s.ka, nullptr);
  ASSERT_TRUE(s.result.hasException());
  EXPECT_STREQ(s.result.tryGetExceptionObject()->what(), "add refused");
  core->detachOne();
  core->detachOne();
}

TEST(FutureCore, DroppedTaskReleasesCoreAndCallbackUnrun) {
  QueueExecutor ex;
  auto token = std::make_shared<int>(0);
  auto* core = Core<int>::make();
  core->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(ex)));
  int calls = 0;
  core->setCallback([&calls, token](Executor::KeepAlive<>&&, Try<int>&&) { ++calls; }, nullptr,
                    InlineContinuation::allowed);
  core->setResult(Try<int>(5));
  core->detachOne();
  core->detachOne();
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(ex.dropAll(), 1u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(token.use_count(), 1);  // the capture was destroyed with the core
}

TEST(FutureCore, InterruptWaitsForHandlerAndIsDeliveredOnce) {
  auto* core = Core<int>::make();
  core->raise(exception_wrapper(std::runtime_error("first")));
  core->raise(exception_wrapper(std::runtime_error("second")));
  std::vector<std::string> got;
  core->setInterruptHandler([&](const exception_wrapper& e) { got.push_back(e.what()); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "std::runtime_error: first");
  core->raise(exception_wrapper(std::runtime_error("third")));
  EXPECT_EQ(got.size(), 1u);
  core->setResult(Try<int>(1));
  core->detachOne();
  core->detachOne();
}

TEST(FutureCore, InterruptAfterHandlerCallsItAndResultSilencesRaise) {
  auto* core = Core<int>::make();
  int calls = 0;
  core->setInterruptHandler([&](const exception_wrapper&) { ++calls; });
  core->raise(exception_wrapper(std::runtime_error("x")));
  EXPECT_EQ(calls, 1);
  auto* done = Core<int>::make(Try<int>(1));
  done->raise(exception_wrapper(std::runtime_error("late")));
  int lateCalls = 0;
  done->setInterruptHandler([&](const exception_wrapper&) { ++lateCalls; });
  EXPECT_EQ(lateCalls, 0);
  done->detachOne();
  core->setResult(Try<int>(1));
  core->detachOne();
  core->detachOne();
}

TEST(FutureCore, CopiedInterruptHandlerIsInheritedButPendingInterruptIsNot) {
  auto* a = Core<int>::make();
  int calls = 0;
  a->setInterruptHandler([&](const exception_wrapper&) { ++calls; });
  auto* b = Core<int>::make();
  b->initCopyInterruptHandlerFrom(*a);
  b->raise(exception_wrapper(std::runtime_error("x")));
  EXPECT_EQ(calls, 1);
  auto* c = Core<int>::make();
  c->raise(exception_wrapper(std::runtime_error("pending")));
  auto* d = Core<int>::make();
  d->initCopyInterruptHandlerFrom(*c);
  int dCalls = 0;
  d->setInterruptHandler([&](const exception_wrapper&) { ++dCalls; });
  EXPECT_EQ(dCalls, 0);
  for (auto* core : {a, b, c, d}) {
    core->setResult(Try<int>(0));
    core->detachOne();
    core->detachOne();
  }
}

TEST(FutureCoreDeathTest, DuplicateInterruptHandlerIsFatal) {
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->setInterruptHandler([](const exception_wrapper&) {});
        core->setInterruptHandler([](const exception_wrapper&) {});
      },
      "set-interrupt-handler duplicate");
}

TEST(FutureCoreDeathTest, DestroyingUnfinishedCoreIsFatal) {
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->setCallback([](Executor::KeepAlive<>&&, Try<int>&&) {}, nullptr, InlineContinuation::allowed);
        core->detachOne();
        core->detachOne();
      },
      "~Core unexpected state");
}

TEST(FutureCoreDeathTest, SecondResultIsFatal) {
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->setResult(Try<int>(1));
        core->setResult(Try<int>(2));
      },
      "setResult unexpected state: 2");
}

TEST(FutureCore, ProxyChainSeesLastResultAndForwardsCallbackWithFirstExecutor) {
  QueueExecutor ex;
  auto* a = Core<int>::make();
  auto* b = Core<int>::make();
  auto* c = Core<int>::make();
  // a's producer hands over to b, b's to c; each consumer hold of b and c
  // now belongs to the core proxying to it.
  a->setProxy(b);
  b->setProxy(c);
  EXPECT_EQ(a->getStateForTesting(), State::Proxied);
  EXPECT_FALSE(a->hasResult());
  c->setResult(Try<int>(9));
  c->detachOne();  // c's producer is done
  EXPECT_TRUE(a->hasResult());
  EXPECT_EQ(a->getTry().value(), 9);
  a->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(ex)));
  Seen s;
  a->setCallback(recorder(s), nullptr, InlineContinuation::allowed);
  EXPECT_EQ(a->getStateForTesting(), State::Forwarded);
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(ex.drain(), 1u);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.result.value(), 9);
  a->detachOne();
  EXPECT_EQ(ex.keepAlives.load(), 0);
}

TEST(FutureCore, CallbackBeforeProxyIsForwarded) {
  auto* a = Core<int>::make();
  Seen s;
  a->setCallback(recorder(s), nullptr, InlineContinuation::allowed);
  auto* b = Core<int>::make();
  a->setProxy(b);
  EXPECT_EQ(a->getStateForTesting(), State::Forwarded);
  EXPECT_EQ(b->getStateForTesting(), State::CallbackOnlyInline);
  b->setResult(Try<int>(4));
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.result.value(), 4);
  a->detachOne();
  b->detachOne();
}

TEST(FutureCore, DeferredExecutorHoldsContinuationUntilExecutorIsNamed) {
  QueueExecutor ex;
  auto* core = Core<int>::make();
  core->setExecutor(KeepAliveOrDeferred(DeferredExecutor::create()));
  // The consumer keeps its own hold on the deferred executor, as a semi-future does.
  auto deferred = core->getDeferredExecutor()->copy();
  Seen s;
  core->setCallback(recorder(s), nullptr, InlineContinuation::allowed);
  core->setResult(Try<int>(2));
  EXPECT_EQ(s.calls, 0);
  EXPECT_FALSE(core->stealDeferredExecutor());  // the dispatch took the core's slot
  deferred->setExecutor(getKeepAliveToken(ex));
  EXPECT_EQ(ex.drain(), 1u);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.ka, &ex);
  deferred.reset();
  core->detachOne();
  core->detachOne();
  EXPECT_EQ(ex.keepAlives.load(), 0);
}

TEST(FutureCore, DetachedDeferredExecutorDestroysContinuationsUnrun) {
  auto token = std::make_shared<int>(0);
  auto d = DeferredExecutor::create();
  auto nested = DeferredExecutor::create();
  int nestedRuns = 0;
  nested->addFrom(Executor::KeepAlive<>(), [&, token](Executor::KeepAlive<>&&) { ++nestedRuns; });
  std::vector<DeferredHolder> v;
  v.push_back(nested->copy());
  d->setNestedExecutors(std::move(v));
  int runs = 0;
  d->addFrom(Executor::KeepAlive<>(), [&, token](Executor::KeepAlive<>&&) { ++runs; });
  EXPECT_EQ(token.use_count(), 3);
  d->detach();
  EXPECT_EQ(token.use_count(), 1);
  d->addFrom(Executor::KeepAlive<>(), [&, token](Executor::KeepAlive<>&&) { ++runs; });
  EXPECT_EQ(runs + nestedRuns, 0);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(FutureCore, NestedDeferredExecutorsReceiveTheSameExecutor) {
  QueueExecutor ex;
  auto d = DeferredExecutor::create();
  auto nested = DeferredExecutor::create();
  std::vector<DeferredHolder> v;
  v.push_back(nested->copy());
  d->setNestedExecutors(std::move(v));
  int runs = 0;
  nested->addFrom(Executor::KeepAlive<>(), [&](Executor::KeepAlive<>&&) { ++runs; });
  d->setExecutor(getKeepAliveToken(ex));
  EXPECT_EQ(nested->getExecutor(), &ex);
  EXPECT_EQ(ex.drain(), 1u);
  EXPECT_EQ(runs, 1);
  // After the executor is known, a continuation from the same executor runs at once.
  d->addFrom(getKeepAliveToken(ex), [&](Executor::KeepAlive<>&&) { ++runs; });
  EXPECT_EQ(runs, 2);
  d.reset();
  nested.reset();
  EXPECT_EQ(ex.keepAlives.load(), 0);
}

namespace {
struct Tagged : RequestData {
  explicit Tagged(int v) : value(v) {}
  int value;
};
} // namespace

TEST(FutureCore, CallbackRunsUnderCapturedContextAndRestoresThreadsOwn) {
  auto ctx = std::make_shared<RequestContext>();
  ctx->setContextData("core-test", std::make_unique<Tagged>(11));
  auto* core = Core<int>::make();
  int seen = 0;
  core->setCallback(
      [&](Executor::KeepAlive<>&&, Try<int>&&) {
        auto* d = RequestContext::get()->getContextData("core-test");
        seen = d ? static_cast<Tagged*>(d)->value : -1;
      },
      std::shared_ptr<RequestContext>(ctx), InlineContinuation::allowed);
  EXPECT_EQ(RequestContext::try_get(), nullptr);
  core->setResult(Try<int>(0));
  EXPECT_EQ(seen, 11);
  EXPECT_EQ(RequestContext::try_get(), nullptr);
  core->detachOne();
  core->detachOne();
}

// Producer and consumer (who also cancels) race on many cores from many threads.
TEST(FutureCoreStress, ResultCallbackAndInterruptRaceDispatchesExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kCores = 4000;
  std::vector<Core<int>*> cores(kCores);
  for (auto& c : cores) {
    c = Core<int>::make();
  }
  std::vector<std::atomic<int>> calls(kCores);
  std::vector<std::atomic<int>> interrupts(kCores);
  std::atomic<int> go{0};
  auto role = [&](int which, int t) {
    go.fetch_add(1);
    while (go.load() < kThreads) {
    }
    for (int i = t; i < kCores; i += 2) {
      Core<int>* core = cores[i];
      switch (which) {
        case 0:
          core->setInterruptHandler([&, i](const exception_wrapper&) { interrupts[i].fetch_add(1); });
          core->setResult(Try<int>(i));
          core->detachOne();
          break;
        case 1:
          core->setCallback(
              [&, i](Executor::KeepAlive<>&&, Try<int>&& r) {
                EXPECT_EQ(r.value(), i);
                calls[i].fetch_add(1);
              },
              nullptr, InlineContinuation::allowed);
          core->raise(exception_wrapper(std::runtime_error("cancel")));
          core->detachOne();
          break;
        default:
          break;
      }
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back(role, 0, t);
    ts.emplace_back(role, 1, t);
  }
  for (auto& t : ts) {
    t.join();
  }
  for (int i = 0; i < kCores; ++i) {
    EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_LE(interrupts[i].load(), 1) << i;
  }
}

TEST(FutureCoreStress, InterruptRacesHandlerInstallationAndDeliversOnce) {
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    auto* core = Core<int>::make();
    std::atomic<int> handled{0};
    std::thread raiser([&] { core->raise(exception_wrapper(std::runtime_error("stop"))); });
    core->setInterruptHandler([&](const exception_wrapper& e) {
      EXPECT_TRUE(e.is_compatible_with<std::runtime_error>());
      handled.fetch_add(1);
    });
    raiser.join();
    EXPECT_EQ(handled.load(), 1);
    core->setResult(Try<int>(0));
    core->detachOne();
    core->detachOne();
  }
}

TEST(FutureCoreStress, ExecutorDispatchFromManyThreads) {
  QueueExecutor ex;
  constexpr int kPerThread = 2000;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop.load()) {
      ex.drain();
    }
    ex.drain();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto* core = Core<int>::make();
        core->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(ex)));
        std::thread::id me = std::this_thread::get_id();
        bool resultFirst = i % 2 == 0;
        if (resultFirst) {
          core->setResult(Try<int>(i));
        }
        core->setCallback(
            [&done, me](Executor::KeepAlive<>&& ka, Try<int>&&) {
              EXPECT_NE(ka.get(), nullptr);
              EXPECT_NE(std::this_thread::get_id(), me);
              done.fetch_add(1);
            },
            nullptr, InlineContinuation::disallowed);
        if (!resultFirst) {
          core->setResult(Try<int>(i));
        }
        core->detachOne();
        core->detachOne();
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  while (done.load() < 4 * kPerThread) {
    std::this_thread::yield();
  }
  stop.store(true);
  drainer.join();
  EXPECT_EQ(ex.keepAlives.load(), 0);
}

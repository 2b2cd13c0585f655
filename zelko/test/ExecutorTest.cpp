#include <zelko/Executor.h>
#include <zelko/Try.h>

#include <gtest/gtest.h>

#include <thread>

using namespace zelko;

namespace {

class CountingExecutor : public Executor {
 public:
  void add(Func f) override { f(); }
  int acquires = 0;
  int releases = 0;

 protected:
  bool keepAliveAcquire() noexcept override {
    ++acquires;
    return true;
  }
  void keepAliveRelease() noexcept override { ++releases; }
};

class PlainExecutor : public Executor {
 public:
  void add(Func f) override { f(); }
};

// Event loops and IO pools put another base in front of Executor, so the
// executor sub-object does not start at the object's address.
struct Named {
  virtual ~Named() = default;
  char const* name = "named";
};

class LaterBaseExecutor : public Named, public CountingExecutor {
 public:
  int ownField = 41;
};

} // namespace

TEST(ExecutorKeepAlive, OwningCopyAliasAndMoveFollowTheCountRules) {
  CountingExecutor ex;
  {
    auto ka = getKeepAliveToken(ex);
    EXPECT_EQ(ex.acquires, 1);
    auto alias = ka.get_alias();
    EXPECT_TRUE(alias.isAlias());
    EXPECT_EQ(ex.acquires, 1);
    {
      auto copyOfAlias = alias;  // a copy of an alias owns its own count
      EXPECT_FALSE(copyOfAlias.isAlias());
      EXPECT_EQ(ex.acquires, 2);
    }
    EXPECT_EQ(ex.releases, 1);
    auto moved = std::move(ka);
    EXPECT_FALSE(ka);
    EXPECT_EQ(moved.get(), &ex);
    alias.reset();
    EXPECT_EQ(ex.releases, 1);
  }
  EXPECT_EQ(ex.acquires, 2);
  EXPECT_EQ(ex.releases, 2);
}

TEST(ExecutorKeepAlive, NonCountingExecutorGivesDummies) {
  PlainExecutor ex;
  auto ka = getKeepAliveToken(ex);
  EXPECT_TRUE(ka.isDummy());
  auto copy = ka;
  EXPECT_TRUE(copy.isDummy());
  EXPECT_EQ(copy.get(), &ex);
  EXPECT_EQ(ex.getNumPriorities(), 1);
  EXPECT_THROW(ex.addWithPriority([] {}, 1), std::runtime_error);
}

TEST(ExecutorKeepAlive, AddConsumesTokenAndPassesItToTheTask) {
  CountingExecutor ex;
  Executor* seen = nullptr;
  getKeepAliveToken(ex).add([&](ExecutorKeepAlive<>&& ka) { seen = ka.get(); });
  EXPECT_EQ(seen, &ex);
  EXPECT_EQ(ex.acquires, ex.releases);
}

TEST(ExecutorBlockingGuard, InnermostWatchedScopeIsReported) {
  std::thread([] {
    EXPECT_FALSE(getExecutorBlockingContext());
    PlainExecutor ex;
    ExecutorBlockingGuard prohibit(ExecutorBlockingGuard::ProhibitTag{}, &ex, "outer");
    {
      ExecutorBlockingGuard permit(ExecutorBlockingGuard::PermitTag{});
      EXPECT_FALSE(getExecutorBlockingContext());
      {
        ExecutorBlockingGuard track(ExecutorBlockingGuard::TrackTag{}, &ex, "");
        auto st = getExecutorBlockingContext();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->blockingWatched);
        EXPECT_TRUE(st->blockingProhibited);
        EXPECT_EQ(st->executor, &ex);
        EXPECT_EQ(st->tag, "outer");
      }
    }
  }).join();
}

TEST(ExecutorBlockingGuardDeathTest, OutOfOrderDestructionTerminates) {
  EXPECT_DEATH(
      {
        auto* a = new ExecutorBlockingGuard(ExecutorBlockingGuard::PermitTag{});
        ExecutorBlockingGuard b(ExecutorBlockingGuard::PermitTag{});
        delete a;
      },
      "dtor mismatch");
}

TEST(Try, ValueExceptionAndNothing) {
  Try<int> v(3);
  EXPECT_TRUE(v.hasValue());
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(v.tryGetExceptionObject(), nullptr);
  try {
    v.exception();
    FAIL();
  } catch (const TryException& e) {
    EXPECT_STREQ(e.what(), "Try does not contain an exception");
  }

  Try<int> e(exception_wrapper(std::runtime_error("bad")));
  EXPECT_TRUE(e.hasException());
  EXPECT_TRUE(e.hasException<std::runtime_error>());
  EXPECT_THROW(e.value(), std::runtime_error);
  ASSERT_NE(e.tryGetExceptionObject(), nullptr);
  EXPECT_STREQ(e.tryGetExceptionObject()->what(), "bad");
  EXPECT_EQ(exceptionStr(e.exception()), "std::runtime_error: bad");

  Try<int> odd(exception_wrapper(std::make_exception_ptr(42)));
  EXPECT_EQ(odd.tryGetExceptionObject(), nullptr);
  EXPECT_THROW(odd.value(), int);

  Try<Unit> nothing;
  EXPECT_FALSE(nothing.hasValue());
  EXPECT_FALSE(nothing.hasException());
  try {
    nothing.throwIfFailed();
    FAIL();
  } catch (const UsingUninitializedTry& u) {
    EXPECT_STREQ(u.what(), "Using uninitialized try");
  }
  EXPECT_THROW(nothing.exception(), TryException);
}

TEST(Try, RethrowsTheSameObject) {
  auto ep = std::make_exception_ptr(std::logic_error("same"));
  Try<int> t{exception_wrapper(ep)};
  const std::exception* held = t.tryGetExceptionObject();
  try {
    t.value();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(&e, held);
  }
  auto made = makeTryWith([] { return 5; });
  EXPECT_EQ(made.value(), 5);
  auto failed = makeTryWith([]() -> int { throw std::out_of_range("x"); });
  EXPECT_TRUE(failed.hasException<std::out_of_range>());
}

TEST(TryDeathTest, RethrowingEmptyHolderIsFatal) {
  Try<int> t(exception_wrapper(std::runtime_error("x")));
  exception_wrapper stolen = std::move(t.exception());
  EXPECT_DEATH(t.value(), "Cannot use `throw_exception` with an empty zelko::exception_wrapper");
}

TEST(ExecutorKeepAlive, ExecutorBaseNotFirstKeepsItsAddressThroughConversions) {
  LaterBaseExecutor ex;
  CountingExecutor* const asCounting = &ex;
  Executor* const asExecutor = &ex;
  ASSERT_NE(static_cast<void*>(asCounting), static_cast<void*>(&ex));
  {
    ExecutorKeepAlive<LaterBaseExecutor> ka = getKeepAliveToken(ex);
    EXPECT_EQ(ka.get(), &ex);
    EXPECT_EQ(ka->ownField, 41);
    EXPECT_STREQ(ka->name, "named");

    ExecutorKeepAlive<CountingExecutor> counting = ka;  // converting copy
    EXPECT_EQ(counting.get(), asCounting);
    ExecutorKeepAlive<Executor> plain = counting;  // converting copy of a converted token
    EXPECT_EQ(plain.get(), asExecutor);
    ExecutorKeepAlive<Executor> moved = std::move(counting);  // converting move
    EXPECT_EQ(moved.get(), asExecutor);
    EXPECT_FALSE(counting);

    auto alias = ka.get_alias();
    EXPECT_EQ(alias.get(), &ex);
    auto copied = ka.copy();
    EXPECT_EQ(copied.get(), &ex);
    EXPECT_EQ(ex.acquires, 4);
  }
  EXPECT_EQ(ex.acquires, 4);
  EXPECT_EQ(ex.releases, 4);

  LaterBaseExecutor* seen = nullptr;
  getKeepAliveToken(ex).add([&](ExecutorKeepAlive<LaterBaseExecutor>&& ka) { seen = ka.get(); });
  EXPECT_EQ(seen, &ex);
  EXPECT_EQ(ex.acquires, ex.releases);
}

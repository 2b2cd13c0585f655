#include <zelko/observer/detail/Core.h>
#include <zelko/observer/detail/ObserverManager.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <testing/executors/GlogCapture.h>
#include <testing/singleton/VaultReady.h>
#include <zelko/fibers/FiberManager.h>
#include <zelko/synchronization/Baton.h>
#include <testing/executors/ProcessThreads.h>

namespace zelko::observer_detail {
DECLARE_int32(observer_manager_pool_size);
}

using namespace zelko;
using namespace zelko::observer_detail;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const void> boxed(int v) {
  return std::make_shared<const int>(v);
}

Core::Ptr makeCore(std::function<std::shared_ptr<const void>()> f) {
  auto core = Core::create([f = std::move(f)] { return f(); }, {});
  ObserverManager::initCore(core);
  return core;
}

int valueOf(Core& core) {
  return *static_cast<const int*>(core.getData().data.get());
}

void waitForAllUpdates() {
  ASSERT_TRUE(ObserverManager::tryWaitForAllUpdatesImpl(
      [](ObserverManager::VersionMutex& m) { return std::unique_lock<ObserverManager::VersionMutex>(m); }));
}

void sourceChanged(const Core::Ptr& core) {
  ObserverManager::scheduleNext([weak = Core::WeakPtr(core)] { return weak.lock(); });
}

// Flags a creator that runs while another run of the same core is in flight.
struct Exclusive {
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  template <typename F>
  auto run(F&& f) {
    if (running.exchange(true)) {
      overlapped = true;
    }
    auto result = f();
    running = false;
    return result;
  }
};

} // namespace

TEST(Observer, ChainAndDiamondOverAChangingSourceSettleOnEveryFinalValueWithoutTearing) {
  std::atomic<int> source{0};
  constexpr int kChain = 6;
  Exclusive exclusive[4 + kChain];
  std::atomic<bool> torn{false};

  auto src = makeCore([&] { return exclusive[0].run([&] { return boxed(source.load()); }); });
  auto a = makeCore([&, src] { return exclusive[1].run([&] { return boxed(valueOf(*src) * 2); }); });
  auto b = makeCore([&, src] { return exclusive[2].run([&] { return boxed(valueOf(*src) * 3); }); });
  auto d = makeCore([&, a, b] {
    return exclusive[3].run([&] {
      int x = valueOf(*a);
      int y = valueOf(*b);
      // Both inputs must come from one version of the source.
      if (x / 2 != y / 3) {
        torn = true;
      }
      return boxed(x + y);
    });
  });
  std::vector<Core::Ptr> chain{d};
  for (int i = 0; i < kChain; ++i) {
    auto prev = chain.back();
    chain.push_back(makeCore([&, prev, i] { return exclusive[4 + i].run([&] { return boxed(valueOf(*prev) + 1); }); }));
  }
  auto top = chain.back();

  std::atomic<bool> stop{false};
  std::atomic<bool> readerSawTorn{false};
  std::thread reader([&] {
    while (!stop) {
      int v = valueOf(*top) - kChain;
      if (v % 5 != 0) {
        readerSawTorn = true;
      }
    }
  });

  for (int round = 0; round < 30; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([&, w] {
        std::mt19937 rng(round * 31 + w);
        for (int i = 0; i < 20; ++i) {
          source.store(int(rng() % 100000));
          sourceChanged(src);
        }
      });
    }
    for (auto& t : writers) {
      t.join();
    }
    int settled = source.load();
    waitForAllUpdates();
    ASSERT_EQ(valueOf(*src), settled);
    ASSERT_EQ(valueOf(*top), settled * 5 + kChain) << "round " << round;
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_FALSE(readerSawTorn.load());
  for (auto& e : exclusive) {
    EXPECT_FALSE(e.overlapped.load());
  }
}

TEST(Observer, UpdateThreadsCarryTheirNames) {
  auto core = makeCore([] { return boxed(1); });
  sourceChanged(core);
  waitForAllUpdates();
  std::multiset<std::string> expected{"ObserverMngrNQ"};
  for (int i = 0; i < FLAGS_observer_manager_pool_size; ++i) {
    expected.insert("ObserverMngr" + std::to_string(i));
  }
  // Threads name themselves as they start; an idle one may not have yet.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::multiset<std::string> seen;
  do {
    seen.clear();
    for (auto& name : zelko::testing::processThreadNames()) {
      if (name.rfind("ObserverMngr", 0) == 0) {
        seen.insert(name);
      }
    }
    if (seen == expected) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(seen, expected);
}

TEST(Observer, ChangesQueuedTogetherOpenOneVersionAndADependentOnBothRunsOnce) {
  std::atomic<int> x{1}, y{2};
  auto a = makeCore([&] { return boxed(x.load()); });
  auto b = makeCore([&] { return boxed(y.load()); });
  std::atomic<int> sumRuns{0};
  auto sum = makeCore([&, a, b] {
    ++sumRuns;
    return boxed(valueOf(*a) + valueOf(*b));
  });
  // Hold the next-queue thread so that both changes wait for one batch.
  Baton<> entered;
  Baton<> hold;
  ObserverManager::scheduleNext([&] {
    entered.post();
    hold.wait();
    return Core::Ptr();
  });
  entered.wait();
  x = 10;
  y = 20;
  sourceChanged(a);
  sourceChanged(b);
  hold.post();
  waitForAllUpdates();
  EXPECT_EQ(valueOf(*sum), 30);
  EXPECT_EQ(a->getLastChangeVersion(), b->getLastChangeVersion());
  EXPECT_EQ(sumRuns.load(), 2);  // the first computation and one refresh
}

TEST(Observer, OnlyANewPointerCountsAsAChange) {
  struct Case {
    bool samePointer;
    bool dependentRecomputed;
  };
  for (auto c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.samePointer);
    auto kept = boxed(7);
    auto src = makeCore([&] { return c.samePointer ? kept : boxed(7); });
    std::atomic<int> dependentRuns{0};
    auto dep = makeCore([&, src] {
      ++dependentRuns;
      return boxed(valueOf(*src));
    });
    auto changeBefore = src->getLastChangeVersion();
    auto versionBefore = src->getVersion();
    sourceChanged(src);
    waitForAllUpdates();
    EXPECT_GT(src->getVersion(), versionBefore);
    EXPECT_EQ(src->getLastChangeVersion() == changeBefore, c.samePointer);
    EXPECT_EQ(dependentRuns.load(), c.dependentRecomputed ? 2 : 1);
  }
}

TEST(Observer, FailingCreatorsThrowTheFirstTimeAndKeepTheOldValueLater) {
  zelko::testing::GlogCapture log;
  {
    auto throwing = Core::create([]() -> std::shared_ptr<const void> { throw std::runtime_error("no data"); }, {});
    EXPECT_THROW(ObserverManager::initCore(throwing), std::runtime_error);
    EXPECT_EQ(throwing->getVersion(), 0u);
    auto empty = Core::create([] { return std::shared_ptr<const void>(); }, {});
    EXPECT_THROW(ObserverManager::initCore(empty), std::logic_error);
    EXPECT_TRUE(log.contains("Exception while refreshing Observer: std::logic_error: Observer creator returned nullptr."));
  }
  std::atomic<bool> fail{false};
  auto core = makeCore([&] {
    if (fail) {
      throw std::runtime_error("later failure");
    }
    return boxed(5);
  });
  auto stamp = core->getData().version;
  fail = true;
  sourceChanged(core);
  waitForAllUpdates();
  EXPECT_EQ(valueOf(*core), 5);
  EXPECT_EQ(core->getData().version, stamp);
  EXPECT_GT(core->getVersion(), stamp);
  EXPECT_TRUE(log.contains("later failure"));
}

TEST(Observer, DependentsAreCleanedAfterAQuarterOfTheirCountInHints) {
  struct Case {
    int entries;
    int callsToClean;
  };
  for (auto c : {Case{8, 2}, Case{3, 1}, Case{16, 4}}) {
    SCOPED_TRACE(c.entries);
    auto core = makeCore([] { return boxed(0); });
    for (int i = 0; i < c.entries; ++i) {
      auto dead = Core::create([] { return boxed(0); }, {});
      core->addDependent(dead);
    }
    for (int call = 1; call < c.callsToClean; ++call) {
      core->maybeRemoveStaleDependents();
      EXPECT_EQ(core->dependentEntriesForTesting(), size_t(c.entries));
    }
    core->maybeRemoveStaleDependents();
    EXPECT_EQ(core->dependentEntriesForTesting(), 0u);
  }
}

TEST(Observer, ForcedRefreshRunsTheCreatorAndUnforcedDoesNot) {
  std::atomic<int> runs{0};
  auto core = makeCore([&] {
    ++runs;
    return boxed(runs.load());
  });
  EXPECT_EQ(runs.load(), 1);
  // The manager moves on; a refresh at the new version without a force and
  // without a changed dependency only advances the core's version.
  waitForAllUpdates();
  auto v = ObserverManager::getInstance().getVersion();
  ASSERT_GT(v, core->getVersion());
  ObserverManager::scheduleRefresh(core, v);
  waitForAllUpdates();
  EXPECT_GE(core->getVersion(), v);
  EXPECT_EQ(runs.load(), 1);
  sourceChanged(core);
  waitForAllUpdates();
  EXPECT_EQ(runs.load(), 2);
}

TEST(Observer, ACoreMadeOnAFiberIsComputedInTheManagersMainContext) {
  fibers::FiberManager fm(std::make_unique<fibers::SimpleLoopController>());
  auto& loop = static_cast<fibers::SimpleLoopController&>(fm.loopController());
  Core::Ptr core;
  bool creatorOnFiber = true;
  fm.addTask([&] {
    core = makeCore([&] {
      creatorOnFiber = fm.hasActiveFiber();
      return boxed(11);
    });
  });
  loop.loop();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(valueOf(*core), 11);
  EXPECT_FALSE(creatorOnFiber);
}

TEST(ObserverDeathTest, RefreshOutsideAManagerThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto core = Core::create([] { return boxed(1); }, {});
  EXPECT_DEATH(core->refresh(5), "Check failed: ObserverManager::inManagerThread\\(\\)");
}

TEST(ObserverDeathTest, APoolSizeBelowOneIsLoggedAndOneThreadRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FLAGS_observer_manager_pool_size = -3;
        auto core = makeCore([] { return boxed(1); });
        sourceChanged(core);
        waitForAllUpdates();
        auto names = zelko::testing::processThreadNames();
        bool ok = FLAGS_observer_manager_pool_size == 1 && names.count("ObserverMngr0") == 1 &&
                  names.count("ObserverMngr1") == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "--observer_manager_pool_size should be >= 1");
}

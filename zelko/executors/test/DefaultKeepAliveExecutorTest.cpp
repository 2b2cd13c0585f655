#include <zelko/executors/DefaultKeepAliveExecutor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Runs tasks inline; counts what reached it.
class InlineCounted : public DefaultKeepAliveExecutor {
 public:
  explicit InlineCounted(uint8_t priorities = 1) : priorities_(priorities) {}
  ~InlineCounted() override {
    if (!awaited_) {
      shutdown();
    }
  }
  void add(Func f) override {
    ++added;
    f();
  }
  void addWithPriority(Func f, int8_t priority) override {
    lastPriority = priority;
    add(std::move(f));
  }
  uint8_t getNumPriorities() const override { return priorities_; }
  void shutdown() {
    awaited_ = true;
    awaitKeepAliveRelease();
  }

  std::atomic<int> added{0};
  int8_t lastPriority = 0;

 private:
  uint8_t priorities_;
  bool awaited_ = false;
};

} // namespace

TEST(DefaultKeepAliveExecutor, AwaitReturnsAtOnceWithoutOutstandingKeepAlives) {
  InlineCounted ex;
  auto start = std::chrono::steady_clock::now();
  ex.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DefaultKeepAliveExecutor, AwaitBlocksUntilTheLastKeepAliveIsReleasedOnAnotherThread) {
  InlineCounted ex;
  auto ka = getKeepAliveToken(ex);
  EXPECT_FALSE(ka.isDummy());
  auto copy = ka;  // counted too
  std::atomic<bool> released{false};
  std::thread releaser([&, ka = std::move(ka), copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(50ms);
    ka.reset();
    std::this_thread::sleep_for(20ms);
    released = true;
    copy.reset();
  });
  ex.shutdown();
  EXPECT_TRUE(released.load());
  releaser.join();
}

TEST(DefaultKeepAliveExecutor, DestroyingWithoutAwaitDoesNotWait) {
  struct NeverAwaits : DefaultKeepAliveExecutor {
    void add(Func f) override { f(); }
  };
  auto start = std::chrono::steady_clock::now();
  { NeverAwaits n; }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DefaultKeepAliveExecutor, WeakRefForwardsWhileDrainingAndDropsOnceReleased) {
  auto ex = std::make_unique<InlineCounted>(3);
  auto weak = DefaultKeepAliveExecutor::getWeakRef(*ex);
  EXPECT_EQ(weak->getNumPriorities(), 3);

  int ran = 0;
  weak->add([&] { ++ran; });
  weak->addWithPriority([&] { ++ran; }, 2);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ex->lastPriority, 2);

  // Draining: the executor dropped its own keep-alive but another is held.
  auto strong = getKeepAliveToken(*ex);
  std::thread awaiter([&] { ex->shutdown(); });
  std::this_thread::sleep_for(20ms);
  weak->add([&] { ++ran; });
  EXPECT_EQ(ran, 3);
  strong.reset();
  awaiter.join();

  // Released: the task is destroyed unrun, and the call reports nothing.
  auto tracker = std::make_shared<int>(0);
  weak->add([&, tracker] { ++ran; });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(tracker.use_count(), 1);

  // The weak reference outlives its target and keeps its priority count.
  ex.reset();
  auto weakCopy = weak;
  weak.reset();
  weakCopy->add([&] { ++ran; });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(weakCopy->getNumPriorities(), 3);
}

TEST(DefaultKeepAliveExecutor, WeakRefReleasesItsKeepAliveWhenTheTargetThrows) {
  struct Throwing : DefaultKeepAliveExecutor {
    void add(Func) override { throw std::runtime_error("full"); }
    void shutdown() { awaitKeepAliveRelease(); }
  };
  Throwing ex;
  auto weak = DefaultKeepAliveExecutor::getWeakRef(ex);
  EXPECT_THROW(weak->add([] {}), std::runtime_error);
  // A leaked count would hang here.
  ex.shutdown();
}

TEST(DefaultKeepAliveExecutor, ConcurrentWeakAddsNeverReachATargetPastItsRelease) {
  for (int round = 0; round < 20; ++round) {
    auto ex = std::make_unique<InlineCounted>();
    auto weak = DefaultKeepAliveExecutor::getWeakRef(*ex);
    std::atomic<bool> done{false};
    std::atomic<int> afterRelease{0};
    std::atomic<bool> released{false};
    std::vector<std::thread> adders;
    for (int i = 0; i < 4; ++i) {
      adders.emplace_back([&, w = weak] {
        while (!done) {
          w->add([&] {
            if (released) {
              ++afterRelease;
            }
          });
        }
      });
    }
    std::this_thread::sleep_for(2ms);
    ex->shutdown();
    released = true;
    std::this_thread::sleep_for(2ms);
    done = true;
    for (auto& t : adders) {
      t.join();
    }
    EXPECT_EQ(afterRelease.load(), 0);
  }
}

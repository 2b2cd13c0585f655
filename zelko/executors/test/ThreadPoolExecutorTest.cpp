#include <zelko/executors/ThreadPoolExecutor.h>

#include <gtest/gtest.h>

#include <zelko/executors/NamedThreadFactory.h>

using namespace zelko;

namespace {

// The least a subclass must supply; it never starts a worker.
class BarePool : public ThreadPoolExecutor {
 public:
  explicit BarePool(bool cleanUp)
      : ThreadPoolExecutor(0, 0, std::make_shared<NamedThreadFactory>("Bare")), cleanUp_(cleanUp) {}
  ~BarePool() override {
    stop();
    if (cleanUp_) {
      destroyTaskObservers();
    }
  }
  void add(Func) override {}

 private:
  void threadRun(ThreadPtr) override {}
  void stopThreads(size_t) override {}
  size_t getPendingTaskCountImpl() const override { return 0; }
  bool cleanUp_;
};

struct NullObserver : ThreadPoolExecutor::TaskObserver {
  void taskProcessed(const ThreadPoolExecutor::ProcessedTaskInfo&) noexcept override {}
};

} // namespace

TEST(ThreadPoolExecutor, AddWithExpirationIsRefusedUnlessTheSubclassSupportsIt) {
  BarePool pool(true);
  try {
    pool.ThreadPoolExecutor::add([] {}, std::chrono::milliseconds(5), [] {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "add() with expiration is not implemented for this Executor");
  }
  pool.addTaskObserver(std::make_unique<NullObserver>());
}

TEST(ThreadPoolExecutorDeathTest, ASubclassThatLeavesTaskObserversBehindIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BarePool pool(false);
        pool.addTaskObserver(std::make_unique<NullObserver>());
      },
      "ThreadPoolExecutor subclasses should call destroyTaskObservers\\(\\) in their destructor");
}

#include <zelko/experimental/ReadMostlySharedPtr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelko;

TEST(TLRefCount, LocalThenGlobalCountsExactly) {
  TLRefCount c;
  EXPECT_NE(++c, 0);
  std::thread([&] {
    EXPECT_NE(++c, 0);
    EXPECT_NE(++c, 0);
  }).join();  // the exiting thread folds its +2 in
  EXPECT_NE(--c, 0);
  TLRefCount::useGlobal(&c);
  EXPECT_EQ(*c, 3);
  EXPECT_EQ(--c, 2);
  EXPECT_EQ(--c, 1);
  EXPECT_EQ(--c, 0);
  EXPECT_EQ(++c, 0);  // no reference can be made once the count is 0
  EXPECT_EQ(*c, 0);
  TLRefCount::useGlobal(&c);  // switching again changes nothing
  EXPECT_EQ(*c, 0);
}

TEST(TLRefCountStress, UpdatesRacingTheSwitchAreCountedOnce) {
  for (int round = 0; round < 20; ++round) {
    TLRefCount c;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 2000; ++i) {
          ++c;
        }
        for (int i = 0; i < 1000; ++i) {
          --c;
        }
      });
    }
    go.store(true);
    TLRefCount::useGlobal(&c);
    for (auto& t : ts) {
      t.join();
    }
    EXPECT_EQ(*c, 1 + 4 * 1000);
  }
}

namespace {
struct Obj {
  explicit Obj(std::atomic<int>& live) : live_(live) { ++live_; }
  ~Obj() { --live_; }
  std::atomic<int>& live_;
  int value = 9;
};
} // namespace

TEST(ReadMostlySharedPtr, ObjectLivesUntilLastStrongCopyAfterOwnerReset) {
  std::atomic<int> live{0};
  ReadMostlyMainPtr<Obj> main(std::make_shared<Obj>(live));
  ReadMostlyWeakPtr<Obj> weak(main);
  ReadMostlySharedPtr<Obj> copy(main);
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ReadMostlySharedPtr<Obj> mine(main);
        ASSERT_EQ(mine->value, 9);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  main.reset();
  EXPECT_EQ(live.load(), 1);
  EXPECT_TRUE(weak.lock());
  copy = ReadMostlySharedPtr<Obj>();
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(weak.lock());
}

TEST(ReadMostlyMainPtrDeleter, ReleasesManyOwnersTogether) {
  std::atomic<int> live{0};
  {
    ReadMostlyMainPtrDeleter<> deleter;
    for (int i = 0; i < 5; ++i) {
      deleter.add(ReadMostlyMainPtr<Obj>(std::make_shared<Obj>(live)));
    }
    EXPECT_EQ(live.load(), 5);
  }
  EXPECT_EQ(live.load(), 0);
}

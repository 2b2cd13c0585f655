#include <zelko/container/EvictingCacheMap.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using zelko::EvictingCacheMap;

namespace {

std::vector<int> keys(const EvictingCacheMap<int, int>& m) {
  std::vector<int> out;
  m.forEach([&](int k, int) { out.push_back(k); });
  return out;
}

TEST(EvictingCacheMap, EvictsLeastRecentlyUsed) {
  EvictingCacheMap<int, int> m(3, 1);
  m.set(1, 10);
  m.set(2, 20);
  m.set(3, 30);
  m.set(4, 40);
  EXPECT_EQ(keys(m), (std::vector<int>{4, 3, 2}));

  EvictingCacheMap<int, int> n(3, 1);
  n.set(1, 10);
  n.set(2, 20);
  n.set(3, 30);
  ASSERT_NE(n.find(1), n.end());  // promotes 1
  n.set(4, 40);
  EXPECT_EQ(keys(n), (std::vector<int>{4, 1, 3}));
}

TEST(EvictingCacheMap, ReplacingNeverEvictsAndPromotesOnlyWhenAsked) {
  EvictingCacheMap<int, int> m(2, 1);
  m.set(1, 10);
  m.set(2, 20);
  m.set(1, 11, /*promote=*/false);
  EXPECT_EQ(keys(m), (std::vector<int>{2, 1}));
  EXPECT_EQ(m.find(1).value(), 11);
  m.set(2, 21, true);
  EXPECT_EQ(keys(m), (std::vector<int>{2, 1}));
  EXPECT_EQ(m.size(), 2u);
}

TEST(EvictingCacheMap, SizesAtTheEnds) {
  EvictingCacheMap<int, int> unbounded(0, 1);
  for (int i = 0; i < 1000; ++i) {
    unbounded.set(i, i);
  }
  EXPECT_EQ(unbounded.size(), 1000u);
  EvictingCacheMap<int, int> big(3, 10);  // a clear size above the count empties it
  big.set(1, 1);
  big.set(2, 2);
  big.set(3, 3);
  big.set(4, 4);
  EXPECT_TRUE(big.empty());
  EvictingCacheMap<int, int> one(1, 1);
  one.set(1, 1);
  one.set(2, 2);
  EXPECT_EQ(keys(one), (std::vector<int>{2}));
  one.prune(0);
  EXPECT_EQ(one.size(), 1u);
}

TEST(EvictingCacheMap, HooksSeeEntriesAlreadyGone) {
  EvictingCacheMap<int, int> m(2, 1);
  std::vector<std::pair<int, int>> stored, given;
  m.setPruneHook([&](int k, int&& v) {
    EXPECT_FALSE(m.exists(k));
    stored.push_back({k, v});
  });
  m.set(1, 10);
  m.set(2, 20);
  m.set(3, 30);
  EXPECT_EQ(stored, (std::vector<std::pair<int, int>>{{1, 10}}));
  m.set(4, 40, true, [&](int k, int&& v) { given.push_back({k, v}); });
  EXPECT_EQ(given, (std::vector<std::pair<int, int>>{{2, 20}}));
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(m.erase(99, [&](int, int&&) { ADD_FAILURE(); }));
  EXPECT_TRUE(m.erase(3));  // only a hook given to erase runs
  EXPECT_EQ(stored.size(), 1u);
  m.clear();
  EXPECT_EQ(stored, (std::vector<std::pair<int, int>>{{1, 10}, {4, 40}}));
}

TEST(EvictingCacheMap, DestructionAndMoveRunNoHookAndFreeEverything) {
  auto counter = std::make_shared<int>(0);
  {
    EvictingCacheMap<int, std::shared_ptr<int>> m(10, 1);
    m.setPruneHook([](int, std::shared_ptr<int>&&) { ADD_FAILURE(); });
    for (int i = 0; i < 5; ++i) {
      m.set(i, counter);
    }
    EvictingCacheMap<int, std::shared_ptr<int>> moved(std::move(m));
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_TRUE(m.empty());
    EvictingCacheMap<int, std::shared_ptr<int>> target(3, 1);
    target.set(100, counter);
    target = std::move(moved);
    EXPECT_EQ(target.size(), 5u);
    EXPECT_EQ(counter.use_count(), 6);
    target.setPruneHook(nullptr);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

} // namespace

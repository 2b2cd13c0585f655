#include <zelko/concurrency/CoreAllocator.h>
#include <zelko/concurrency/CoreCachedSharedPtr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using namespace zelko;

TEST(CoreAllocator, SmallBlocksAvoid128ByteBoundariesAndReuseFreedBlocks) {
  coreFree(nullptr);
  void* big = coreMalloc(65, 4, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 128, 0u);
  coreFree(big);

  struct Case {
    size_t size;
    uintptr_t firstOffset;
  };
  // A fresh size class of a fresh stripe starts min(size, 16) into its slab.
  for (Case c : {Case{8, 8}, Case{32, 16}}) {
    void* p = coreMalloc(c.size, 256, 255);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, c.firstOffset) << c.size;
    void* q = coreMalloc(c.size, 256, 255);
    coreFree(q);
    EXPECT_EQ(coreMalloc(c.size, 256, 255), q);  // last freed, first reused
    coreFree(p);
  }
  std::vector<void*> many;
  for (int i = 0; i < 2000; ++i) {
    void* p = coreMalloc(16, 8, 3);
    EXPECT_NE(reinterpret_cast<uintptr_t>(p) % 128, 0u);
    many.push_back(p);
  }
  for (void* p : many) {
    coreFree(p);
  }
}

TEST(CoreAllocatorDeathTest, GuardsDoNotNestAndAllocatorNeedsOne) {
  EXPECT_DEATH(
      {
        CoreAllocatorGuard a(2, 0);
        CoreAllocatorGuard b(2, 1);
      },
      "CoreAllocator::Guard cannot be used recursively");
  EXPECT_DEATH(CoreAllocator<int>().allocate(1), "called without an active Guard");
}

TEST(CoreCachedSharedPtr, EverySlotSharesTheObjectUntilAllCopiesGo) {
  auto obj = std::make_shared<int>(5);
  std::weak_ptr<int> weak = obj;
  CoreCachedSharedPtr<int> cached(obj);
  CoreCachedWeakPtr<int> cachedWeak(cached);
  obj.reset();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        auto p = cached.get();
        ASSERT_TRUE(p);
        ASSERT_EQ(*p, 5);
        auto w = cachedWeak.lock();
        ASSERT_TRUE(w);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_FALSE(weak.expired());
  auto survivor = cached.get();
  cached.reset();
  EXPECT_FALSE(weak.expired());
  survivor.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(cachedWeak.lock());
  CoreCachedSharedPtr<int> empty;
  empty.reset(nullptr);
  EXPECT_FALSE(empty.get());
}

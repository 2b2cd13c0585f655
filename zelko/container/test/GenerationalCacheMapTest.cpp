#include <zelko/container/GenerationalCacheMap.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using zelko::GenerationalCacheMap;

namespace {

TEST(GenerationalCacheMap, GenerationCapacity) {
  struct Case {
    size_t capacity;
    size_t generation;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {50000, 25000}};
  for (const auto& c : cases) {
    EXPECT_EQ((GenerationalCacheMap<int, int>(c.capacity).generationCapacity()), c.generation);
  }
}

TEST(GenerationalCacheMap, UnusedKeysLeaveAfterTwoRotations) {
  GenerationalCacheMap<int, std::string> m(4);  // rotates after 2 new keys
  m.set(1, "a");
  m.set(2, "b");  // rotation: 1 and 2 are now previous
  ASSERT_TRUE(m.find(1));
  EXPECT_EQ(*m.find(1), "a");  // copied forward (counts as new)
  m.set(3, "c");                // second new key: rotation
  m.set(4, "d");
  m.set(5, "e");                // rotation
  EXPECT_FALSE(m.find(2));      // never looked up again: gone
  EXPECT_TRUE(m.find(5));
}

TEST(GenerationalCacheMap, SetReplacesWithoutCounting) {
  GenerationalCacheMap<int, int> m(100);
  m.set(1, 1);
  for (int i = 0; i < 500; ++i) {
    m.set(1, i);
  }
  ASSERT_TRUE(m.find(1));
  EXPECT_EQ(*m.find(1), 499);
}

TEST(GenerationalCacheMap, RefOutlivesRotations) {
  GenerationalCacheMap<int, std::string> m(2);  // every new key rotates
  m.set(7, "seven");
  auto ref = m.find(7);
  ASSERT_TRUE(ref);
  for (int i = 0; i < 50; ++i) {
    m.set(100 + i, "x");
  }
  EXPECT_EQ(*ref, "seven");
  EXPECT_FALSE(m.find(7));
}

TEST(GenerationalCacheMap, StressFindAndSetAcrossRotations) {
  GenerationalCacheMap<uint64_t, uint64_t> m(64);
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 4000; ++i) {
        uint64_t k = (i * 8 + static_cast<uint64_t>(t)) % 500;
        if (i % 3 == 0) {
          m.set(k, k * 10);
        } else if (auto ref = m.find(k); ref && *ref != k * 10) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0u);
}

} // namespace

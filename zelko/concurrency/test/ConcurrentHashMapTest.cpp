#include <zelko/concurrency/ConcurrentHashMap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using zelko::ConcurrentHashMap;

namespace {

TEST(ConcurrentHashMap, InsertKeepsAndAssignReplaces) {
  ConcurrentHashMap<uint64_t, std::string> m;
  EXPECT_EQ(m.find(1), m.cend());
  auto [it, inserted] = m.insert(1, "one");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(it->second, "one");
  auto [again, second] = m.insert(1, "uno");
  EXPECT_FALSE(second);
  EXPECT_EQ(again->second, "one");
  auto held = m.find(1);
  auto [assigned, flag] = m.insert_or_assign(1, std::string("eins"));
  EXPECT_TRUE(flag);
  EXPECT_EQ(assigned->second, "eins");
  EXPECT_EQ(held->second, "one");  // a reader keeps its entry
  EXPECT_EQ(m.find(1)->second, "eins");
  EXPECT_EQ(m.size(), 1u);
}

TEST(ConcurrentHashMap, KeysSharingLowBitsShareAShardAndAllStayFindable) {
  ConcurrentHashMap<uint64_t, uint64_t> m;
  // 256 keys differing only in the low 8 bits, and 1000 sharing them.
  for (uint64_t k = 0; k < 256; ++k) {
    m.insert(k, k * 2);
  }
  for (uint64_t k = 1; k <= 1000; ++k) {
    m.insert(k << 8, k);
  }
  for (uint64_t k = 0; k < 256; ++k) {
    ASSERT_NE(m.find(k), m.cend());
    EXPECT_EQ(m.find(k)->second, k * 2);
  }
  for (uint64_t k = 1; k <= 1000; ++k) {
    ASSERT_NE(m.find(k << 8), m.cend()) << k;
    EXPECT_EQ(m.find(k << 8)->second, k);
  }
  EXPECT_EQ(m.size(), 1256u);
  EXPECT_EQ(m.find(~uint64_t(0)), m.cend());
}

TEST(ConcurrentHashMap, ValuesAreFreedExactlyOnce) {
  auto token = std::make_shared<int>(0);
  {
    ConcurrentHashMap<int, std::shared_ptr<int>> m;
    for (int i = 0; i < 100; ++i) {
      m.insert(i, token);
      m.insert_or_assign(i, std::shared_ptr<int>(token));
    }
    EXPECT_GE(token.use_count(), 101);
  }
  zelko::default_hazptr_domain().cleanup();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ConcurrentHashMap, StressReadersAndWriters) {
  ConcurrentHashMap<uint64_t, uint64_t> m;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < 3000; ++i) {
        uint64_t k = i * 4 + static_cast<uint64_t>(w);
        m.insert_or_assign(k, k + 1);
        m.insert(k, 0);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        for (uint64_t k = 0; k < 12000; k += 7) {
          auto it = m.find(k);
          if (it != m.cend() && it->second != k + 1) {
            ++bad;
          }
        }
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads[static_cast<size_t>(i)].join();
  }
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) {
    threads[i].join();
  }
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(m.size(), 12000u);
}

} // namespace

#include <zelko/concurrency/ConcurrentHashMap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using zelko::ConcurrentHashMap;

namespace {

// A value that counts its live copies and poisons itself when destroyed, so
// a reader that reads a freed value sees it (and ASan reports it).
struct Tracked {
  static std::atomic<int64_t>& live() {
    static std::atomic<int64_t> n{0};
    return n;
  }
  explicit Tracked(uint64_t v = 0) : value(v), check(~v) { live().fetch_add(1); }
  Tracked(const Tracked& o) : value(o.value), check(o.check) { live().fetch_add(1); }
  Tracked(Tracked&& o) noexcept : value(o.value), check(o.check) { live().fetch_add(1); }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() {
    check = value;  // no longer the complement: reads as damaged
    live().fetch_sub(1);
  }
  bool intact() const { return check == ~value; }
  uint64_t value;
  uint64_t check;
};

void reclaimEverything() {
  zelko::default_hazptr_domain().cleanup();
}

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
  // 256 keys differing only in the low 8 bits land in 256 shards of one
  // bucket each; 1000 sharing them grow one shard through many rehashes.
  for (uint64_t k = 0; k < 256; ++k) {
    m.insert(k, k * 2);
  }
  for (uint64_t k = 0; k < 256; ++k) {
    EXPECT_EQ(m.ensureSegment(k)->size(), 1u);
    EXPECT_EQ(m.ensureSegment(k)->bucketCount(), 1u);
  }
  for (uint64_t k = 1; k <= 1000; ++k) {
    m.insert(k << 8, k);
  }
  EXPECT_EQ(m.ensureSegment(0)->size(), 1001u);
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

TEST(ConcurrentHashMap, ShardDoublesWhenANewKeyMeetsTheGrowThreshold) {
  // Bucket count -> threshold (count x 1.05 in single precision, truncated).
  struct Case {
    size_t buckets;
    size_t threshold;
  };
  const Case cases[] = {{1, 1},   {2, 2},   {4, 4},     {8, 8},     {16, 16},
                        {32, 33}, {64, 67}, {128, 134}, {256, 268}};
  for (bool assign : {false, true}) {
    ConcurrentHashMap<uint64_t, uint64_t> m;
    auto* seg = m.ensureSegment(0);
    uint64_t next = 0;
    auto add = [&] {
      uint64_t k = (next++) << 8;  // all in shard 0
      if (assign) {
        m.insert_or_assign(k, uint64_t(k));
      } else {
        m.insert(k, k);
      }
    };
    for (const auto& c : cases) {
      ASSERT_EQ(seg->bucketCount(), c.buckets);
      EXPECT_EQ(seg->growThresholdNow(), c.threshold);
      while (seg->size() < c.threshold) {
        add();
        ASSERT_EQ(seg->bucketCount(), c.buckets) << "grew early at " << seg->size();
      }
      add();  // the element count has reached the threshold: doubles
      EXPECT_EQ(seg->bucketCount(), c.buckets * 2) << c.buckets;
    }
    for (uint64_t k = 0; k < next; ++k) {
      ASSERT_NE(m.find(k << 8), m.cend()) << k;
    }
  }
}

TEST(ConcurrentHashMap, InitialSizeSpreadsOverTheShards) {
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {8, 1}, {255, 1}, {256, 1},
                                             {512, 2}, {1000, 4}, {4096, 16}};
  for (auto [initial, buckets] : cases) {
    ConcurrentHashMap<uint64_t, uint64_t> m(initial);
    EXPECT_EQ(m.ensureSegment(3)->bucketCount(), buckets) << initial;
  }
}

TEST(ConcurrentHashMap, MaximumSizeStopsAShardFromGrowing) {
  // 256 * 4: each shard may hold what fits before twice its count passes 4.
  ConcurrentHashMap<uint64_t, uint64_t> m(8, 256 * 4);
  uint64_t k = 0;
  bool threw = false;
  for (; k < 100 && !threw; ++k) {
    try {
      m.insert(k << 8, k);
    } catch (const std::bad_alloc&) {
      threw = true;
      EXPECT_EQ(m.find(k << 8), m.cend());  // not inserted
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(m.size(), k - 1);
  EXPECT_THROW(m.insert_or_assign(999 << 8, 1), std::bad_alloc);
  EXPECT_EQ(m.find(999 << 8), m.cend());
  // Replacing a present key needs no room.
  m.insert_or_assign(0, 42);
  EXPECT_EQ(m.find(0)->second, 42u);
  // Other shards are not affected.
  EXPECT_TRUE(m.insert(1, 1).second);
}

TEST(ConcurrentHashMap, EraseRemovesOnlyThatKeyAndReadersKeepTheirEntry) {
  int64_t before = Tracked::live().load();
  {
    ConcurrentHashMap<uint64_t, Tracked> m;
    for (uint64_t k = 0; k < 64; ++k) {
      m.insert(k << 8, Tracked(k));  // one chain, grown through rehashes
    }
    auto held = m.find(uint64_t(10) << 8);
    ASSERT_NE(held, m.cend());
    EXPECT_EQ(m.erase(uint64_t(10) << 8), 1u);
    EXPECT_EQ(m.erase(uint64_t(10) << 8), 0u);
    EXPECT_EQ(m.erase(12345), 0u);  // a shard never written
    EXPECT_EQ(m.find(uint64_t(10) << 8), m.cend());
    for (int i = 0; i < 5; ++i) {
      reclaimEverything();
    }
    EXPECT_TRUE(held->second.intact());
    EXPECT_EQ(held->second.value, 10u);
    for (uint64_t k = 0; k < 64; ++k) {
      if (k != 10) {
        ASSERT_NE(m.find(k << 8), m.cend()) << k;
        EXPECT_EQ(m.find(k << 8)->second.value, k);
      }
    }
    EXPECT_EQ(m.size(), 63u);
    // Erase everything, in an order that hits chain heads, middles and tails.
    for (uint64_t k = 0; k < 64; k += 2) {
      m.erase(k << 8);
    }
    for (uint64_t k = 63; k < 64; k -= 2) {
      m.erase(k << 8);
    }
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.cbegin(), m.cend());
    held = m.cend();
  }
  reclaimEverything();
  EXPECT_EQ(Tracked::live().load(), before);
}

TEST(ConcurrentHashMap, IterationVisitsEveryEntryOnce) {
  ConcurrentHashMap<uint64_t, uint64_t> m;
  EXPECT_EQ(m.cbegin(), m.cend());
  std::set<uint64_t> want;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    uint64_t k = rng();
    want.insert(k);
    m.insert(k, k ^ 1);
  }
  // Keys of the first and last shards, and a shard holding a single key.
  for (uint64_t k : {uint64_t(0), uint64_t(255), uint64_t(0x1000ff)}) {
    want.insert(k);
    m.insert(k, k ^ 1);
  }
  std::set<uint64_t> seen;
  for (auto it = m.cbegin(); it != m.cend(); ++it) {
    EXPECT_EQ(it->second, it->first ^ 1);
    EXPECT_TRUE(seen.insert(it->first).second) << "twice: " << it->first;
  }
  EXPECT_EQ(seen, want);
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
  reclaimEverything();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ConcurrentHashMap, DestroyingRightAfterARehashFreesEveryNodeOnce) {
  int64_t before = Tracked::live().load();
  for (int round = 0; round < 20; ++round) {
    ConcurrentHashMap<uint64_t, Tracked> m;
    // 17 keys in one shard: the last insert doubles 16 buckets to 32, so the
    // old array (sharing chain tails with the new one) still waits in the
    // cohort when the map goes.
    for (uint64_t k = 0; k <= 16; ++k) {
      m.insert(k << 8, Tracked(k));
    }
    m.insert_or_assign(uint64_t(3) << 8, Tracked(33));  // a retired node too
    m.erase(uint64_t(4) << 8);
  }
  EXPECT_EQ(Tracked::live().load(), before);
}

TEST(ConcurrentHashMap, AReaderHoldingANodeKeepsItThroughRehashesAndReplacement) {
  int64_t before = Tracked::live().load();
  {
    ConcurrentHashMap<uint64_t, Tracked> m;
    m.insert(0, Tracked(1));
    auto held = m.find(0);
    for (uint64_t k = 1; k < 2000; ++k) {
      m.insert(k << 8, Tracked(k));
      if (k % 100 == 0) {
        m.insert_or_assign(0, Tracked(k));
        reclaimEverything();
      }
    }
    m.erase(0);
    for (int i = 0; i < 5; ++i) {
      reclaimEverything();
    }
    ASSERT_TRUE(held->second.intact());
    EXPECT_EQ(held->second.value, 1u);
  }
  reclaimEverything();
  EXPECT_EQ(Tracked::live().load(), before);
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

TEST(ConcurrentHashMapStress, InsertEraseFindIterateWhileReclaiming) {
  int64_t before = Tracked::live().load();
  std::atomic<uint64_t> damaged{0};
  std::atomic<uint64_t> wrongValue{0};
  std::atomic<uint64_t> operations{0};
  {
    ConcurrentHashMap<uint64_t, Tracked> m;
    constexpr uint64_t kKeys = 4096;  // 16 per shard: shards grow and shrink
    // A value is always key * 1000 + a small version, whatever writer put it.
    auto valid = [](uint64_t key, const Tracked& t) {
      return t.value / 1000 == key && t.value % 1000 < 1000;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937_64 rng(static_cast<uint64_t>(w) + 1);
        while (!stop.load(std::memory_order_relaxed)) {
          uint64_t k = rng() % kKeys;
          switch (rng() % 4) {
            case 0:
              m.insert(k, Tracked(k * 1000 + rng() % 1000));
              break;
            case 1:
              m.insert_or_assign(k, Tracked(k * 1000 + rng() % 1000));
              break;
            case 2:
              m.erase(k);
              break;
            default:
              if (auto it = m.find(k); it != m.cend()) {
                damaged += it->second.intact() ? 0 : 1;
              }
          }
          operations.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937_64 rng(static_cast<uint64_t>(r) + 100);
        while (!stop.load(std::memory_order_relaxed)) {
          auto it = m.find(rng() % kKeys);
          if (it != m.cend()) {
            std::this_thread::yield();  // hold it while writers move on
            damaged += it->second.intact() ? 0 : 1;
            wrongValue += valid(it->first, it->second) ? 0 : 1;
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t n = 0;
        for (auto it = m.cbegin(); it != m.cend(); ++it) {
          damaged += it->second.intact() ? 0 : 1;
          wrongValue += valid(it->first, it->second) ? 0 : 1;
          ++n;
        }
        EXPECT_LE(n, kKeys * 2);
      }
    });
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        reclaimEverything();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& t : threads) {
      t.join();
    }
    // Quiescent now: what iteration sees is what find sees.
    uint64_t n = 0;
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
      ASSERT_NE(m.find(it->first), m.cend());
      ++n;
    }
    EXPECT_EQ(n, m.size());
  }
  EXPECT_GT(operations.load(), 1000u);
  EXPECT_EQ(damaged.load(), 0u);
  EXPECT_EQ(wrongValue.load(), 0u);
  reclaimEverything();
  EXPECT_EQ(Tracked::live().load(), before);  // nothing leaked
}

} // namespace

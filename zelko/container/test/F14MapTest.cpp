#include <zelko/container/F14Map.h>
#include <zelko/container/F14Set.h>

#include <array>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

using zelko::F14FastMap;
using zelko::F14NodeMap;
using zelko::F14ValueMap;
using zelko::F14VectorMap;

TEST(F14Map, GrowthSteps) {
  F14ValueMap<std::uint64_t, std::uint64_t> m;
  EXPECT_FALSE(m.ownsStorageForTesting());
  EXPECT_EQ(m.bucket_count(), 0u);
  struct Step {
    std::size_t afterInserts, chunks, capacity;
  };
  Step steps[] = {{1, 1, 2}, {2, 1, 2}, {3, 1, 6}, {6, 1, 6}, {7, 1, 14}, {14, 1, 14}, {15, 2, 24}};
  std::size_t inserted = 0;
  for (auto s : steps) {
    while (inserted < s.afterInserts) {
      m[inserted * 1000003] = inserted;
      ++inserted;
    }
    EXPECT_EQ(m.chunkCount(), s.chunks) << s.afterInserts;
    EXPECT_EQ(m.bucket_count(), s.capacity) << s.afterInserts;
  }
  for (std::size_t i = 0; i < inserted; ++i) {
    EXPECT_EQ(m.at(i * 1000003), i);
  }
}

TEST(F14Map, EraseKeepsStorageReserveZeroFrees) {
  F14ValueMap<std::uint64_t, std::uint64_t> m;
  for (std::uint64_t i = 0; i < 100; ++i) {
    m[i] = i;
  }
  auto cap = m.bucket_count();
  for (std::uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(m.erase(i), 1u);
  }
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.bucket_count(), cap);
  EXPECT_TRUE(m.ownsStorageForTesting());
  EXPECT_EQ(m.begin(), m.end());
  m.reserve(0);
  EXPECT_FALSE(m.ownsStorageForTesting());
  m.reserve(5);
  EXPECT_EQ(m.chunkCount(), 1u);
  EXPECT_EQ(m.chunkScaleForTesting(), 5u);
  EXPECT_EQ(m.bucket_count(), 5u);
}

TEST(F14Map, OverflowCountsFollowInsertAndErase) {
  F14ValueMap<std::uint64_t, std::uint64_t> m;
  m.reserve(24);
  ASSERT_EQ(m.chunkCount(), 2u);
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 1; keys.size() < 18; ++k) {
    if (m.homeChunkForTesting(k) == 0) {
      keys.push_back(k);
    }
  }
  for (auto k : keys) {
    m[k] = k;
  }
  EXPECT_EQ(m.chunkOccupiedForTesting(0), 14u);
  EXPECT_EQ(m.chunkOccupiedForTesting(1), 4u);
  EXPECT_EQ(m.chunkOutboundOverflowForTesting(0), 4u);
  EXPECT_EQ(m.chunkHostedOverflowForTesting(1), 4u);
  for (auto k : keys) {
    EXPECT_EQ(m.at(k), k);
  }
  // The last four inserted went to chunk 1.
  for (std::size_t i = 14; i < 18; ++i) {
    m.erase(keys[i]);
  }
  EXPECT_EQ(m.chunkOutboundOverflowForTesting(0), 0u);
  EXPECT_EQ(m.chunkHostedOverflowForTesting(1), 0u);
  EXPECT_EQ(m.size(), 14u);

  // A saturated count stays saturated through overflow and erasure.
  decltype(m)::setOutboundOverflowForTesting(m, 0, 254);
  m[keys[14]] = 1;
  EXPECT_EQ(m.chunkOutboundOverflowForTesting(0), 254u);
  m.erase(keys[14]);
  EXPECT_EQ(m.chunkOutboundOverflowForTesting(0), 254u);
  EXPECT_EQ(m.chunkHostedOverflowForTesting(1), 0u);
}

namespace {

// Hashers that make collisions on purpose.
struct ConstantHash {
  std::size_t operator()(std::uint64_t) const { return 42; }
};
struct FewValuesHash {
  std::size_t operator()(std::uint64_t k) const { return (k % 7) << 40; }
};
struct HighBitsOnlyHash {
  using is_avalanching = std::true_type; // a lie: only the top byte varies
  std::size_t operator()(std::uint64_t k) const { return (k & 0xff) << 56; }
};

template <typename Map, typename KeyGen>
void randomOpsAgainstReference(Map& m, KeyGen gen, int ops, unsigned seed) {
  std::unordered_map<std::uint64_t, std::uint64_t> ref;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < ops; ++i) {
    auto k = gen(rng);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto v = rng();
        auto r1 = m.try_emplace(k, v);
        auto r2 = ref.try_emplace(k, v);
        ASSERT_EQ(r1.second, r2.second);
        ASSERT_EQ(r1.first->second, r2.first->second);
        break;
      }
      case 3:
      case 4:
        ASSERT_EQ(m.erase(k), ref.erase(k));
        break;
      case 5: {
        auto it = m.find(k);
        auto rit = ref.find(k);
        ASSERT_EQ(it == m.end(), rit == ref.end());
        if (it != m.end()) {
          ASSERT_EQ(it->second, rit->second);
          if (rng() % 2) {
            m.erase(it);
            ref.erase(rit);
          }
        }
        break;
      }
      case 6:
        if (rng() % 64 == 0) {
          m.reserve(rng() % 2 ? 0 : ref.size() * 2);
        }
        break;
      default:
        m[k] += 1;
        ref[k] += 1;
        break;
    }
    ASSERT_EQ(m.size(), ref.size());
  }
  std::size_t seen = 0;
  for (auto& [k, v] : m) {
    ASSERT_EQ(ref.at(k), v);
    ++seen;
  }
  ASSERT_EQ(seen, ref.size());
}

struct Pattern {
  const char* name;
  std::uint64_t (*gen)(std::mt19937_64&);
  int ops;
};

const Pattern kPatterns[] = {
    {"dense", [](std::mt19937_64& r) { return r() % 5000; }, 60000},
    {"strided 2^20", [](std::mt19937_64& r) { return (r() % 5000) << 20; }, 60000},
    {"strided 2^32", [](std::mt19937_64& r) { return (r() % 5000) << 32; }, 60000},
    {"sparse random", [](std::mt19937_64& r) { return r() % 200000; }, 120000},
    {"pointer-like", [](std::mt19937_64& r) { return std::uint64_t(0x7f0000000000ull + (r() % 4000) * 64); }, 60000},
};

template <typename Map>
void runPatterns() {
  for (auto const& p : kPatterns) {
    SCOPED_TRACE(p.name);
    Map m;
    randomOpsAgainstReference(m, p.gen, p.ops, 7);
  }
}

} // namespace

TEST(F14Map, KeyPatternsValue) {
  runPatterns<F14ValueMap<std::uint64_t, std::uint64_t>>();
}
TEST(F14Map, KeyPatternsNode) {
  runPatterns<F14NodeMap<std::uint64_t, std::uint64_t>>();
}
TEST(F14Map, KeyPatternsVector) {
  runPatterns<F14VectorMap<std::uint64_t, std::uint64_t>>();
}

TEST(F14Map, ManyCollisions) {
  auto smallKeys = [](std::mt19937_64& r) { return r() % 600; };
  {
    F14ValueMap<std::uint64_t, std::uint64_t, ConstantHash> m;
    randomOpsAgainstReference(m, smallKeys, 20000, 1);
  }
  {
    F14VectorMap<std::uint64_t, std::uint64_t, ConstantHash> m;
    randomOpsAgainstReference(m, smallKeys, 20000, 2);
  }
  {
    F14NodeMap<std::uint64_t, std::uint64_t, FewValuesHash> m;
    randomOpsAgainstReference(m, [](std::mt19937_64& r) { return r() % 3000; }, 40000, 3);
  }
  {
    F14ValueMap<std::uint64_t, std::uint64_t, HighBitsOnlyHash> m;
    randomOpsAgainstReference(m, [](std::mt19937_64& r) { return r() % 3000; }, 40000, 4);
  }
}

TEST(F14Map, StringKeysAndVectorErase) {
  F14FastMap<std::string, std::uint32_t> m;
  std::map<std::string, std::uint32_t> ref;
  std::mt19937 rng(5);
  for (int i = 0; i < 30000; ++i) {
    auto k = "key-" + std::to_string(rng() % 4000) + std::string(rng() % 30, 'x');
    if (rng() % 3 == 0) {
      ASSERT_EQ(m.erase(k), ref.erase(k));
    } else {
      m[k] = i;
      ref[k] = i;
    }
  }
  ASSERT_EQ(m.size(), ref.size());
  for (auto const& [k, v] : ref) {
    ASSERT_EQ(m.at(k), v);
  }
  std::size_t n = 0;
  for (auto const& kv : m) {
    ASSERT_EQ(ref.at(kv.first), kv.second);
    ++n;
  }
  EXPECT_EQ(n, ref.size());
}

namespace {
struct TransparentHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct TransparentEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

int throwAfter = -1;
struct Fragile {
  int v;
  explicit Fragile(int x) : v(x) {
    if (throwAfter == 0) {
      throw std::runtime_error("ctor");
    }
    --throwAfter;
  }
  Fragile(Fragile&& o) noexcept : v(o.v) {}
};
} // namespace

TEST(F14Map, HeterogeneousLookup) {
  F14VectorMap<std::string, std::uint32_t, TransparentHash, TransparentEq> m;
  m["alpha"] = 1;
  m["beta"] = 2;
  std::string_view sv = "beta";
  EXPECT_EQ(m.find(sv)->second, 2u);
  EXPECT_TRUE(m.contains(std::string_view("alpha")));
  EXPECT_EQ(m.erase(std::string_view("alpha")), 1u);
  EXPECT_FALSE(m.contains(std::string("alpha")));
}

TEST(F14Map, ThrowingConstructorLeavesTableConsistent) {
  F14ValueMap<std::uint64_t, Fragile> m;
  for (int round = 0; round < 200; ++round) {
    throwAfter = round % 5 == 4 ? 0 : -1;
    if (throwAfter == 0) {
      EXPECT_THROW(m.try_emplace(round, round), std::runtime_error);
      EXPECT_FALSE(m.contains(round));
    } else {
      m.try_emplace(round, round);
    }
  }
  throwAfter = -1;
  EXPECT_EQ(m.size(), 160u);
  for (int round = 0; round < 200; ++round) {
    EXPECT_EQ(m.contains(round), round % 5 != 4);
  }
}

namespace {

// The table's allocations fail once the budget reaches 0 (-1: no limit);
// `live` counts blocks not yet given back.
struct AllocationBook {
  int budget = -1;
  int live = 0;
};
AllocationBook book;

template <typename T>
struct BudgetAllocator {
  using value_type = T;
  BudgetAllocator() = default;
  template <typename U>
  BudgetAllocator(BudgetAllocator<U> const&) noexcept {}
  T* allocate(std::size_t n) {
    if (book.budget == 0) {
      throw std::bad_alloc();
    }
    if (book.budget > 0) {
      --book.budget;
    }
    ++book.live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    --book.live;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(BudgetAllocator const&, BudgetAllocator const&) { return true; }
};

// Counts live objects; the copy constructor throws when copiesBeforeThrow
// reaches 0 (-1: never).
int liveTracked = 0;
int copiesBeforeThrow = -1;
struct Tracked {
  std::uint64_t v;
  explicit Tracked(std::uint64_t x) : v(x) { ++liveTracked; }
  Tracked(Tracked const& o) : v(o.v) {
    if (copiesBeforeThrow == 0) {
      throw std::runtime_error("copy");
    }
    if (copiesBeforeThrow > 0) {
      --copiesBeforeThrow;
    }
    ++liveTracked;
  }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++liveTracked; }
  ~Tracked() { --liveTracked; }
};

template <typename K, typename M>
using BudgetAlloc = BudgetAllocator<std::pair<const K, M>>;
using TrackedValueMap = zelko::F14ValueMap<std::uint64_t, Tracked, std::hash<std::uint64_t>,
                                           std::equal_to<std::uint64_t>, BudgetAlloc<std::uint64_t, Tracked>>;
using TrackedVectorMap = zelko::F14VectorMap<std::uint64_t, Tracked, std::hash<std::uint64_t>,
                                             std::equal_to<std::uint64_t>, BudgetAlloc<std::uint64_t, Tracked>>;

template <typename Map>
void expectHolds(Map const& m, std::uint64_t n) {
  ASSERT_EQ(m.size(), n);
  for (std::uint64_t k = 0; k < n; ++k) {
    auto it = m.find(k * 7919);
    ASSERT_NE(it, m.end()) << k;
    ASSERT_EQ(it->second.v, k);
  }
}

// The next insert of a full table of 256 chunks grows it to 512, which
// needs the chunk storage and then a heap array for the fill counts.
template <typename Map>
void failedRehashKeepsTheTable() {
  book = {};
  liveTracked = 0;
  {
    Map m;
    std::uint64_t n = 0;
    while (!(m.chunkCount() == 256 && m.size() == m.bucket_count())) {
      m.try_emplace(n * 7919, n);
      ++n;
    }
    int const blocks = book.live;
    for (int budget : {0, 1}) {
      SCOPED_TRACE(budget);
      book.budget = budget;
      EXPECT_THROW(m.try_emplace(n * 7919, n), std::bad_alloc);
      book.budget = -1;
      EXPECT_EQ(m.chunkCount(), 256u);
      EXPECT_EQ(book.live, blocks);
      EXPECT_EQ(liveTracked, static_cast<int>(n));
      expectHolds(m, n);
    }
    m.try_emplace(n * 7919, n);
    ++n;
    EXPECT_EQ(m.chunkCount(), 512u);
    expectHolds(m, n);
  }
  EXPECT_EQ(book.live, 0);
  EXPECT_EQ(liveTracked, 0);
}

// A copy whose item copy or allocation throws gives back everything it built.
template <typename Map>
void failedCopyLeavesNothing() {
  book = {};
  liveTracked = 0;
  {
    Map m;
    for (std::uint64_t k = 0; k < 100; ++k) {
      m.try_emplace(k * 7919, k);
    }
    int const blocks = book.live;
    for (int copies : {0, 50, 99}) {
      SCOPED_TRACE(copies);
      copiesBeforeThrow = copies;
      EXPECT_THROW(Map copy(m), std::runtime_error);
      copiesBeforeThrow = -1;
      EXPECT_EQ(liveTracked, 100);
      EXPECT_EQ(book.live, blocks);
    }
    book.budget = 0;
    EXPECT_THROW(Map copy(m), std::bad_alloc);
    book.budget = -1;
    EXPECT_EQ(book.live, blocks);
    Map copy(m);
    expectHolds(copy, 100);
  }
  EXPECT_EQ(book.live, 0);
  EXPECT_EQ(liveTracked, 0);
}

} // namespace

TEST(F14Map, FailedRehashKeepsOldStorageAndItems) {
  failedRehashKeepsTheTable<TrackedValueMap>();
  failedRehashKeepsTheTable<TrackedVectorMap>();
}

TEST(F14Map, CopyThatThrowsLeaksNothing) {
  failedCopyLeavesNothing<TrackedValueMap>();
  failedCopyLeavesNothing<TrackedVectorMap>();
}

TEST(F14Map, FastMapStorageFollowsItemSize) {
  // Items under 24 bytes live in the slots; larger ones (the request-token
  // registry's string-to-id map) in the index-vector layout of 12-slot chunks.
  EXPECT_TRUE((std::is_same_v<F14FastMap<std::uint64_t, std::uint64_t>,
                               F14ValueMap<std::uint64_t, std::uint64_t>>));
  EXPECT_TRUE((std::is_same_v<F14FastMap<std::string, std::uint32_t>,
                               F14VectorMap<std::string, std::uint32_t>>));
  EXPECT_TRUE((std::is_same_v<F14FastMap<std::uint64_t, std::array<char, 16>>,
                               F14VectorMap<std::uint64_t, std::array<char, 16>>>));
  EXPECT_TRUE((std::is_same_v<zelko::F14FastSet<std::uint64_t>, zelko::F14ValueSet<std::uint64_t>>));
  EXPECT_TRUE((std::is_same_v<zelko::F14FastSet<std::string>, zelko::F14VectorSet<std::string>>));
  F14FastMap<std::string, std::uint32_t> registry;
  registry.reserve(1);
  EXPECT_EQ(registry.bucket_count(), 1u);
  for (std::uint32_t i = 0; i < 12; ++i) {
    registry[std::to_string(i)] = i;
  }
  EXPECT_EQ(registry.chunkCount(), 1u);
  EXPECT_EQ(registry.bucket_count(), 12u);
  registry["12"] = 12;
  EXPECT_EQ(registry.chunkCount(), 2u);
  EXPECT_EQ(registry.bucket_count(), 20u);
  EXPECT_EQ(registry.at("7"), 7u);
}

TEST(F14Map, CopyMoveSwap) {
  F14NodeMap<int, std::string> a{{1, "one"}, {2, "two"}};
  auto b = a;
  EXPECT_EQ(b.at(2), "two");
  auto c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.size(), 2u);
  a.swap(c);
  EXPECT_EQ(a.at(1), "one");
  EXPECT_TRUE(c.empty());
}

TEST(F14Set, BasicOperations) {
  zelko::F14FastSet<int> s{1, 2, 3};
  EXPECT_TRUE(s.insert(4).second);
  EXPECT_FALSE(s.insert(4).second);
  EXPECT_EQ(s.erase(2), 1u);
  std::set<int> seen(s.begin(), s.end());
  EXPECT_EQ(seen, (std::set<int>{1, 3, 4}));
  zelko::F14VectorSet<std::string> vs;
  for (int i = 0; i < 1000; ++i) {
    vs.insert(std::to_string(i));
  }
  for (int i = 0; i < 1000; i += 2) {
    vs.erase(std::to_string(i));
  }
  EXPECT_EQ(vs.size(), 500u);
  EXPECT_TRUE(vs.contains(std::string("999")));
  EXPECT_FALSE(vs.contains(std::string("998")));
}

TEST(F14Hash, TextHashSeparatesLengthsAndBits) {
  // Every length from 0 to 64 over one buffer, and every single-bit change
  // of a 24-byte text, give distinct hashes; the top bytes (tags) spread.
  std::string text(64, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  std::set<std::size_t> seen;
  std::set<unsigned> tags;
  zelko::f14::StringHasher h;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto v = h(std::string_view(text.data(), n));
    EXPECT_TRUE(seen.insert(v).second) << n;
    tags.insert(static_cast<unsigned>(v >> 56));
  }
  std::string base = text.substr(0, 24);
  for (std::size_t bit = 0; bit < base.size() * 8; ++bit) {
    auto flipped = base;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_TRUE(seen.insert(h(flipped)).second) << bit;
    tags.insert(static_cast<unsigned>(h(flipped) >> 56));
  }
  EXPECT_GT(tags.size(), 150u);
  EXPECT_EQ(h(std::string("same")), h(std::string_view("same")));
}

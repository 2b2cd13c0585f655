#include <zelko/memory/ReentrantAllocator.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using zelko::reentrant_allocator;
using zelko::reentrant_allocator_options;
using zelko::detail::reentrant_allocator_base;

namespace {

// Whether the page holding `p` is mapped (mincore fails with ENOMEM if not).
bool isMapped(void* p) {
  auto page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(4095);
  unsigned char vec;
  return ::mincore(reinterpret_cast<void*>(page), 4096, &vec) == 0;
}

reentrant_allocator_options defaults() {
  return reentrant_allocator_options{}.block_size_lg(16).large_size_lg(12);
}

} // namespace

TEST(ReentrantAllocator, ZeroSizeSharesOneDummy) {
  reentrant_allocator_base a(defaults());
  void* p = a.allocate(0, 8);
  void* q = a.allocate(0, 64);
  EXPECT_EQ(p, q);
  a.deallocate(p, 0);
  EXPECT_DEATH(a.deallocate(p, 1), "unexpected non-zero size");
}

TEST(ReentrantAllocator, LargePiecesAreOwnMappings) {
  reentrant_allocator_base a(defaults());
  void* small = a.allocate(4095, 1);
  void* large = a.allocate(4096, 1);
  // A block starts on a page boundary with a 16-byte header.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) & 4095, 16u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) & 4095, 0u);
  a.deallocate(small, 4095);
  EXPECT_TRUE(isMapped(small));
  a.deallocate(large, 4096);
  EXPECT_FALSE(isMapped(large));
}

TEST(ReentrantAllocator, AlignmentWithinFreshBlock) {
  reentrant_allocator_base a(defaults());
  auto* p = static_cast<char*>(a.allocate(8, 64));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & 4095, 64u);
  auto* q = static_cast<char*>(a.allocate(1, 1));
  EXPECT_EQ(q, p + 8);
}

TEST(ReentrantAllocator, FullBlockStartsNewOneAndKeepsOld) {
  reentrant_allocator_base a(defaults());
  std::vector<char*> pieces;
  for (int i = 0; i < 17; ++i) {
    pieces.push_back(static_cast<char*>(a.allocate(4000, 8)));
  }
  // 16 pieces of 4000 bytes fit behind the header of a 64 KiB block.
  char* base = pieces[0] - 16;
  EXPECT_EQ(pieces[15], base + 16 + 15 * 4000);
  EXPECT_TRUE(pieces[16] < base || pieces[16] >= base + 65536);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[16]) & 4095, 16u);
  EXPECT_TRUE(isMapped(pieces[0]));
  pieces[0][0] = 1;
}

TEST(ReentrantAllocator, CopiesShareArenaUntilLast) {
  char* p;
  {
    reentrant_allocator<int> a(defaults());
    int* x = a.allocate(4);
    p = reinterpret_cast<char*>(x);
    {
      reentrant_allocator<long> b(a);
      EXPECT_TRUE(a == b);
      long* y = b.allocate(2);
      y[1] = 5;
    }
    x[3] = 7; // still usable after the copy went
    EXPECT_TRUE(isMapped(p));
  }
  EXPECT_FALSE(isMapped(p));
}

TEST(ReentrantAllocator, ConcurrentAllocationsNeverOverlap) {
  reentrant_allocator_base a(reentrant_allocator_options{}.block_size_lg(12).large_size_lg(11));
  constexpr int kThreads = 8;
  constexpr int kEach = 4000;
  std::vector<std::vector<std::pair<std::uintptr_t, std::size_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::size_t n = 1 + (i * 7 + t) % 200;
        auto* p = static_cast<unsigned char*>(a.allocate(n, 8));
        for (std::size_t k = 0; k < n; ++k) {
          p[k] = static_cast<unsigned char>(t);
        }
        got[t].emplace_back(reinterpret_cast<std::uintptr_t>(p), n);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::vector<std::pair<std::uintptr_t, std::size_t>> all;
  for (int t = 0; t < kThreads; ++t) {
    for (auto [p, n] : got[t]) {
      EXPECT_EQ(*reinterpret_cast<unsigned char*>(p), t);
      all.emplace_back(p, n);
    }
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first);
  }
}

#include <zelko/memory/JemallocHugePageAllocator.h>

#include <cstring>

#include <gtest/gtest.h>

#include <zelko/memory/Malloc.h>

namespace {

using zelko::JemallocHugePageAllocator;

// Without jemalloc (the case on this machine) every call falls back to the
// ordinary allocator and nothing claims to be in the arena.
TEST(JemallocHugePageAllocator, FallsBackWithoutJemalloc) {
  if (zelko::usingJEMalloc()) {
    GTEST_SKIP() << "process runs on jemalloc";
  }
  EXPECT_FALSE(JemallocHugePageAllocator::hugePagesAllocSupported());
  EXPECT_FALSE(JemallocHugePageAllocator::default_init());
  EXPECT_FALSE(JemallocHugePageAllocator::initialized());
  EXPECT_EQ(JemallocHugePageAllocator::freeSpace(), 0u);
  void* p = JemallocHugePageAllocator::allocate(1 << 20);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 1 << 20);
  EXPECT_FALSE(JemallocHugePageAllocator::addressInArena(p));
  p = JemallocHugePageAllocator::reallocate(p, 2 << 20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[(1 << 20) - 1], 0x5A);
  JemallocHugePageAllocator::deallocate(p);
  EXPECT_EQ(zelko::arenaIndex(), 0u);
}

} // namespace

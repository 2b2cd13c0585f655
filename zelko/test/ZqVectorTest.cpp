#include <zelko/ZqVector.h>

#include <sys/uio.h>

#include <gtest/gtest.h>

#include <zelko/memory/Malloc.h>

namespace {

TEST(ZqVector, GrowthFollowsFixedRule) {
  ASSERT_FALSE(zelko::usingJEMalloc());
  zelko::zqvector<iovec> v;
  std::vector<std::size_t> caps;
  for (int i = 0; i < 5; ++i) {
    v.push_back(iovec{nullptr, static_cast<std::size_t>(i)});
    caps.push_back(v.capacity());
  }
  EXPECT_EQ(caps, (std::vector<std::size_t>{4, 4, 4, 4, 8}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v[i].iov_len, static_cast<std::size_t>(i));
  }
  using V = zelko::zqvector<iovec>;
  EXPECT_EQ(V::computeGrowth(0), 4u);
  EXPECT_EQ(V::computeGrowth(255), 510u);
  EXPECT_EQ(V::computeGrowth(256), 384u);
  EXPECT_EQ(V::computeGrowth(8192), 12288u);
  EXPECT_EQ(V::computeGrowth(8193), 16386u);
}

TEST(ZqVector, ReserveKeepsElementsAndNeverShrinks) {
  zelko::zqvector<iovec> v;
  for (int i = 0; i < 300; ++i) {
    v.push_back(iovec{reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)), 1});
  }
  auto const cap = v.capacity();
  v.reserve(10);
  EXPECT_EQ(v.capacity(), cap);
  EXPECT_FALSE(v.reserve_in_place(10000)); // no jemalloc in this process
  v.reserve(5000);
  EXPECT_GE(v.capacity(), 5000u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(v[i].iov_base), static_cast<std::uintptr_t>(i));
  }
}

} // namespace

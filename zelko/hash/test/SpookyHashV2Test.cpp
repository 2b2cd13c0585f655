#include <zelko/hash/SpookyHashV2.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

using zelko::hash::SpookyHashV2;

namespace {

std::vector<unsigned char> message(size_t n) {
  std::vector<unsigned char> buf(n);
  for (size_t i = 0; i < n; ++i) {
    buf[i] = static_cast<unsigned char>(i + 128);
  }
  return buf;
}

// The published V2 test vectors: the low 32 bits of Hash128 with both seeds
// 0 over bytes i + 128, for lengths 0 to 19.
TEST(SpookyHashV2, PublishedVectors) {
  const uint32_t expected[] = {
      0x6bf50919, 0x70de1d26, 0xa2b37298, 0x35bc5fbf, 0x8223b279, 0x5bcb315e, 0x53fe88a1,
      0xf9f1a233, 0xee193982, 0x54f86f29, 0xc8772d36, 0x9ed60886, 0x5f23d1da, 0x1ed9f474,
      0xf2ef0c89, 0x83ec01f9, 0xf274736c, 0x7e9ac0df, 0xc7aed250, 0xb1015811,
  };
  auto buf = message(sizeof(expected) / sizeof(expected[0]));
  for (size_t len = 0; len < buf.size(); ++len) {
    uint64_t h1 = 0, h2 = 0;
    SpookyHashV2::Hash128(buf.data(), len, &h1, &h2);
    EXPECT_EQ(static_cast<uint32_t>(h1), expected[len]) << "length " << len;
  }
}

TEST(SpookyHashV2, ShortAndLongPathsMeetAtTheBufferSize) {
  auto buf = message(400);
  uint64_t a1 = 3, a2 = 4, b1 = 3, b2 = 4;
  SpookyHashV2::Hash128(buf.data(), 191, &a1, &a2);
  SpookyHashV2::Short(buf.data(), 191, &b1, &b2);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
  uint64_t c1 = 3, c2 = 4, d1 = 3, d2 = 4;
  SpookyHashV2::Hash128(buf.data(), 192, &c1, &c2);
  SpookyHashV2::Short(buf.data(), 192, &d1, &d2);
  EXPECT_NE(c1, d1);
}

TEST(SpookyHashV2, IncrementalMatchesOneShotForAnySplit) {
  auto buf = message(500);
  struct Case {
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {{500}}, {{191, 1, 308}}, {{0, 96, 96, 308}}, {{1, 190, 1, 1, 307}}, {{300, 200}},
      {{10}}, {{}}, {{192}},
  };
  for (const auto& c : cases) {
    size_t total = 0;
    SpookyHashV2 h;
    h.Init(7, 9);
    for (size_t n : c.pieces) {
      h.Update(buf.data() + total, n);
      total += n;
    }
    uint64_t r1, r2;
    h.Final(&r1, &r2);
    uint64_t e1 = 7, e2 = 9;
    SpookyHashV2::Hash128(buf.data(), total, &e1, &e2);
    EXPECT_EQ(r1, e1) << total;
    EXPECT_EQ(r2, e2) << total;
  }
  // Byte by byte, with Final in between: Final leaves the state alone.
  SpookyHashV2 h;
  h.Init(0, 0);
  for (size_t i = 0; i < buf.size(); ++i) {
    h.Update(buf.data() + i, 1);
    uint64_t f1, f2, g1, g2;
    h.Final(&f1, &f2);
    h.Final(&g1, &g2);
    ASSERT_EQ(f1, g1);
    uint64_t e1 = 0, e2 = 0;
    SpookyHashV2::Hash128(buf.data(), i + 1, &e1, &e2);
    ASSERT_EQ(f1, e1) << i + 1;
    ASSERT_EQ(f2, e2) << i + 1;
  }
}

TEST(SpookyHashV2, SeedsAndUnalignedInput) {
  auto buf = message(300);
  uint64_t a1 = 0, a2 = 0, b1 = 1, b2 = 0;
  SpookyHashV2::Hash128(buf.data(), 250, &a1, &a2);
  SpookyHashV2::Hash128(buf.data(), 250, &b1, &b2);
  EXPECT_NE(a1, b1);
  std::vector<unsigned char> shifted(301);
  std::copy(buf.begin(), buf.end(), shifted.begin() + 1);
  uint64_t c1 = 0, c2 = 0;
  SpookyHashV2::Hash128(shifted.data() + 1, 250, &c1, &c2);
  EXPECT_EQ(a1, c1);
  EXPECT_EQ(a2, c2);
}

} // namespace

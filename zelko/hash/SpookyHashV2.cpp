#include <zelko/hash/SpookyHashV2.h>

#include <cstring>

namespace zelko::hash {

namespace {

using u64 = uint64_t;

inline u64 rot(u64 x, int k) {
  return (x << k) | (x >> (64 - k));
}

// Input words are read through memcpy: the message needs no alignment.
inline u64 word(const unsigned char* p, size_t i) {
  u64 v;
  std::memcpy(&v, p + 8 * i, 8);
  return v;
}
inline u64 half(const unsigned char* p, size_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

struct State {
  u64 h[12];

  void mix(const unsigned char* d) {
    u64* s = h;
    s[0] += word(d, 0);   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot(s[0], 11);   s[11] += s[1];
    s[1] += word(d, 1);   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot(s[1], 32);   s[0] += s[2];
    s[2] += word(d, 2);   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot(s[2], 43);   s[1] += s[3];
    s[3] += word(d, 3);   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot(s[3], 31);   s[2] += s[4];
    s[4] += word(d, 4);   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot(s[4], 17);   s[3] += s[5];
    s[5] += word(d, 5);   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot(s[5], 28);   s[4] += s[6];
    s[6] += word(d, 6);   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot(s[6], 39);   s[5] += s[7];
    s[7] += word(d, 7);   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot(s[7], 57);   s[6] += s[8];
    s[8] += word(d, 8);   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot(s[8], 55);   s[7] += s[9];
    s[9] += word(d, 9);   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot(s[9], 54);   s[8] += s[10];
    s[10] += word(d, 10); s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot(s[10], 22); s[9] += s[11];
    s[11] += word(d, 11); s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot(s[11], 46); s[10] += s[0];
  }

  void endPartial() {
    u64* s = h;
    s[11] += s[1];  s[2] ^= s[11];  s[1] = rot(s[1], 44);
    s[0] += s[2];   s[3] ^= s[0];   s[2] = rot(s[2], 15);
    s[1] += s[3];   s[4] ^= s[1];   s[3] = rot(s[3], 34);
    s[2] += s[4];   s[5] ^= s[2];   s[4] = rot(s[4], 21);
    s[3] += s[5];   s[6] ^= s[3];   s[5] = rot(s[5], 38);
    s[4] += s[6];   s[7] ^= s[4];   s[6] = rot(s[6], 33);
    s[5] += s[7];   s[8] ^= s[5];   s[7] = rot(s[7], 10);
    s[6] += s[8];   s[9] ^= s[6];   s[8] = rot(s[8], 13);
    s[7] += s[9];   s[10] ^= s[7];  s[9] = rot(s[9], 38);
    s[8] += s[10];  s[11] ^= s[8];  s[10] = rot(s[10], 53);
    s[9] += s[11];  s[0] ^= s[9];   s[11] = rot(s[11], 42);
    s[10] += s[0];  s[1] ^= s[10];  s[0] = rot(s[0], 54);
  }

  void end(const unsigned char* d) {
    for (size_t i = 0; i < 12; ++i) {
      h[i] += word(d, i);
    }
    endPartial();
    endPartial();
    endPartial();
  }

  void seed(u64 s1, u64 s2) {
    h[0] = h[3] = h[6] = h[9] = s1;
    h[1] = h[4] = h[7] = h[10] = s2;
    h[2] = h[5] = h[8] = h[11] = SpookyHashV2::kConst;
  }
};

inline void shortMix(u64& h0, u64& h1, u64& h2, u64& h3) {
  h2 = rot(h2, 50); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 52); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 30); h0 += h1; h2 ^= h0;
  h1 = rot(h1, 41); h1 += h2; h3 ^= h1;
  h2 = rot(h2, 54); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 48); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 38); h0 += h1; h2 ^= h0;
  h1 = rot(h1, 37); h1 += h2; h3 ^= h1;
  h2 = rot(h2, 62); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 34); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 5);  h0 += h1; h2 ^= h0;
  h1 = rot(h1, 36); h1 += h2; h3 ^= h1;
}

inline void shortEnd(u64& h0, u64& h1, u64& h2, u64& h3) {
  h3 ^= h2; h2 = rot(h2, 15); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 52); h0 += h3;
  h1 ^= h0; h0 = rot(h0, 26); h1 += h0;
  h2 ^= h1; h1 = rot(h1, 51); h2 += h1;
  h3 ^= h2; h2 = rot(h2, 28); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 9);  h0 += h3;
  h1 ^= h0; h0 = rot(h0, 47); h1 += h0;
  h2 ^= h1; h1 = rot(h1, 54); h2 += h1;
  h3 ^= h2; h2 = rot(h2, 32); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 25); h0 += h3;
  h1 ^= h0; h0 = rot(h0, 63); h1 += h0;
}

} // namespace

void SpookyHashV2::Short(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) noexcept {
  const auto* p = static_cast<const unsigned char*>(message);
  size_t remainder = length % 32;
  u64 a = *hash1, b = *hash2, c = kConst, d = kConst;
  if (length > 15) {
    const unsigned char* end = p + (length / 32) * 32;
    for (; p < end; p += 32) {
      c += word(p, 0);
      d += word(p, 1);
      shortMix(a, b, c, d);
      a += word(p, 2);
      b += word(p, 3);
    }
    if (remainder >= 16) {
      c += word(p, 0);
      d += word(p, 1);
      shortMix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }
  d += u64(length) << 56;
  switch (remainder) {
    case 15: d += u64(p[14]) << 48; [[fallthrough]];
    case 14: d += u64(p[13]) << 40; [[fallthrough]];
    case 13: d += u64(p[12]) << 32; [[fallthrough]];
    case 12: d += half(p, 2); c += word(p, 0); break;
    case 11: d += u64(p[10]) << 16; [[fallthrough]];
    case 10: d += u64(p[9]) << 8; [[fallthrough]];
    case 9: d += u64(p[8]); [[fallthrough]];
    case 8: c += word(p, 0); break;
    case 7: c += u64(p[6]) << 48; [[fallthrough]];
    case 6: c += u64(p[5]) << 40; [[fallthrough]];
    case 5: c += u64(p[4]) << 32; [[fallthrough]];
    case 4: c += half(p, 0); break;
    case 3: c += u64(p[2]) << 16; [[fallthrough]];
    case 2: c += u64(p[1]) << 8; [[fallthrough]];
    case 1: c += u64(p[0]); break;
    case 0: c += kConst; d += kConst; break;
  }
  shortEnd(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

void SpookyHashV2::Hash128(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) noexcept {
  if (length < kBufSize) {
    Short(message, length, hash1, hash2);
    return;
  }
  State s;
  s.seed(*hash1, *hash2);
  const auto* p = static_cast<const unsigned char*>(message);
  const unsigned char* end = p + (length / kBlockSize) * kBlockSize;
  for (; p < end; p += kBlockSize) {
    s.mix(p);
  }
  size_t remainder = length - static_cast<size_t>(end - static_cast<const unsigned char*>(message));
  unsigned char buf[kBlockSize];
  std::memcpy(buf, end, remainder);
  std::memset(buf + remainder, 0, kBlockSize - remainder);
  buf[kBlockSize - 1] = static_cast<unsigned char>(remainder);
  s.end(buf);
  *hash1 = s.h[0];
  *hash2 = s.h[1];
}

void SpookyHashV2::Init(uint64_t seed1, uint64_t seed2) noexcept {
  length_ = 0;
  remainder_ = 0;
  std::memset(state_, 0, sizeof(state_));
  state_[0] = seed1;
  state_[1] = seed2;
}

void SpookyHashV2::Update(const void* message, size_t length) noexcept {
  auto* buf = reinterpret_cast<unsigned char*>(data_);
  size_t newLength = length + remainder_;
  if (newLength < kBufSize) {
    std::memcpy(buf + remainder_, message, length);
    length_ += length;
    remainder_ = static_cast<uint8_t>(newLength);
    return;
  }
  State s;
  if (length_ < kBufSize) {
    s.seed(state_[0], state_[1]);
  } else {
    std::memcpy(s.h, state_, sizeof(s.h));
  }
  length_ += length;
  const auto* p = static_cast<const unsigned char*>(message);
  if (remainder_ != 0) {
    size_t prefix = kBufSize - remainder_;
    std::memcpy(buf + remainder_, p, prefix);
    s.mix(buf);
    s.mix(buf + kBlockSize);
    p += prefix;
    length -= prefix;
  }
  const unsigned char* end = p + (length / kBlockSize) * kBlockSize;
  size_t remainder = length - static_cast<size_t>(end - p);
  for (; p < end; p += kBlockSize) {
    s.mix(p);
  }
  remainder_ = static_cast<uint8_t>(remainder);
  std::memcpy(buf, end, remainder);
  std::memcpy(state_, s.h, sizeof(s.h));
}

void SpookyHashV2::Final(uint64_t* hash1, uint64_t* hash2) const noexcept {
  if (length_ < kBufSize) {
    *hash1 = state_[0];
    *hash2 = state_[1];
    Short(data_, length_, hash1, hash2);
    return;
  }
  unsigned char buf[kBufSize];
  std::memcpy(buf, data_, sizeof(buf));
  const unsigned char* d = buf;
  size_t remainder = remainder_;
  State s;
  std::memcpy(s.h, state_, sizeof(s.h));
  if (remainder >= kBlockSize) {
    s.mix(d);
    d += kBlockSize;
    remainder -= kBlockSize;
  }
  unsigned char* last = buf + (d - buf);
  std::memset(last + remainder, 0, kBlockSize - remainder);
  last[kBlockSize - 1] = static_cast<unsigned char>(remainder);
  s.end(last);
  *hash1 = s.h[0];
  *hash2 = s.h[1];
}

} // namespace zelko::hash

#include <zelko/hash/SpookyHashV2.h>

#include <cstring>

namespace zelko::hash {

namespace {

constexpr std::uint64_t kConst = 0xdeadbeefdeadbeefULL;

inline std::uint64_t rot64(std::uint64_t x, int k) noexcept {
  return (x << k) | (x >> (64 - k));
}

// Loads through memcpy: callers' buffers carry no alignment promise.
inline std::uint64_t load64(std::uint8_t const* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load32(std::uint8_t const* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}


inline void mix(std::uint8_t const* p, std::uint64_t* s) noexcept {
  std::uint64_t d[12];
  std::memcpy(d, p, sizeof d);
  s[0] += d[0];   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot64(s[0], 11);   s[11] += s[1];
  s[1] += d[1];   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot64(s[1], 32);   s[0] += s[2];
  s[2] += d[2];   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot64(s[2], 43);   s[1] += s[3];
  s[3] += d[3];   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot64(s[3], 31);   s[2] += s[4];
  s[4] += d[4];   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot64(s[4], 17);   s[3] += s[5];
  s[5] += d[5];   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot64(s[5], 28);   s[4] += s[6];
  s[6] += d[6];   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot64(s[6], 39);   s[5] += s[7];
  s[7] += d[7];   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot64(s[7], 57);   s[6] += s[8];
  s[8] += d[8];   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot64(s[8], 55);   s[7] += s[9];
  s[9] += d[9];   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot64(s[9], 54);   s[8] += s[10];
  s[10] += d[10]; s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot64(s[10], 22); s[9] += s[11];
  s[11] += d[11]; s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot64(s[11], 46); s[10] += s[0];
}

inline void endPartial(std::uint64_t* h) noexcept {
  h[11] += h[1];  h[2] ^= h[11];  h[1] = rot64(h[1], 44);
  h[0] += h[2];   h[3] ^= h[0];   h[2] = rot64(h[2], 15);
  h[1] += h[3];   h[4] ^= h[1];   h[3] = rot64(h[3], 34);
  h[2] += h[4];   h[5] ^= h[2];   h[4] = rot64(h[4], 21);
  h[3] += h[5];   h[6] ^= h[3];   h[5] = rot64(h[5], 38);
  h[4] += h[6];   h[7] ^= h[4];   h[6] = rot64(h[6], 33);
  h[5] += h[7];   h[8] ^= h[5];   h[7] = rot64(h[7], 10);
  h[6] += h[8];   h[9] ^= h[6];   h[8] = rot64(h[8], 13);
  h[7] += h[9];   h[10] ^= h[7];  h[9] = rot64(h[9], 38);
  h[8] += h[10];  h[11] ^= h[8];  h[10] = rot64(h[10], 53);
  h[9] += h[11];  h[0] ^= h[9];   h[11] = rot64(h[11], 42);
  h[10] += h[0];  h[1] ^= h[10];  h[0] = rot64(h[0], 54);
}

inline void end(std::uint8_t const* p, std::uint64_t* h) noexcept {
  std::uint64_t d[12];
  std::memcpy(d, p, sizeof d);
  for (int i = 0; i < 12; ++i) {
    h[i] += d[i];
  }
  endPartial(h);
  endPartial(h);
  endPartial(h);
}

inline void shortMix(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3) noexcept {
  h2 = rot64(h2, 50); h2 += h3; h0 ^= h2;
  h3 = rot64(h3, 52); h3 += h0; h1 ^= h3;
  h0 = rot64(h0, 30); h0 += h1; h2 ^= h0;
  h1 = rot64(h1, 41); h1 += h2; h3 ^= h1;
  h2 = rot64(h2, 54); h2 += h3; h0 ^= h2;
  h3 = rot64(h3, 48); h3 += h0; h1 ^= h3;
  h0 = rot64(h0, 38); h0 += h1; h2 ^= h0;
  h1 = rot64(h1, 37); h1 += h2; h3 ^= h1;
  h2 = rot64(h2, 62); h2 += h3; h0 ^= h2;
  h3 = rot64(h3, 34); h3 += h0; h1 ^= h3;
  h0 = rot64(h0, 5);  h0 += h1; h2 ^= h0;
  h1 = rot64(h1, 36); h1 += h2; h3 ^= h1;
}

inline void shortEnd(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3) noexcept {
  h3 ^= h2; h2 = rot64(h2, 15); h3 += h2;
  h0 ^= h3; h3 = rot64(h3, 52); h0 += h3;
  h1 ^= h0; h0 = rot64(h0, 26); h1 += h0;
  h2 ^= h1; h1 = rot64(h1, 51); h2 += h1;
  h3 ^= h2; h2 = rot64(h2, 28); h3 += h2;
  h0 ^= h3; h3 = rot64(h3, 9);  h0 += h3;
  h1 ^= h0; h0 = rot64(h0, 47); h1 += h0;
  h2 ^= h1; h1 = rot64(h1, 54); h2 += h1;
  h3 ^= h2; h2 = rot64(h2, 32); h3 += h2;
  h0 ^= h3; h3 = rot64(h3, 25); h0 += h3;
  h1 ^= h0; h0 = rot64(h0, 63); h1 += h0;
}

// The short-message path (under kBufSize bytes).
void shortHash(std::uint8_t const* p, std::size_t length, std::uint64_t* hash1,
               std::uint64_t* hash2) noexcept {
  std::size_t remainder = length % 32;
  std::uint64_t a = *hash1;
  std::uint64_t b = *hash2;
  std::uint64_t c = kConst;
  std::uint64_t d = kConst;
  if (length > 15) {
    std::uint8_t const* stop = p + (length / 32) * 32;
    for (; p < stop; p += 32) {
      c += load64(p);
      d += load64(p + 8);
      shortMix(a, b, c, d);
      a += load64(p + 16);
      b += load64(p + 24);
    }
    if (remainder >= 16) {
      c += load64(p);
      d += load64(p + 8);
      shortMix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }
  d += std::uint64_t(length) << 56;
  switch (remainder) {
    case 15: d += std::uint64_t(p[14]) << 48; [[fallthrough]];
    case 14: d += std::uint64_t(p[13]) << 40; [[fallthrough]];
    case 13: d += std::uint64_t(p[12]) << 32; [[fallthrough]];
    case 12: d += load32(p + 8); c += load64(p); break;
    case 11: d += std::uint64_t(p[10]) << 16; [[fallthrough]];
    case 10: d += std::uint64_t(p[9]) << 8; [[fallthrough]];
    case 9: d += std::uint64_t(p[8]); [[fallthrough]];
    case 8: c += load64(p); break;
    case 7: c += std::uint64_t(p[6]) << 48; [[fallthrough]];
    case 6: c += std::uint64_t(p[5]) << 40; [[fallthrough]];
    case 5: c += std::uint64_t(p[4]) << 32; [[fallthrough]];
    case 4: c += load32(p); break;
    case 3: c += std::uint64_t(p[2]) << 16; [[fallthrough]];
    case 2: c += std::uint64_t(p[1]) << 8; [[fallthrough]];
    case 1: c += std::uint64_t(p[0]); break;
    case 0: c += kConst; d += kConst; break;
  }
  shortEnd(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

} // namespace

void SpookyHashV2::Hash128(void const* message, std::size_t length, std::uint64_t* hash1,
                           std::uint64_t* hash2) noexcept {
  SpookyHashV2 h;
  h.Init(*hash1, *hash2);
  h.Update(message, length);
  h.Final(hash1, hash2);
}

void SpookyHashV2::Init(std::uint64_t seed1, std::uint64_t seed2) noexcept {
  length_ = 0;
  remainder_ = 0;
  state_[0] = seed1;
  state_[1] = seed2;
}

void SpookyHashV2::Update(void const* message, std::size_t length) noexcept {
  auto const* p = static_cast<std::uint8_t const*>(message);
  std::size_t const newLength = length + remainder_;
  if (newLength < kBufSize) {
    if (length > 0) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(data_) + remainder_, p, length);
    }
    length_ += length;
    remainder_ = static_cast<std::uint8_t>(newLength);
    return;
  }
  std::uint64_t h[12];
  if (length_ < kBufSize) {
    h[0] = h[3] = h[6] = h[9] = state_[0];
    h[1] = h[4] = h[7] = h[10] = state_[1];
    h[2] = h[5] = h[8] = h[11] = kConst;
  } else {
    std::memcpy(h, state_, sizeof h);
  }
  length_ += length;
  if (remainder_ != 0) {
    std::size_t const prefix = kBufSize - remainder_;
    std::memcpy(reinterpret_cast<std::uint8_t*>(data_) + remainder_, p, prefix);
    mix(reinterpret_cast<std::uint8_t const*>(data_), h);
    mix(reinterpret_cast<std::uint8_t const*>(data_) + kBlockSize, h);
    p += prefix;
    length -= prefix;
  }
  std::uint8_t const* stop = p + (length / kBlockSize) * kBlockSize;
  std::size_t const remainder = length - std::size_t(stop - p);
  for (; p < stop; p += kBlockSize) {
    mix(p, h);
  }
  remainder_ = static_cast<std::uint8_t>(remainder);
  if (remainder > 0) {
    std::memcpy(data_, stop, remainder);
  }
  std::memcpy(state_, h, sizeof h);
}

void SpookyHashV2::Final(std::uint64_t* hash1, std::uint64_t* hash2) const noexcept {
  if (length_ < kBufSize) {
    *hash1 = state_[0];
    *hash2 = state_[1];
    shortHash(reinterpret_cast<std::uint8_t const*>(data_), length_, hash1, hash2);
    return;
  }
  std::uint8_t buf[kBufSize];
  std::memcpy(buf, data_, kBufSize);
  std::uint8_t* d = buf;
  std::size_t remainder = remainder_;
  std::uint64_t h[12];
  std::memcpy(h, state_, sizeof h);
  if (remainder >= kBlockSize) {
    mix(d, h);
    d += kBlockSize;
    remainder -= kBlockSize;
  }
  std::memset(d + remainder, 0, kBlockSize - remainder);
  d[kBlockSize - 1] = static_cast<std::uint8_t>(remainder);
  end(d, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

} // namespace zelko::hash

// Byte-array helpers shared by the IPv4 and IPv6 address types: masks,
// longest common prefix, hex text and the 128-to-64-bit hash mix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace zelko::detail {

// Mixes two 64-bit words into one (the first argument is the upper half).
constexpr uint64_t hash128to64(uint64_t upper, uint64_t lower) noexcept {
  constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;
  uint64_t a = (lower ^ upper) * kMul;
  a ^= (a >> 47);
  uint64_t b = (upper ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

// Thomas Wang's 64-bit integer mix.
constexpr uint64_t twangMix64(uint64_t key) noexcept {
  key = (~key) + (key << 21);
  key = key ^ (key >> 24);
  key = key * 265;
  key = key ^ (key >> 14);
  key = key * 21;
  key = key ^ (key >> 28);
  key = key + (key << 31);
  return key;
}

[[noreturn]] void throwInvalidMaskLength(size_t len, size_t bits);

// The labels of a dotted name, empty ones kept ("a..b" gives a, "", b).
std::vector<std::string_view> splitLabels(std::string_view text);

struct Bytes {
  template <size_t N>
  static std::array<uint8_t, N> mask(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& m) {
    std::array<uint8_t, N> r{};
    for (size_t i = 0; i < N; ++i) {
      r[i] = a[i] & m[i];
    }
    return r;
  }

  template <size_t N>
  static std::array<uint8_t, N> fetchMask(size_t numBits) {
    std::array<uint8_t, N> r{};
    for (size_t i = 0; i < N && numBits > 0; ++i) {
      size_t take = numBits >= 8 ? 8 : numBits;
      r[i] = static_cast<uint8_t>(0xFF00 >> take);
      numBits -= take;
    }
    return r;
  }

  template <size_t N>
  static std::pair<std::array<uint8_t, N>, uint8_t> longestCommonPrefix(const std::array<uint8_t, N>& one,
                                                                          uint8_t oneMask,
                                                                          const std::array<uint8_t, N>& two,
                                                                          uint8_t twoMask) {
    static constexpr uint8_t kMasks[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    constexpr size_t kBits = N * 8;
    if (oneMask > kBits || twoMask > kBits) {
      throwInvalidMaskLength(oneMask > twoMask ? oneMask : twoMask, kBits);
    }
    std::array<uint8_t, N> ba{};
    size_t mask = oneMask < twoMask ? oneMask : twoMask;
    if (mask == 0) {
      return {ba, 0};
    }
    size_t byteIndex = 0;
    while (byteIndex * 8 < mask && one[byteIndex] == two[byteIndex]) {
      ba[byteIndex] = one[byteIndex];
      ++byteIndex;
    }
    size_t bitIndex = byteIndex * 8 < mask ? byteIndex * 8 : mask;
    while (bitIndex < mask) {
      uint8_t m = kMasks[bitIndex % 8];
      size_t bi = bitIndex / 8;
      if ((one[bi] & m) != (two[bi] & m)) {
        break;
      }
      ba[bi] = one[bi] & m;
      ++bitIndex;
    }
    return {ba, static_cast<uint8_t>(bitIndex)};
  }

  // Two lowercase hex digits per byte.
  static std::string toHex(const uint8_t* ptr, size_t len);
};

} // namespace zelko::detail

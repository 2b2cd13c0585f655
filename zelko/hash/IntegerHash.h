// Cheap well-mixed hashes of integers, for spreading thread ids and seeds.
//   unsigned stripe = zelko::hash::mix64to32(threadId) % n;
#pragma once

#include <cstdint>

namespace zelko::hash {

// A 64-to-32-bit integer hash: every input bit affects the low 32 bits.
constexpr std::uint32_t mix64to32(std::uint64_t key) noexcept {
  key = (~key) + (key << 18);
  key = key ^ (key >> 31);
  key = key * 21;
  key = key ^ (key >> 11);
  key = key + (key << 6);
  key = key ^ (key >> 22);
  return static_cast<std::uint32_t>(key);
}

// Thomas Wang's 64-bit integer mix: a bijection, so it identifies the key.
constexpr std::uint64_t twang_mix64(std::uint64_t k) noexcept {
  k = (~k) + (k << 21);
  k = k ^ (k >> 24);
  k = k * 265;
  k = k ^ (k >> 14);
  k = k * 21;
  k = k ^ (k >> 28);
  k = k + (k << 31);
  return k;
}

} // namespace zelko::hash

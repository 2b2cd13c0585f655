// Fast unsigned-to-decimal writing into a caller's fixed buffer.
//
// Allocation-free and signal-safe; used by the assertion report and the
// number-to-text conversions:
//   char buf[20]; auto n = zelko::to_ascii_decimal(buf, v); write(2, buf, n);
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko {

namespace detail {

// "00" "01" ... "99": two digits per lookup.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

inline constexpr std::uint64_t kPowersOfTen[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

} // namespace detail

// Number of decimal digits of v (1 for 0).
constexpr std::size_t to_ascii_size_decimal(std::uint64_t v) noexcept {
  if (v == 0) {
    return 1;
  }
  // log10(2) ~= 78/256: a first guess that is exact or one short.
  std::size_t d = (static_cast<std::size_t>(64 - __builtin_clzll(v)) * 78) / 256;
  return d + (v >= detail::kPowersOfTen[d] ? 1 : 0);
}

// Writes v in decimal at the start of `out` (no sign, no terminator) and
// returns the number of characters written (1 to 20).
inline std::size_t to_ascii_decimal(char* out, std::uint64_t v) noexcept {
  if (v == 0) {
    out[0] = '0';
    return 1;
  }
  std::size_t const size = to_ascii_size_decimal(v);
  char* p = out + size;
  while (v >= 10000) {
    std::uint64_t const q = v / 10000;
    std::uint32_t const r = static_cast<std::uint32_t>(v - q * 10000);
    v = q;
    std::uint32_t const hi = r / 100;
    std::uint32_t const lo = r % 100;
    p -= 4;
    p[0] = detail::kDigitPairs[2 * hi];
    p[1] = detail::kDigitPairs[2 * hi + 1];
    p[2] = detail::kDigitPairs[2 * lo];
    p[3] = detail::kDigitPairs[2 * lo + 1];
  }
  while (v >= 100) {
    std::uint32_t const r = static_cast<std::uint32_t>(v % 100);
    v /= 100;
    p -= 2;
    p[0] = detail::kDigitPairs[2 * r];
    p[1] = detail::kDigitPairs[2 * r + 1];
  }
  if (v >= 10) {
    p -= 2;
    p[0] = detail::kDigitPairs[2 * v];
    p[1] = detail::kDigitPairs[2 * v + 1];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return size;
}

template <std::size_t N>
inline std::size_t to_ascii_decimal(char (&out)[N], std::uint64_t v) noexcept {
  static_assert(N >= 20, "buffer too small for a 64-bit number");
  return to_ascii_decimal(static_cast<char*>(out), v);
}

} // namespace zelko

#include <zelko/detail/SplitStringSimd.h>

#include <cstring>

#include <zelko/Portability.h>

#if ZELKO_X64
#include <immintrin.h>
#endif

namespace zelko {
namespace detail {

void scalarSplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out) {
  char const* start = text.begin();
  char const* const end = text.end();
  for (char const* p = start; p != end;) {
    auto q = static_cast<char const*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)));
    if (!q) {
      break;
    }
    out.emplace_back(start, q);
    start = p = q + 1;
  }
  out.emplace_back(start, end);
}

#if ZELKO_X64

bool cpuHasAvx2() noexcept {
  static bool const has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Full 32-byte blocks use unaligned loads that stay inside the text; the
// tail shorter than a block is scanned byte by byte.
__attribute__((__target__("avx2"))) void avx2SplitByChar(
    char sep, StringPiece text, std::vector<StringPiece>& out) {
  char const* const base = text.begin();
  char const* const end = text.end();
  char const* start = base;
  char const* p = base;
  __m256i const needle = _mm256_set1_epi8(sep);
  while (end - p >= 32) {
    __m256i const block = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle)));
    while (mask) {
      char const* const hit = p + __builtin_ctz(mask);
      out.emplace_back(start, hit);
      start = hit + 1;
      mask &= mask - 1;
    }
    p += 32;
  }
  for (; p != end; ++p) {
    if (*p == sep) {
      out.emplace_back(start, p);
      start = p + 1;
    }
  }
  out.emplace_back(start, end);
}

#else

bool cpuHasAvx2() noexcept {
  return false;
}

void avx2SplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out) {
  scalarSplitByChar(sep, text, out);
}

#endif

void simdSplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out) {
  if (cpuHasAvx2()) {
    avx2SplitByChar(sep, text, out);
  } else {
    scalarSplitByChar(sep, text, out);
  }
}

} // namespace detail
} // namespace zelko

// Splitting text at a separator byte, 32 bytes per step where the CPU has
// AVX2, with a scalar path elsewhere. Never reads outside the text.
#pragma once

#include <vector>

#include <zelko/Range.h>

namespace zelko {
namespace detail {

// Appends every piece between separators to `out` (empty pieces kept: n
// separators give n + 1 pieces, an empty text one empty piece).
void simdSplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out);

// The two paths, for tests and benchmarks.
void scalarSplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out);
void avx2SplitByChar(char sep, StringPiece text, std::vector<StringPiece>& out);
bool cpuHasAvx2() noexcept;

} // namespace detail
} // namespace zelko

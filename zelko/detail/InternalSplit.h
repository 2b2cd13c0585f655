// Cutting a text into the pieces between occurrences of one delimiter
// character; each piece is inserted, in order, through `out`.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include <zelko/Range.h>

namespace zelko::detail {

// n delimiters give n + 1 pieces unless ignoreEmpty drops the empty ones;
// the empty text gives one empty piece (none with ignoreEmpty).
void internalSplit(
    char delim,
    StringPiece sp,
    std::insert_iterator<std::vector<std::string>> out,
    bool ignoreEmpty);

} // namespace zelko::detail

#include <zelko/detail/InternalSplit.h>

namespace zelko::detail {

void internalSplit(
    char delim,
    StringPiece sp,
    std::insert_iterator<std::vector<std::string>> out,
    bool ignoreEmpty) {
  const char* s = sp.data();
  size_t size = sp.size();
  if (size == 0) {
    if (!ignoreEmpty) {
      *out++ = std::string();
    }
    return;
  }
  size_t tokenStart = 0;
  size_t tokenSize = 0;
  for (size_t i = 0; i < size; ++i) {
    if (s[i] == delim) {
      if (!ignoreEmpty || tokenSize > 0) {
        *out++ = std::string(s + tokenStart, tokenSize);
      }
      tokenStart = i + 1;
      tokenSize = 0;
    } else {
      ++tokenSize;
    }
  }
  tokenSize = size - tokenStart;
  if (!ignoreEmpty || tokenSize > 0) {
    *out++ = std::string(s + tokenStart, tokenSize);
  }
}

} // namespace zelko::detail

// Splitting arbitrary text at its first byte: the vector path, the scalar
// path and the token count agree, and no piece leaves the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <zelko/String.h>
#include <zelko/detail/SplitStringSimd.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  char const sep = static_cast<char>(data[0]);
  std::unique_ptr<char[]> buf(new char[size - 1 ? size - 1 : 1]);
  std::memcpy(buf.get(), data + 1, size - 1);
  zelko::StringPiece const text(buf.get(), size - 1);
  std::vector<zelko::StringPiece> a, b;
  if (zelko::detail::cpuHasAvx2()) {
    zelko::detail::avx2SplitByChar(sep, text, a);
  } else {
    zelko::detail::simdSplitByChar(sep, text, a);
  }
  zelko::detail::scalarSplitByChar(sep, text, b);
  if (a != b || a.size() != zelko::detail::delimCountTokens(sep, text, false)) {
    std::abort();
  }
  for (auto const& piece : a) {
    if (piece.begin() < text.begin() || piece.end() > text.end()) {
      std::abort();
    }
  }
  return 0;
}

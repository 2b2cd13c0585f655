// UTF-8 decoding of arbitrary bytes: strict mode either decodes or throws;
// skip mode always advances and re-encoding valid code points round-trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <zelko/Unicode.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  unsigned char const* const e = buf.get() + size;

  std::string reencoded;
  bool valid = true;
  for (unsigned char const* p = buf.get(); p < e;) {
    try {
      char32_t const cp = zelko::utf8ToCodePoint(p, e, false);
      zelko::appendCodePointToUtf8(cp, reencoded);
    } catch (std::runtime_error const&) {
      valid = false;
      break;
    }
  }
  if (valid && (reencoded.size() != size || std::memcmp(reencoded.data(), data, size) != 0)) {
    std::abort();
  }
  for (unsigned char const* p = buf.get(); p < e;) {
    unsigned char const* const before = p;
    char32_t const cp = zelko::utf8ToCodePoint(p, e, true);
    if (p <= before || p > e || cp > 0x10FFFF) {
      std::abort();
    }
  }
  return 0;
}

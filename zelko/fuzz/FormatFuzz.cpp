// Format-string parsing on arbitrary format strings: only the documented
// exception types may escape.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <zelko/Format.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // Widths are the program's own choice and may legitimately be huge; a
  // gigabyte of padding is not a parser fault, so skip 6+ digit numbers.
  std::size_t digits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    digits = (data[i] >= '0' && data[i] <= '9') ? digits + 1 : 0;
    if (digits >= 6) {
      return 0;
    }
  }
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  zelko::StringPiece const fmt(buf.get(), size);
  try {
    (void)zelko::sformat(fmt, 42, "text", 2.5, -7L, 'c', std::string("str"), 3u);
  } catch (zelko::BadFormatArg const&) {
  } catch (zelko::ConversionError const&) {
  } catch (std::out_of_range const&) {
  }
  return 0;
}

// Format-string parsing on arbitrary format strings: only the documented
// exception types may escape.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <zelko/Format.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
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

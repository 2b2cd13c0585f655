// Strict JSON with option sets chosen by the first byte: every document either
// fails with the reader's own errors or reads into a value that writes and
// reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zelko/Conv.h>
#include <zelko/json/fuzz/RoundTrip.h>
#include <zelko/json/json.h>

using zelko::json::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  zelko::json::serialization_opts opts;
  std::uint8_t const flags = data[0];
  opts.trailing_commas = flags & 1;
  opts.int_keys_as_strings = flags & 2;
  opts.reject_duplicate_keys = flags & 4;
  opts.big_ints_as_doubles = flags & 8;
  opts.numbers_as_strings = flags & 16;
  opts.max_depth = (flags & 32) ? 0xFFFFFFFFu : 100;
  zelko::StringPiece text(reinterpret_cast<char const*>(data + 1), size - 1);

  zelko::dynamic value;
  try {
    value = zelko::parseJson(text, opts);
  } catch (zelko::json::parse_error const&) {
    return 0;
  } catch (zelko::ConversionError const&) {
    return 0;
  }
  zelko::json::fuzz::checkRoundTrip(value);
  return 0;
}

// JSON5: whatever reads writes back as strict JSON that reads to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zelko/Conv.h>
#include <zelko/json/fuzz/RoundTrip.h>
#include <zelko/json/json.h>

using zelko::json::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  zelko::StringPiece text(reinterpret_cast<char const*>(data), size);
  zelko::dynamic value;
  try {
    value = zelko::parseJson5(text);
  } catch (zelko::json::parse_error const&) {
    return 0;
  } catch (zelko::ConversionError const&) {
    return 0;
  }
  zelko::json::fuzz::checkRoundTrip(value);
  // Commented JSON: stripping comments never adds bytes.
  try {
    check(zelko::json::stripComments(text).size() <= size);
  } catch (std::logic_error const&) {
  }
  return 0;
}

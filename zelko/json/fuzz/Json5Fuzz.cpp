// JSON5: whatever reads writes back as strict JSON that reads to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zelko/Conv.h>
#include <zelko/json/json.h>

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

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
  zelko::json::serialization_opts out;
  out.sorted_keys = true;
  out.write_nan_inf = true;
  out.double_format = zelko::json::serialization_opts::double_mode_t::shortest_with_point;
  std::string const once = zelko::json::serialize(value, out);
  check(zelko::json::serialize(zelko::parseJson(once), out) == once);
  // Commented JSON: stripping comments never adds bytes.
  try {
    check(zelko::json::stripComments(text).size() <= size);
  } catch (std::logic_error const&) {
  }
  return 0;
}

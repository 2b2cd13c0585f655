// JSON text to and from zelko::dynamic, with JSON5 and commented-JSON reading.
//
//   zelko::dynamic d = zelko::parseJson(R"({"a": [1, 2.5, "x"]})");
//   std::string compact = zelko::toJson(d);        // {"a":[1,2.5,"x"]}
//   std::string pretty = zelko::toPrettyJson(d);   // indented, keys sorted
//   zelko::json::serialization_opts opts;
//   opts.trailing_commas = true;
//   zelko::dynamic relaxed = zelko::parseJson("[1, 2,]", opts);
//
// Reading failures throw zelko::json::parse_error ("json parse error on line
// N near `...': message", lines counted from 0) or, for numbers out of range
// and malformed fractions, zelko::ConversionError. Writing failures throw
// zelko::json::print_error naming the failing value's path.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <zelko/Function.h>
#include <zelko/Range.h>
#include <zelko/json/dynamic.h>

namespace zelko {
namespace json {

struct serialization_opts {
  enum class double_mode_t : std::uint32_t {
    shortest = 0,
    shortest_with_point = 1,
    single = 2,
    single_with_point = 3,
    fixed = 4,
    significant = 5,
  };

  // Writing: keys of any kind are written in their JSON form. Reading: keys
  // may be any JSON value.
  bool keys_any_type = false;
  // Writing: int64 keys as quoted decimal text. Reading: int64 keys stored as
  // text; duplicate keys are an error.
  bool int_keys_as_strings = false;
  // Writing: every int64 must be exactly representable as a double.
  bool ints_exact_as_double = false;
  bool indent_output = false;
  std::uint32_t indent_width = 2;
  // Writing: characters from U+0080 up as \u escapes.
  bool escape_non_ascii = false;
  // Writing: string bytes must be valid UTF-8.
  bool check_utf8 = false;
  // Reading: a repeated object key is an error.
  bool reject_duplicate_keys = false;
  // Reading: one comma before a closing bracket or brace is accepted.
  bool trailing_commas = false;
  // Writing: object members in ascending key order.
  bool sorted_keys = false;
  // Writing: when set, object members are sorted with it.
  Function<bool(dynamic const&, dynamic const&)> key_order;
  // Writing: invalid UTF-8 becomes U+FFFD.
  bool replace_bad_utf8 = false;
  // Writing: NaN and infinities as NaN, Infinity, -Infinity.
  bool write_nan_inf = false;
  double_mode_t double_format = double_mode_t::shortest;
  std::uint32_t double_digits = 0;
  // Reading: integers beyond int64 become doubles instead of failing.
  bool big_ints_as_doubles = false;
  // Reading: every number is kept as its source text in a string.
  bool numbers_as_strings = false;
  // Reading: nesting limit of values. The reader never goes deeper than
  // kMaxDepthCeiling, whatever is asked here, so that hostile input cannot
  // exhaust the stack.
  std::uint32_t max_depth = 100;
  // Writing: ASCII characters always written as \u escapes (see
  // buildExtraAsciiToEscapeBitmap).
  std::array<std::uint64_t, 2> ascii_escape_set{{0, 0}};
  // Reading: JSON5 syntax. Writing: NaN and infinities as with write_nan_inf.
  bool json5 = false;
};

// The deepest nesting the reader follows, whatever max_depth says.
inline constexpr std::uint32_t kMaxDepthCeiling = 1000;

struct parse_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct print_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct parse_metadata {
  std::uint32_t key_line = 0;
  std::uint32_t value_line = 0;
};
using metadata_map = std::unordered_map<dynamic const*, parse_metadata>;

// The JSON text of the value. Throws print_error, ConversionError or TypeError.
std::string serialize(dynamic const& value, serialization_opts const& opts);

// Appends the quoted, escaped literal of `input` to `out`. Throws the UTF-8
// decoder's std::runtime_error for invalid UTF-8 when the options ask for it.
void escapeString(StringPiece input, std::string& out, serialization_opts const& opts);
template <bool EnableExtraAsciiEscapes>
void escapeStringImpl(StringPiece input, std::string& out, serialization_opts const& opts);

// The two words of an ascii_escape_set holding each character 0x20..0x7F of `chars`.
std::array<std::uint64_t, 2> buildExtraAsciiToEscapeBitmap(StringPiece chars);

// The text without // and /* */ comments (line feeds inside block comments
// kept). Throws std::logic_error "Invalid JSONC: string is not terminated"
// when the text ends in a string right after a backslash.
std::string stripComments(StringPiece text);

} // namespace json

dynamic parseJson(StringPiece text);
dynamic parseJson(StringPiece text, json::serialization_opts const& opts);
dynamic parseJson5(StringPiece text);
// As parseJson; when `table` is not null it receives, for every value of the
// result (keyed by address), the line of its key and of its value.
dynamic parseJsonWithMetadata(StringPiece text, json::metadata_map* table);
dynamic parseJsonWithMetadata(
    StringPiece text, json::serialization_opts const& opts, json::metadata_map* table);

// Compact JSON with default options.
std::string toJson(dynamic const& value);
// Indented JSON with sorted keys.
std::string toPrettyJson(dynamic const& value);

} // namespace zelko

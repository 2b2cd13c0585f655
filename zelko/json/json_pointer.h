// JSON pointers (the /a/0/b path syntax) and their resolution against a
// zelko::dynamic.
//
//   auto ptr = zelko::json_pointer::parse("/servers/0/name");
//   if (auto* v = doc.get_ptr(ptr)) { use(*v); }       // null when absent
//   auto r = doc.try_get_ptr(ptr);                      // value, or why not
//   if (!r) { r.error().error_code == zelko::JsonPointerResolutionErrorCode::KeyNotFound; }
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelko/Expected.h>
#include <zelko/Range.h>

namespace zelko {

struct dynamic;

class json_pointer {
 public:
  enum class parse_error : std::uint8_t {
    BadFirstCharacter = 0,
    BadEscape = 1,
  };

  struct parse_exception : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  json_pointer() = default;
  // Takes the tokens as they are: no unescaping, no checks.
  explicit json_pointer(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  // The pointer, or why the text is not one.
  static Expected<json_pointer, parse_error> try_parse(StringPiece text);
  // The pointer; throws parse_exception.
  static json_pointer parse(StringPiece text);

  // Undoes ~1 and ~0 in place; false on any other use of '~'.
  static bool unescape(std::string& token);

  // True when every token of this pointer equals the other's at its position.
  bool is_prefix_of(json_pointer const& other) const noexcept;

  std::vector<std::string> const& tokens() const noexcept { return tokens_; }

  friend bool operator==(json_pointer const& a, json_pointer const& b) { return a.tokens_ == b.tokens_; }

 private:
  std::vector<std::string> tokens_;
};

enum class JsonPointerResolutionErrorCode : std::uint8_t {
  Other = 0,
  KeyNotFound = 1,
  IndexOutOfBounds = 2,
  AppendPosition = 3,
  IndexNotNumeric = 4,
  IndexHasLeadingZero = 5,
  NotObjectOrArray = 6,
  PointerPastEnd = 7,
};

struct JsonPointerResolution {
  // The value that holds the resolved value; null for the empty pointer.
  dynamic const* parent = nullptr;
  dynamic const* value = nullptr;
  // The key of the most recent object lookup (a view of the document's key,
  // valid as long as the document), and the index of the most recent array
  // lookup.
  StringPiece parent_key;
  std::size_t parent_index = 0;
};

struct JsonPointerResolutionError {
  JsonPointerResolutionErrorCode error_code = JsonPointerResolutionErrorCode::Other;
  // The position of the token at which resolution stopped.
  std::size_t index = 0;
  // The value that was being indexed.
  dynamic const* context = nullptr;
};

} // namespace zelko

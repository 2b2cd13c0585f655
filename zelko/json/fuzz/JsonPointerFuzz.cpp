// JSON pointers: parsing either fails with its two codes or gives tokens that,
// escaped again, parse back to the same pointer; resolution never throws
// anything but its documented errors.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <zelko/json/dynamic.h>
#include <zelko/json/json.h>
#include <zelko/json/json_pointer.h>

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

std::string escape(std::string const& token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static zelko::dynamic const doc = zelko::parseJson(
      R"({"a": [10, {"b": [1, 2, {"": "e", "~/": 3}]}], "c": {"d": null}, "": [0]})");
  zelko::StringPiece text(reinterpret_cast<char const*>(data), size);
  auto parsed = zelko::json_pointer::try_parse(text);
  if (!parsed.hasValue()) {
    return 0;
  }
  auto const& ptr = parsed.value();
  std::string rebuilt;
  for (auto const& token : ptr.tokens()) {
    rebuilt += '/';
    rebuilt += escape(token);
  }
  auto again = zelko::json_pointer::try_parse(rebuilt);
  check(again.hasValue() && again.value() == ptr);
  check(zelko::json_pointer().is_prefix_of(ptr) && ptr.is_prefix_of(ptr));

  auto resolved = doc.try_get_ptr(ptr);
  try {
    auto const* direct = doc.get_ptr(ptr);
    check(resolved.hasValue() == (direct != nullptr));
    if (direct != nullptr) {
      check(direct == resolved.value().value);
    }
  } catch (std::invalid_argument const&) {
    check(resolved.hasError());
  } catch (zelko::TypeError const&) {
    check(resolved.hasError());
  }
  return 0;
}

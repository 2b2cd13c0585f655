// Names that stay valid until the process ends. The tracer stores only the
// pointer of a name, so every name it is given is a StaticString: a string
// literal, or text interned with makeStatic.
//   kelbo::analyzer::Tracer t("Detect");                        // a literal
//   auto name = kelbo::analyzer::StaticString::makeStatic(label);  // any text
//   kelbo::analyzer::counter(name, 3);
#pragma once

#include <cstddef>
#include <string_view>

namespace kelbo::analyzer {

class StaticString {
 public:
  // A string literal (static storage). Do not pass a local character array.
  template <std::size_t N>
  constexpr StaticString(const char (&literal)[N]) noexcept : size_(N - 1), data_(literal) {}

  // Interns `text` for the calling thread and returns a view of the stored
  // copy, valid until the process ends. The same text on one thread gives the
  // same storage; two threads may hold two copies, so compare views by text.
  static StaticString makeStatic(std::string_view text);

  // The terminated text.
  constexpr const char* c_str() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr std::string_view view() const noexcept { return {data_, size_}; }

 private:
  constexpr StaticString(const char* data, std::size_t size) noexcept : size_(size), data_(data) {}

  std::size_t size_;
  const char* data_;
};

} // namespace kelbo::analyzer

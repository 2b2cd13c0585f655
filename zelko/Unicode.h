// Unicode code points to and from UTF-8.
//
//   std::string s; zelko::appendCodePointToUtf8(0x20AC, s);          // "\xE2\x82\xAC"
//   auto p = reinterpret_cast<unsigned char const*>(s.data());
//   char32_t cp = zelko::utf8ToCodePoint(p, p + s.size(), false);   // 0x20AC
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelko {

struct unicode_code_point_utf8 {
  std::uint8_t size = 0; // 0 for code points above 0x10FFFF
  std::array<char, 4> data{};
};

// The UTF-8 bytes of a code point; nothing for code points above 0x10FFFF.
// Surrogates are encoded like other three-byte values.
unicode_code_point_utf8 unicode_code_point_to_utf8(char32_t cp) noexcept;
void appendCodePointToUtf8(char32_t cp, std::string& out);
std::string codePointToUtf8(char32_t cp);

// Decodes one code point at p and advances p past it. Malformed input throws
// std::runtime_error, or with skipOnError returns U+FFFD and advances p by
// exactly one byte.
char32_t utf8ToCodePoint(
    unsigned char const*& p, unsigned char const* const e, bool skipOnError);

} // namespace zelko

#include <zelko/Unicode.h>

#include <stdexcept>

#include <zelko/Conv.h>
#include <zelko/lang/Exception.h>

namespace zelko {

unicode_code_point_utf8 unicode_code_point_to_utf8(char32_t cp) noexcept {
  unicode_code_point_utf8 r;
  auto put = [&](unsigned v) { r.data[r.size++] = static_cast<char>(v); };
  if (cp <= 0x7F) {
    put(cp);
  } else if (cp <= 0x7FF) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return r;
}

void appendCodePointToUtf8(char32_t cp, std::string& out) {
  auto const r = unicode_code_point_to_utf8(cp);
  out.append(r.data.data(), r.size);
}

std::string codePointToUtf8(char32_t cp) {
  std::string out;
  appendCodePointToUtf8(cp, out);
  return out;
}

char32_t utf8ToCodePoint(unsigned char const*& p, unsigned char const* const e, bool skipOnError) {
  constexpr char32_t kReplacement = 0xFFFD;
  // Value masks by number of continuation bytes.
  static constexpr std::uint32_t kMasks[] = {0x7FU, 0x7FFU, 0xFFFFU, 0x1FFFFFU};

  auto fail = [&](auto const&... parts) -> char32_t {
    if (skipOnError) {
      ++p;
      return kReplacement;
    }
    throw_exception<std::runtime_error>(to<std::string>(parts...));
  };

  if (p >= e) {
    if (skipOnError) {
      return kReplacement;
    }
    throw_exception<std::runtime_error>("zelko::utf8ToCodePoint empty/invalid string");
  }

  unsigned char const fst = *p;
  if (!(fst & 0x80)) {
    ++p;
    return fst;
  }
  if ((fst & 0xC0) != 0xC0) {
    return fail("zelko::utf8ToCodePoint i=0 d=", static_cast<unsigned>(fst));
  }

  std::uint32_t d = fst;
  unsigned char lead = static_cast<unsigned char>(fst << 1);
  for (unsigned int i = 1; i != 4 && p + i < e; ++i) {
    unsigned char const tmp = p[i];
    if ((tmp & 0xC0) != 0x80) {
      return fail("zelko::utf8ToCodePoint i=", i, " tmp=", static_cast<unsigned>(tmp));
    }
    d = (d << 6) | (tmp & 0x3F);
    lead = static_cast<unsigned char>(lead << 1);
    if (!(lead & 0x80)) {
      d &= kMasks[i];
      if (d <= kMasks[i - 1]) {
        return fail("zelko::utf8ToCodePoint i=", i, " d=", d);
      }
      if (i == 2 && d >= 0xD800 && d <= 0xDFFF) {
        return fail("zelko::utf8ToCodePoint i=", i, " d=", d);
      }
      if (i == 3 && d > 0x10FFFF) {
        return fail("zelko::utf8ToCodePoint encoding exceeds max unicode code point");
      }
      p += i + 1;
      return d;
    }
  }
  return fail("zelko::utf8ToCodePoint encoding length maxed out");
}

} // namespace zelko

// String utilities: printf-style formatting, numbers with unit suffixes, hex
// dumps, error-number texts, case conversion, trimming, margins, joining,
// splitting and token counting.
//
//   std::string s = zelko::stringPrintf("%d items", n);
//   zelko::prettyPrint(1536, zelko::PrettyType::BYTES_POW2, false);   // "1.5kB"
//   std::vector<zelko::StringPiece> parts; zelko::split(',', text, parts);
//   zelko::StringPiece t = zelko::trimWhitespace(line);
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <zelko/Conv.h>
#include <zelko/Portability.h>
#include <zelko/Range.h>

namespace zelko {

// ---------------------------------------------------------------------------
// printf-style formatting. Throws std::runtime_error when the C library
// rejects the format. The functions carry printf format attributes, and
// format diagnostics are errors from here on in every file that includes
// this header, so a mismatched argument does not compile.
#if defined(__clang__)
#pragma clang diagnostic error "-Wformat"
#elif defined(__GNUC__)
#pragma GCC diagnostic error "-Wformat"
#endif

std::string stringPrintf(char const* format, ...) ZELKO_PRINTF_FORMAT_ATTR(1, 2);
// Empties *output, then formats into it.
void stringPrintf(std::string* output, char const* format, ...) ZELKO_PRINTF_FORMAT_ATTR(2, 3);
// Appends to *output and returns it.
std::string& stringAppendf(std::string* output, char const* format, ...)
    ZELKO_PRINTF_FORMAT_ATTR(2, 3);

std::string stringVPrintf(char const* format, va_list ap) ZELKO_PRINTF_FORMAT_ATTR(1, 0);
void stringVPrintf(std::string* out, char const* format, va_list ap) ZELKO_PRINTF_FORMAT_ATTR(2, 0);
std::string& stringVAppendf(std::string* out, char const* format, va_list ap)
    ZELKO_PRINTF_FORMAT_ATTR(2, 0);

// ---------------------------------------------------------------------------
// Numbers with unit suffixes

enum class PrettyType : int {
  TIME,
  TIME_CLOCK,
  BYTES_DECIMAL,
  BYTES_POW2,
  BYTES_IEC,
  COUNT_DECIMAL,
  COUNT_POW2,
  COUNT_IEC,
  SI_PREFIX,
  BITS_DECIMAL,
};

// The value scaled to the largest fitting suffix of the table, "%.4g" plus
// an optional space plus the suffix as stored. Throws std::invalid_argument
// for a type outside the ten tables.
std::string prettyPrint(double val, PrettyType type, bool addSpace = true);

// Reads a number and a suffix of the table from the front of *prettyString
// and returns the scaled value; *prettyString then starts after the suffix.
// Throws ConversionError for a bad number, std::invalid_argument for an
// unknown suffix or a type outside the ten tables.
double prettyToDouble(StringPiece* prettyString, PrettyType type);
// Same for a whole text: only white space may follow the suffix.
double prettyToDouble(StringPiece prettyString, PrettyType type);

// ---------------------------------------------------------------------------
// Hex dumps in the canonical 16-bytes-per-line form, each line 78 chars:
//   00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 01  |Hello, world!...|

namespace detail {
// Replaces `line` with the line for data[offset..] and returns how many bytes
// it covered (1 to 16).
std::size_t hexDumpLine(void const* ptr, std::size_t offset, std::size_t size, std::string& line);
} // namespace detail

// Writes each line (without its "\n") to the output iterator.
template <class OutIt>
void hexDump(void const* ptr, std::size_t size, OutIt out) {
  std::size_t offset = 0;
  std::string line;
  while (offset < size) {
    offset += detail::hexDumpLine(ptr, offset, size, line);
    *out++ = line;
  }
}

// The whole dump, each line followed by "\n"; empty for no bytes.
std::string hexDump(void const* ptr, std::size_t size);

// Lowercase hex of the bytes, two digits each, no separators.
std::string hexlify(StringPiece input);
// Inverse of hexlify; false (and *output unspecified) on odd length or a
// non-hex digit.
bool unhexlify(StringPiece input, std::string* output);

// The platform's message for an error number; errno is preserved.
std::string errnoStr(int err);

// A substring paired with the code of a failed conversion of it.
struct SubstringConversionCode {
  StringPiece substring;
  ConversionCode code;
};
bool operator==(SubstringConversionCode const& a, SubstringConversionCode const& b) noexcept;

// ---------------------------------------------------------------------------
// Case conversion (ASCII letters only, other bytes untouched), in place.

void toLowerAscii(char* str, std::size_t length);
void toUpperAscii(char* str, std::size_t length);
inline void toLowerAscii(MutableStringPiece str) {
  toLowerAscii(str.begin(), str.size());
}
inline void toLowerAscii(std::string& str) {
  toLowerAscii(str.data(), str.size());
}
inline void toUpperAscii(std::string& str) {
  toUpperAscii(str.data(), str.size());
}

// ---------------------------------------------------------------------------
// Trimming: white space is space, tab, line feed and carriage return only.

StringPiece ltrimWhitespace(StringPiece sp);
StringPiece rtrimWhitespace(StringPiece sp);
inline StringPiece trimWhitespace(StringPiece sp) {
  return ltrimWhitespace(rtrimWhitespace(sp));
}

// Removes the common indentation (spaces and tabs) of a block of lines; a
// blank first line is dropped and a blank last line emptied.
std::string stripLeftMargin(std::string s);

// ---------------------------------------------------------------------------
// Joining

namespace detail {
template <class Delim, class Iter, class String>
void internalJoinAppend(Delim delimiter, Iter begin, Iter end, String& output) {
  if (begin == end) {
    return;
  }
  auto const delim = StringPiece(delimiter);
  std::size_t total = output.size();
  std::size_t count = 0;
  for (auto it = begin; it != end; ++it, ++count) {
    total += StringPiece(*it).size();
  }
  total += delim.size() * (count - 1);
  output.reserve(total);
  auto append = [&](StringPiece p) { output.append(p.data(), p.size()); };
  append(StringPiece(*begin));
  for (auto it = std::next(begin); it != end; ++it) {
    if (delim.size() == 1) {
      output.push_back(delim.front());
    } else {
      append(delim);
    }
    append(StringPiece(*it));
  }
}
} // namespace detail

template <class Delim, class Container>
std::string join(Delim const& delimiter, Container const& pieces) {
  std::string out;
  detail::internalJoinAppend(StringPiece(delimiter), std::begin(pieces), std::end(pieces), out);
  return out;
}
template <class Container>
std::string join(char delimiter, Container const& pieces) {
  char const d[1] = {delimiter};
  std::string out;
  detail::internalJoinAppend(StringPiece(d, 1), std::begin(pieces), std::end(pieces), out);
  return out;
}

// ---------------------------------------------------------------------------
// Splitting at a character. Pieces are views into the caller's text (or
// copies for string outputs); n delimiters give n + 1 pieces unless
// ignoreEmpty drops the empty ones.

namespace detail {
void internalSplit(char delim, StringPiece sp, std::vector<std::string>& out, bool ignoreEmpty);
void internalSplit(char delim, StringPiece sp, std::vector<StringPiece>& out, bool ignoreEmpty);
void internalSplit(StringPiece delim, StringPiece sp, std::vector<StringPiece>& out, bool ignoreEmpty);
void internalSplit(StringPiece delim, StringPiece sp, std::vector<std::string>& out, bool ignoreEmpty);

// The number of tokens a split would produce.
std::size_t delimCountTokens(char delim, StringPiece sp, bool ignoreEmpty) noexcept;
std::size_t delimCountTokens(StringPiece delim, StringPiece sp, bool ignoreEmpty) noexcept;
} // namespace detail

template <class Out>
void split(char delimiter, StringPiece input, std::vector<Out>& out, bool ignoreEmpty = false) {
  detail::internalSplit(delimiter, input, out, ignoreEmpty);
}
template <class Out>
void split(StringPiece delimiter, StringPiece input, std::vector<Out>& out, bool ignoreEmpty = false) {
  if (delimiter.size() == 1) {
    detail::internalSplit(delimiter.front(), input, out, ignoreEmpty);
  } else {
    detail::internalSplit(delimiter, input, out, ignoreEmpty);
  }
}

} // namespace zelko

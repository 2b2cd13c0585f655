// Conversions between text and numbers, and between number types.
//
// Every conversion has a throwing form and a non-throwing one:
//   int n = zelko::to<int>(" 42 ");                       // throws ConversionError
//   auto r = zelko::tryTo<double>(text);                 // Expected<double, ConversionCode>
//   std::string s = zelko::to<std::string>("n=", n, " x=", 1.5);
//   long l = zelko::to<long>(2.0);                       // checked: no silent loss
// Parsing skips leading white space and (whole-text forms) allows only white
// space after the value. Failures carry a ConversionCode and, when thrown, a
// message naming the offending text.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <zelko/Expected.h>
#include <zelko/Portability.h>
#include <zelko/Range.h>
#include <zelko/Traits.h>
#include <zelko/lang/ToAscii.h>

namespace zelko {

// Why a conversion failed. Values and order are fixed.
enum class ConversionCode : unsigned char {
  SUCCESS,
  EMPTY_INPUT_STRING,
  NO_DIGITS_FOUND,
  BOOL_INTEGER_OVERFLOW,
  INVALID_BOOL_VALUE,
  NON_DIGIT_FOUND,
  INVALID_LEADING_CHARACTER,
  CONVERSION_OVERFLOW,
  CONVERSION_NEGATIVE_OVERFLOW,
  FLOAT_CONVERSION_FAILED,
  TRAILING_NON_WHITESPACE,
  ARITHMETIC_OVERFLOW,
  ARITHMETIC_NEGATIVE_OVERFLOW,
  ARITHMETIC_PRECISION_LOSS,
  SPLIT_FIELD_COUNT,
  CUSTOM_CONVERSION_FAILED,
  NUM_ERROR_CODES, // not a code
};

// Base of every conversion error; a std::range_error carrying the message.
class ConversionErrorBase : public std::range_error {
 public:
  using std::range_error::range_error;
};

// A failed conversion: the message names the input, errorCode() says why.
class ConversionError : public ConversionErrorBase {
 public:
  ConversionError(std::string const& str, ConversionCode code)
      : ConversionErrorBase(str), code_(code) {}
  ConversionError(char const* str, ConversionCode code) : ConversionErrorBase(str), code_(code) {}
  ConversionCode errorCode() const noexcept { return code_; }

 private:
  ConversionCode code_;
};

// Builds (does not throw) the error for `code` about `input`: the code's
// fixed text, ": " and the input, quoted for text-parsing codes. A code out of
// range ends the process.
ConversionError makeConversionError(ConversionCode code, StringPiece input);

namespace detail {

// Throws makeConversionError(code, input); one call on every failure path.
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwConversionError(
    ConversionCode code, StringPiece input);
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwConversionErrorBadAccess(ConversionCode code);

template <class T>
using ConvResult = Expected<T, ConversionCode>;

// Parse one value at the front of *src; on success *src starts right after
// it, on failure it is unchanged. Never throw, never allocate.
template <class T>
ConvResult<T> str_to_integral(StringPiece* src) noexcept;
template <class T>
ConvResult<T> digits_to(char const* b, char const* e) noexcept;
template <class T>
ConvResult<T> str_to_floating(StringPiece* src) noexcept;
template <class T>
ConvResult<T> str_to_floating_fast_float_from_chars(StringPiece* src) noexcept;
ConvResult<bool> str_to_bool(StringPiece* src) noexcept;

#define ZELKO_CONV_DECLARE_INTEGRAL(T)                                   \
  extern template ConvResult<T> str_to_integral<T>(StringPiece*) noexcept; \
  extern template ConvResult<T> digits_to<T>(char const*, char const*) noexcept;
ZELKO_CONV_DECLARE_INTEGRAL(char)
ZELKO_CONV_DECLARE_INTEGRAL(signed char)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned char)
ZELKO_CONV_DECLARE_INTEGRAL(short)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned short)
ZELKO_CONV_DECLARE_INTEGRAL(int)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned int)
ZELKO_CONV_DECLARE_INTEGRAL(long)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned long)
ZELKO_CONV_DECLARE_INTEGRAL(long long)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned long long)
ZELKO_CONV_DECLARE_INTEGRAL(__int128)
ZELKO_CONV_DECLARE_INTEGRAL(unsigned __int128)
#undef ZELKO_CONV_DECLARE_INTEGRAL
extern template ConvResult<float> str_to_floating<float>(StringPiece*) noexcept;
extern template ConvResult<double> str_to_floating<double>(StringPiece*) noexcept;

// The value at the front of [b, e) (after leading white space) and the
// first byte after it; stop is null when no value is there. Returned in
// registers: the whole-text forms of float and double reach the parser
// through this one call and look at the reason only when it fails.
template <class T>
struct FloatingFront {
  T value;
  char const* stop;
};
template <class T>
FloatingFront<T> str_to_floating_front(char const* b, char const* e) noexcept;
// tryTo's result for a text that the whole-text fast path rejected.
template <class T>
ZELKO_NOINLINE ZELKO_COLD ConvResult<T> tryToFloatingSlow(StringPiece src) noexcept;
extern template ConvResult<float> tryToFloatingSlow<float>(StringPiece) noexcept;
extern template ConvResult<double> tryToFloatingSlow<double>(StringPiece) noexcept;
// Throws to's error for a text that the whole-text fast path rejected.
template <class T>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwFloatingConversionError(StringPiece src);
extern template void throwFloatingConversionError<float>(StringPiece);
extern template void throwFloatingConversionError<double>(StringPiece);

// The six bytes the parsers skip before a value.
constexpr bool isConvSpace(char c) noexcept {
  return c == ' ' || (static_cast<unsigned char>(c) - 9u) < 5u;
}

inline bool onlyTrailingSpace(StringPiece rest) noexcept {
  for (char c : rest) {
    if (!isConvSpace(c)) {
      return false;
    }
  }
  return true;
}

template <class T>
inline constexpr bool is_parsable_v = is_integral_v<T> || std::is_floating_point_v<T>;

template <class T>
ZELKO_ALWAYS_INLINE ConvResult<T> parseFront(StringPiece* src) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return str_to_bool(src);
  } else if constexpr (std::is_floating_point_v<T>) {
    return str_to_floating<T>(src);
  } else {
    return str_to_integral<T>(src);
  }
}

} // namespace detail

// ---------------------------------------------------------------------------
// Text to number

// Parses all of `src` (white space around the value allowed) as T.
template <class Tgt>
  requires detail::is_parsable_v<Tgt>
Expected<Tgt, ConversionCode> tryTo(StringPiece src) noexcept {
  if constexpr (std::is_floating_point_v<Tgt>) {
    auto const f = detail::str_to_floating_front<Tgt>(src.begin(), src.end());
    if (ZELKO_LIKELY(f.stop != nullptr) &&
        ZELKO_LIKELY(detail::onlyTrailingSpace(StringPiece(f.stop, src.end())))) {
      return f.value;
    }
    return detail::tryToFloatingSlow<Tgt>(src);
  } else {
    auto r = detail::parseFront<Tgt>(&src);
    if (ZELKO_LIKELY(r.hasValue()) && ZELKO_UNLIKELY(!detail::onlyTrailingSpace(src))) {
      return makeUnexpected(ConversionCode::TRAILING_NON_WHITESPACE);
    }
    return r;
  }
}

// Same, throwing ConversionError that quotes the whole text (or, for
// trailing garbage, the rest after the value).
template <class Tgt>
  requires detail::is_parsable_v<Tgt>
Tgt to(StringPiece src) {
  if constexpr (std::is_floating_point_v<Tgt>) {
    auto const f = detail::str_to_floating_front<Tgt>(src.begin(), src.end());
    if (ZELKO_UNLIKELY(f.stop == nullptr) ||
        ZELKO_UNLIKELY(!detail::onlyTrailingSpace(StringPiece(f.stop, src.end())))) {
      detail::throwFloatingConversionError<Tgt>(src);
    }
    return f.value;
  } else {
    StringPiece rest = src;
    auto r = detail::parseFront<Tgt>(&rest);
    if (ZELKO_UNLIKELY(!r.hasValue())) {
      detail::throwConversionError(r.error(), src);
    }
    if (ZELKO_UNLIKELY(!detail::onlyTrailingSpace(rest))) {
      detail::throwConversionError(ConversionCode::TRAILING_NON_WHITESPACE, rest);
    }
    return *r;
  }
}

// Parses a value at the front of *src and moves *src past it.
template <class Tgt>
  requires detail::is_parsable_v<Tgt>
Expected<Tgt, ConversionCode> tryTo(StringPiece* src) noexcept {
  return detail::parseFront<Tgt>(src);
}
template <class Tgt>
  requires detail::is_parsable_v<Tgt>
Tgt to(StringPiece* src) {
  auto r = detail::parseFront<Tgt>(src);
  if (ZELKO_UNLIKELY(!r.hasValue())) {
    detail::throwConversionError(r.error(), *src);
  }
  return *r;
}

// ---------------------------------------------------------------------------
// Number to text

namespace detail {

// Writes a finite double in fmt's "{}" form (shortest round-trip text) into
// buf; returns the bytes written, at most size.
std::size_t formatDouble(double v, char* buf, std::size_t size) noexcept;

// "Infinity", "-Infinity", "NaN", or formatDouble. 25 bytes always suffice.
std::size_t doubleToText(double v, char (&buf)[25]) noexcept;
// The same for a float: the shortest text that reads back as that float,
// not as its widened double (0.1f gives "0.1").
std::size_t doubleToText(float v, char (&buf)[25]) noexcept;

template <class T>
std::size_t unsignedToText(T v, char* buf) noexcept {
  if constexpr (sizeof(T) <= 8) {
    return to_ascii_decimal(buf, static_cast<std::uint64_t>(v));
  } else {
    // 128-bit: peel 19-digit chunks.
    constexpr std::uint64_t kChunk = 10000000000000000000ull;
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
      return to_ascii_decimal(buf, static_cast<std::uint64_t>(v));
    }
    char tmp[40];
    std::size_t n = 0;
    std::uint64_t parts[3];
    int count = 0;
    while (v > std::numeric_limits<std::uint64_t>::max()) {
      parts[count++] = static_cast<std::uint64_t>(v % kChunk);
      v /= kChunk;
    }
    n = to_ascii_decimal(tmp, static_cast<std::uint64_t>(v));
    while (count-- > 0) {
      char part[20];
      std::size_t pn = to_ascii_decimal(part, parts[count]);
      std::memset(tmp + n, '0', 19 - pn);
      std::memcpy(tmp + n + 19 - pn, part, pn);
      n += 19;
    }
    std::memcpy(buf, tmp, n);
    return n;
  }
}

template <class S>
ZELKO_ALWAYS_INLINE void appendChars(S* out, char const* p, std::size_t n) {
  out->append(p, n);
}

} // namespace detail

// Appends the decimal text of an integer.
template <class Tgt, class Src>
  requires(IsSomeString_v<Tgt> && detail::is_integral_v<Src> && !std::is_same_v<Src, bool> &&
           !std::is_same_v<Src, char>)
void toAppend(Src value, Tgt* out) {
  char buf[41];
  using U = detail::make_unsigned_t<Src>;
  if constexpr (detail::is_signed_v<Src>) {
    if (value < 0) {
      buf[0] = '-';
      // Narrow types promote to int in the subtraction: cast the magnitude back.
      std::size_t n =
          detail::unsignedToText(static_cast<U>(U(0) - static_cast<U>(value)), buf + 1);
      detail::appendChars(out, buf, n + 1);
      return;
    }
  }
  detail::appendChars(out, buf, detail::unsignedToText(static_cast<U>(value), buf));
}

// Booleans append "1" or "0"; a char appends itself.
template <class Tgt>
  requires IsSomeString_v<Tgt>
void toAppend(bool value, Tgt* out) {
  out->push_back(value ? '1' : '0');
}
template <class Tgt>
  requires IsSomeString_v<Tgt>
void toAppend(char value, Tgt* out) {
  out->push_back(value);
}

// Appends a double or float: shortest round-trip text in its own
// precision, or Infinity/-Infinity/NaN.
template <class Tgt, class Src>
  requires(IsSomeString_v<Tgt> && std::is_floating_point_v<Src>)
void toAppend(Src value, Tgt* out) {
  char buf[25];
  if constexpr (std::is_same_v<Src, float>) {
    detail::appendChars(out, buf, detail::doubleToText(value, buf));
  } else {
    detail::appendChars(out, buf, detail::doubleToText(static_cast<double>(value), buf));
  }
}

// Text appends whole; a null C string appends nothing.
template <class Tgt>
  requires IsSomeString_v<Tgt>
void toAppend(char const* value, Tgt* out) {
  if (value) {
    detail::appendChars(out, value, std::strlen(value));
  }
}
template <class Tgt, class Src>
  requires(IsSomeString_v<Tgt> && !std::is_pointer_v<Src> && !std::is_array_v<Src> &&
           requires(Src const& s) { std::string_view(s.data(), s.size()); })
void toAppend(Src const& value, Tgt* out) {
  detail::appendChars(out, value.data(), value.size());
}

namespace detail {

// Upper bound of the text length of each argument kind, so that
// to<std::string>(...) allocates once.
template <std::size_t N>
constexpr std::size_t estimateSpaceNeeded(char const (&)[N]) noexcept {
  return N;
}
inline std::size_t estimateSpaceNeeded(char const* s) noexcept {
  return s ? std::strlen(s) : 0;
}
inline std::size_t estimateSpaceNeeded(char) noexcept {
  return 1;
}
inline std::size_t estimateSpaceNeeded(bool) noexcept {
  return 1;
}
template <class Src>
  requires(is_integral_v<Src> && !std::is_same_v<Src, bool> && !std::is_same_v<Src, char>)
std::size_t estimateSpaceNeeded(Src v) noexcept {
  using U = make_unsigned_t<Src>;
  if constexpr (sizeof(Src) > 8) {
    return 41;
  } else if constexpr (is_signed_v<Src>) {
    return v < 0 ? 1 + to_ascii_size_decimal(static_cast<U>(U(0) - static_cast<U>(v)))
                 : to_ascii_size_decimal(static_cast<U>(v));
  } else {
    return to_ascii_size_decimal(v);
  }
}
template <class Src>
  requires std::is_floating_point_v<Src>
std::size_t estimateSpaceNeeded(Src v) noexcept {
  return std::signbit(v) ? 25 : 24;
}
template <class Src>
  requires(!std::is_pointer_v<Src> && !std::is_array_v<Src> &&
           requires(Src const& s) { std::string_view(s.data(), s.size()); })
std::size_t estimateSpaceNeeded(Src const& s) noexcept {
  return s.size();
}

template <class Tgt, class... Ts>
void ToAppendStrImplAll(Tgt* out, Ts const&... vs) {
  (toAppend(vs, out), ...);
}

} // namespace detail

// Appends the texts of all values after reserving their estimated size.
template <class Tgt, class... Ts>
  requires IsSomeString_v<Tgt>
void toAppendFit(Tgt* out, Ts const&... vs) {
  out->reserve(out->size() + (std::size_t(0) + ... + detail::estimateSpaceNeeded(vs)));
  detail::ToAppendStrImplAll(out, vs...);
}

// Builds a string from the texts of all values, allocating once.
template <class Tgt, class... Ts>
  requires(IsSomeString_v<Tgt> &&
           (sizeof...(Ts) != 1 || !(std::is_same_v<std::remove_cvref_t<Ts>, Tgt> && ...)))
Tgt to(Ts const&... vs) {
  Tgt result;
  result.reserve((std::size_t(0) + ... + detail::estimateSpaceNeeded(vs)));
  detail::ToAppendStrImplAll(&result, vs...);
  return result;
}

template <class Tgt>
  requires IsSomeString_v<Tgt>
Tgt to(Tgt const& v) {
  return v;
}
template <class Tgt>
  requires IsSomeString_v<Tgt>
Tgt to(Tgt&& v) {
  return std::move(v);
}

// ---------------------------------------------------------------------------
// Number to number

namespace detail {

template <class T>
constexpr char const* arithmeticTypeName() noexcept {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, char>) return "char";
  else if constexpr (std::is_same_v<U, signed char>) return "signed char";
  else if constexpr (std::is_same_v<U, unsigned char>) return "unsigned char";
  else if constexpr (std::is_same_v<U, short>) return "short";
  else if constexpr (std::is_same_v<U, unsigned short>) return "unsigned short";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, unsigned int>) return "unsigned int";
  else if constexpr (std::is_same_v<U, long>) return "long";
  else if constexpr (std::is_same_v<U, unsigned long>) return "unsigned long";
  else if constexpr (std::is_same_v<U, long long>) return "long long";
  else if constexpr (std::is_same_v<U, unsigned long long>) return "unsigned long long";
  else if constexpr (std::is_same_v<U, __int128>) return "__int128";
  else if constexpr (std::is_same_v<U, unsigned __int128>) return "unsigned __int128";
  else if constexpr (std::is_same_v<U, float>) return "float";
  else if constexpr (std::is_same_v<U, double>) return "double";
  else return "long double";
}

template <class Tgt, class Src>
ConvResult<Tgt> convertNumber(Src v) noexcept {
  using CC = ConversionCode;
  if constexpr (std::is_same_v<Tgt, Src>) {
    return v;
  } else if constexpr (std::is_same_v<Tgt, bool>) {
    return v != Src(0);
  } else if constexpr (is_integral_v<Tgt> && is_integral_v<Src>) {
    if constexpr (is_signed_v<Src> && !is_signed_v<Tgt>) {
      if (v < 0) {
        return makeUnexpected(CC::ARITHMETIC_NEGATIVE_OVERFLOW);
      }
    }
    if constexpr (is_signed_v<Src> && is_signed_v<Tgt>) {
      if (sizeof(Src) > sizeof(Tgt) && v < static_cast<Src>(std::numeric_limits<Tgt>::min())) {
        return makeUnexpected(CC::ARITHMETIC_NEGATIVE_OVERFLOW);
      }
    }
    using USrc = make_unsigned_t<Src>;
    using UTgt = make_unsigned_t<Tgt>;
    UTgt const tmax = static_cast<UTgt>(std::numeric_limits<Tgt>::max());
    if (v > 0 && static_cast<USrc>(v) > tmax) {
      return makeUnexpected(CC::ARITHMETIC_OVERFLOW);
    }
    return static_cast<Tgt>(v);
  } else if constexpr (is_integral_v<Tgt> && std::is_floating_point_v<Src>) {
    // Only exact values convert: in range and without a fraction.
    if (std::isnan(v)) {
      return makeUnexpected(CC::ARITHMETIC_PRECISION_LOSS);
    }
    constexpr int bits = std::numeric_limits<make_unsigned_t<Tgt>>::digits;
    constexpr long double lo = is_signed_v<Tgt> ? -std::ldexp(1.0L, bits - 1) : 0.0L;
    constexpr long double hiExclusive = std::ldexp(1.0L, is_signed_v<Tgt> ? bits - 1 : bits);
    long double const x = v;
    if (!(x >= lo && x < hiExclusive)) {
      return makeUnexpected(CC::ARITHMETIC_PRECISION_LOSS);
    }
    Tgt const r = static_cast<Tgt>(v);
    if (static_cast<Src>(r) != v) {
      return makeUnexpected(CC::ARITHMETIC_PRECISION_LOSS);
    }
    return r;
  } else if constexpr (std::is_floating_point_v<Tgt> && is_integral_v<Src>) {
    Tgt const r = static_cast<Tgt>(v);
    // The nearest Tgt must convert back to exactly v; 2^bits itself (the
    // rounding of the type's maximum) is out of the source's range.
    constexpr int bits = std::numeric_limits<make_unsigned_t<Src>>::digits;
    constexpr long double hiExclusive = std::ldexp(1.0L, is_signed_v<Src> ? bits - 1 : bits);
    if (static_cast<long double>(r) >= hiExclusive || static_cast<Src>(r) != v) {
      return makeUnexpected(CC::ARITHMETIC_PRECISION_LOSS);
    }
    return r;
  } else {
    // Between floating-point types.
    if (std::isnan(v) || std::isinf(v)) {
      return static_cast<Tgt>(v);
    }
    if (v > static_cast<Src>(std::numeric_limits<Tgt>::max())) {
      return makeUnexpected(CC::ARITHMETIC_OVERFLOW);
    }
    if (v < static_cast<Src>(std::numeric_limits<Tgt>::lowest())) {
      return makeUnexpected(CC::ARITHMETIC_NEGATIVE_OVERFLOW);
    }
    Tgt const r = static_cast<Tgt>(v);
    if (static_cast<Src>(r) != v) {
      return makeUnexpected(CC::ARITHMETIC_PRECISION_LOSS);
    }
    return r;
  }
}

template <class Tgt, class Src>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwArithmeticError(ConversionCode code, Src v) {
  std::string msg;
  msg.reserve(64);
  msg += '(';
  msg += arithmeticTypeName<Tgt>();
  msg += ") ";
  if constexpr (std::is_same_v<Src, char>) {
    toAppend(static_cast<int>(v), &msg);
  } else {
    toAppend(v, &msg);
  }
  throwConversionError(code, StringPiece(msg));
}

} // namespace detail

// Converts between number types; fails when the result would differ from
// the source (out of range, fraction lost, precision lost).
template <class Tgt, class Src>
  requires(detail::is_arithmetic_v<Tgt> && detail::is_arithmetic_v<Src>)
Expected<Tgt, ConversionCode> tryTo(Src const& v) noexcept {
  return detail::convertNumber<Tgt>(v);
}

template <class Tgt, class Src>
  requires(detail::is_arithmetic_v<Tgt> && detail::is_arithmetic_v<Src>)
Tgt to(Src const& v) {
  auto r = detail::convertNumber<Tgt>(v);
  if (ZELKO_UNLIKELY(!r.hasValue())) {
    detail::throwArithmeticError<Tgt>(r.error(), v);
  }
  return *r;
}

} // namespace zelko

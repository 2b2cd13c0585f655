#include <zelko/Conv.h>

#include <array>

#include <fast_float/fast_float.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <zelko/lang/Exception.h>
#include <zelko/lang/SafeAssert.h>

namespace zelko {

namespace {

struct ErrorString {
  char const* string;
  bool quote;
};

constexpr std::array<ErrorString, 16> kErrorStrings{{
    {"Success", true},
    {"Empty input string", true},
    {"No digits found in input string", true},
    {"Integer overflow when parsing bool (must be 0 or 1)", true},
    {"Invalid value for bool", true},
    {"Non-digit character found", true},
    {"Invalid leading character", true},
    {"Overflow during conversion", true},
    {"Negative overflow during conversion", true},
    {"Unable to convert string to floating point value", true},
    {"Non-whitespace character found after end of conversion", true},
    {"Overflow during arithmetic conversion", false},
    {"Negative overflow during arithmetic conversion", false},
    {"Loss of precision during arithmetic conversion", false},
    {"Unexpected number of fields resulting from a split", true},
    {"Custom conversion failed", true},
}};
static_assert(kErrorStrings.size() == std::size_t(ConversionCode::NUM_ERROR_CODES));

constexpr detail::safe_assert_msg_type kCodeMsgTypes[] = {
    detail::safe_assert_msg_type::cstr,
    detail::safe_assert_msg_type::ui64,
    detail::safe_assert_msg_type::term};
constexpr detail::safe_assert_arg kCodeRangeAssert{
    "index < kErrorStrings.size()", "zelko/Conv", __LINE__, "makeConversionError", kCodeMsgTypes};

} // namespace

ConversionError makeConversionError(ConversionCode code, StringPiece input) {
  auto const index = static_cast<std::size_t>(code);
  if (ZELKO_UNLIKELY(index >= kErrorStrings.size())) {
    detail::safe_assert_terminate<false>(
        &kCodeRangeAssert, "code=", static_cast<std::uint64_t>(index));
  }
  auto const& err = kErrorStrings[index];
  if (code == ConversionCode::EMPTY_INPUT_STRING && input.empty()) {
    return ConversionError(err.string, code);
  }
  std::string msg(err.string);
  msg.reserve(msg.size() + 4 + input.size());
  msg.append(": ");
  if (err.quote) {
    msg.push_back('"');
  }
  msg.append(input.data(), input.size());
  if (err.quote) {
    msg.push_back('"');
  }
  return ConversionError(msg, code);
}

namespace detail {

void throwConversionError(ConversionCode code, StringPiece input) {
  throw_exception(makeConversionError(code, input));
}

void throwConversionErrorBadAccess(ConversionCode code) {
  throw_exception_<BadExpectedAccess<ConversionCode>, ConversionCode>(code);
}

namespace {

using CC = ConversionCode;

// Digit value times 1000, 100, 10 and 1 for '0'..'9'; 10000 marks a
// non-digit. Four lookups summed stay below 65536, and any sum above 9999
// means one of the four bytes was not a digit.
struct DigitTables {
  std::uint16_t t1000[256];
  std::uint16_t t100[256];
  std::uint16_t t10[256];
  std::uint16_t t1[256];
};

constexpr DigitTables makeDigitTables() {
  DigitTables t{};
  for (int i = 0; i < 256; ++i) {
    bool const digit = i >= '0' && i <= '9';
    std::uint16_t const d = static_cast<std::uint16_t>(i - '0');
    t.t1000[i] = digit ? static_cast<std::uint16_t>(d * 1000) : 10000;
    t.t100[i] = digit ? static_cast<std::uint16_t>(d * 100) : 10000;
    t.t10[i] = digit ? static_cast<std::uint16_t>(d * 10) : 10000;
    t.t1[i] = digit ? d : 10000;
  }
  return t;
}
constexpr DigitTables kDigits = makeDigitTables();

inline bool isDigit(char c) noexcept {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Eight ASCII bytes (little-endian word) that are all '0'..'9'.
inline bool isEightDigits(std::uint64_t w) noexcept {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) |
          (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
      0x3333333333333333ull;
}

// Their value, most significant digit first in memory.
inline std::uint32_t parseEightDigits(std::uint64_t w) noexcept {
  w -= 0x3030303030303030ull;
  w = (w * 10) + (w >> 8); // pairs of digits in every other byte
  w = (((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<std::uint32_t>(w);
}

template <std::size_t Bytes>
struct WidthInfo;
template <>
struct WidthInfo<1> {
  static constexpr std::size_t L = 2;
  static constexpr std::string_view max = "255";
};
template <>
struct WidthInfo<2> {
  static constexpr std::size_t L = 4;
  static constexpr std::string_view max = "65535";
};
template <>
struct WidthInfo<4> {
  static constexpr std::size_t L = 9;
  static constexpr std::string_view max = "4294967295";
};
template <>
struct WidthInfo<8> {
  static constexpr std::size_t L = 19;
  static constexpr std::string_view max = "18446744073709551615";
};
template <>
struct WidthInfo<16> {
  static constexpr std::size_t L = 38;
  static constexpr std::string_view max = "340282366920938463463374607431768211455";
};

// Magnitude m with the sign applied, or the overflow code.
template <class T, class U>
ConvResult<T> applySign(U m, bool negative) noexcept {
  if constexpr (is_signed_v<T>) {
    constexpr U limit = U(1) << (sizeof(T) * 8 - 1);
    if (negative) {
      if (m > limit) {
        return makeUnexpected(CC::CONVERSION_NEGATIVE_OVERFLOW);
      }
      return static_cast<T>(U(0) - m);
    }
    if (m >= limit) {
      return makeUnexpected(CC::CONVERSION_OVERFLOW);
    }
    return static_cast<T>(m);
  } else {
    (void)negative;
    return static_cast<T>(m);
  }
}

} // namespace

template <class T>
ConvResult<T> digits_to(char const* b, char const* e) noexcept {
  using U = make_unsigned_t<T>;
  using Info = WidthInfo<sizeof(T)>;
  if (ZELKO_UNLIKELY(b >= e)) {
    return makeUnexpected(CC::NO_DIGITS_FOUND);
  }
  bool negative = false;
  if constexpr (is_signed_v<T>) {
    if (ZELKO_UNLIKELY(!isDigit(*b))) {
      if (*b == '-') {
        negative = true;
      } else if (*b != '+') {
        return makeUnexpected(CC::INVALID_LEADING_CHARACTER);
      }
      ++b;
    }
  }
  std::size_t size = static_cast<std::size_t>(e - b);
  if (ZELKO_UNLIKELY(size > Info::L)) {
    if (*b == '0') {
      while (b < e && *b == '0') {
        ++b;
      }
      if (b == e) {
        return static_cast<T>(0);
      }
      size = static_cast<std::size_t>(e - b);
    }
    if (size > Info::L &&
        (size != Info::L + 1 || std::string_view(b, size).compare(Info::max) > 0)) {
      return makeUnexpected(
          negative ? CC::CONVERSION_NEGATIVE_OVERFLOW : CC::CONVERSION_OVERFLOW);
    }
  }
  if (ZELKO_UNLIKELY(b == e)) {
    return makeUnexpected(CC::NO_DIGITS_FOUND);
  }
  // Only the last block of L+1-digit text can exceed U; the pre-check above
  // already rejected such text above the maximum, so wrapping cannot happen.
  U value = 0;
  auto const* p = reinterpret_cast<unsigned char const*>(b);
  auto const* end = reinterpret_cast<unsigned char const*>(e);
  for (; end - p >= 4; p += 4) {
    unsigned const sum = unsigned(kDigits.t1000[p[0]]) + kDigits.t100[p[1]] +
        kDigits.t10[p[2]] + kDigits.t1[p[3]];
    if (ZELKO_UNLIKELY(sum > 9999)) {
      return makeUnexpected(CC::NON_DIGIT_FOUND);
    }
    value = static_cast<U>(value * 10000 + sum);
  }
  switch (end - p) {
    case 3: {
      unsigned const sum = unsigned(kDigits.t100[p[0]]) + kDigits.t10[p[1]] + kDigits.t1[p[2]];
      if (ZELKO_UNLIKELY(sum > 999)) {
        return makeUnexpected(CC::NON_DIGIT_FOUND);
      }
      value = static_cast<U>(value * 1000 + sum);
      break;
    }
    case 2: {
      unsigned const sum = unsigned(kDigits.t10[p[0]]) + kDigits.t1[p[1]];
      if (ZELKO_UNLIKELY(sum > 99)) {
        return makeUnexpected(CC::NON_DIGIT_FOUND);
      }
      value = static_cast<U>(value * 100 + sum);
      break;
    }
    case 1: {
      if (ZELKO_UNLIKELY(!isDigit(static_cast<char>(p[0])))) {
        return makeUnexpected(CC::NON_DIGIT_FOUND);
      }
      value = static_cast<U>(value * 10 + (p[0] - '0'));
      break;
    }
    default:
      break;
  }
  return applySign<T, U>(value, negative);
}

template <class T>
ConvResult<T> str_to_integral(StringPiece* src) noexcept {
  using U = make_unsigned_t<T>;
  char const* b = src->begin();
  char const* const e = src->end();
  while (b < e && isConvSpace(*b)) {
    ++b;
  }
  if (ZELKO_UNLIKELY(b == e)) {
    return makeUnexpected(CC::EMPTY_INPUT_STRING);
  }
  bool negative = false;
  if (!isDigit(*b)) {
    if constexpr (is_signed_v<T>) {
      if (*b == '-') {
        negative = true;
      } else if (*b != '+') {
        return makeUnexpected(CC::INVALID_LEADING_CHARACTER);
      }
      ++b;
      if (b == e) {
        return makeUnexpected(CC::NO_DIGITS_FOUND);
      }
      if (!isDigit(*b)) {
        return makeUnexpected(CC::NON_DIGIT_FOUND);
      }
    } else {
      return makeUnexpected(CC::NON_DIGIT_FOUND);
    }
  }
  using Info = WidthInfo<sizeof(T)>;
  {
    // Common case: a run of at most L digits, which cannot overflow U. Eight
    // digits are checked and converted per step while eight bytes remain in
    // the view; nothing past the view is read.
    char const* p = b;
    U value = 0;
    if constexpr (Info::L >= 8) {
      while (e - p >= 8 && static_cast<std::size_t>(p - b) + 8 <= Info::L) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (!isEightDigits(w)) {
          break;
        }
        value = static_cast<U>(value * 100000000u + parseEightDigits(w));
        p += 8;
      }
    }
    for (; p < e && isDigit(*p); ++p) {
      if (static_cast<std::size_t>(p - b) == Info::L) {
        goto longRun;
      }
      value = static_cast<U>(value * 10 + static_cast<unsigned>(*p - '0'));
    }
    auto v = applySign<T, U>(value, negative);
    if (ZELKO_LIKELY(v.hasValue())) {
      src->assign(p, e);
    }
    return v;
  }
longRun:
  char const* m = b + 1;
  while (m < e && isDigit(*m)) {
    ++m;
  }
  auto r = digits_to<U>(b, m);
  if (ZELKO_UNLIKELY(!r.hasValue())) {
    if (r.error() == CC::CONVERSION_OVERFLOW && negative) {
      return makeUnexpected(CC::CONVERSION_NEGATIVE_OVERFLOW);
    }
    return makeUnexpected(r.error());
  }
  auto v = applySign<T, U>(*r, negative);
  if (v.hasValue()) {
    src->assign(m, e);
  }
  return v;
}

#define ZELKO_CONV_DEFINE_INTEGRAL(T)                               \
  template ConvResult<T> str_to_integral<T>(StringPiece*) noexcept; \
  template ConvResult<T> digits_to<T>(char const*, char const*) noexcept;
ZELKO_CONV_DEFINE_INTEGRAL(char)
ZELKO_CONV_DEFINE_INTEGRAL(signed char)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned char)
ZELKO_CONV_DEFINE_INTEGRAL(short)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned short)
ZELKO_CONV_DEFINE_INTEGRAL(int)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned int)
ZELKO_CONV_DEFINE_INTEGRAL(long)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned long)
ZELKO_CONV_DEFINE_INTEGRAL(long long)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned long long)
ZELKO_CONV_DEFINE_INTEGRAL(__int128)
ZELKO_CONV_DEFINE_INTEGRAL(unsigned __int128)
#undef ZELKO_CONV_DEFINE_INTEGRAL

namespace {

// First byte at or after b that is not leading white space, or e. Four
// bytes per step while the block is all white space.
inline char const* skipConvSpace(char const* b, char const* e) noexcept {
  while (e - b >= 4 && isConvSpace(b[0]) && isConvSpace(b[1]) && isConvSpace(b[2]) &&
         isConvSpace(b[3])) {
    b += 4;
  }
  while (b < e && isConvSpace(*b)) {
    ++b;
  }
  return b;
}

// Leading white space, an optional '+', then the parser. The two callers
// below are flattened so that each holds its own inlined copy of the
// parser's common path, with the options as constants.
template <class T>
ZELKO_ALWAYS_INLINE FloatingFront<T> parseFloatingFront(char const* b, char const* e) noexcept {
  b = skipConvSpace(b, e);
  if (ZELKO_UNLIKELY(b == e)) {
    return {T(), nullptr};
  }
  // The parser takes '-' itself; a leading '+' is ours to accept, but only
  // directly before the number ("+-1" and "++1" stay invalid).
  if (*b == '+') {
    ++b;
    if (b == e || *b == '+' || *b == '-') {
      return {T(), nullptr};
    }
  }
  T value{};
  auto const res = fast_float::from_chars_advanced(
      b, e, value, fast_float::parse_options(fast_float::chars_format::general, '.'));
  if (ZELKO_UNLIKELY(res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return {T(), nullptr};
  }
  return {value, res.ptr};
}

} // namespace

template <class T>
__attribute__((__flatten__)) FloatingFront<T> str_to_floating_front(
    char const* b, char const* e) noexcept {
  return parseFloatingFront<T>(b, e);
}

template <class T>
__attribute__((__flatten__)) ConvResult<T> str_to_floating_fast_float_from_chars(
    StringPiece* src) noexcept {
  char const* const e = src->end();
  auto const f = parseFloatingFront<T>(src->begin(), e);
  if (ZELKO_UNLIKELY(!f.stop)) {
    return makeUnexpected(
        skipConvSpace(src->begin(), e) == e ? CC::EMPTY_INPUT_STRING
                                            : CC::FLOAT_CONVERSION_FAILED);
  }
  src->assign(f.stop, e);
  return f.value;
}

template <class T>
ConvResult<T> str_to_floating(StringPiece* src) noexcept {
  return str_to_floating_fast_float_from_chars<T>(src);
}

template <class T>
ConvResult<T> tryToFloatingSlow(StringPiece src) noexcept {
  auto r = str_to_floating<T>(&src);
  if (r.hasValue() && !onlyTrailingSpace(src)) {
    return makeUnexpected(CC::TRAILING_NON_WHITESPACE);
  }
  return r;
}

template <class T>
void throwFloatingConversionError(StringPiece src) {
  StringPiece rest = src;
  auto const r = str_to_floating<T>(&rest);
  if (!r.hasValue()) {
    throwConversionError(r.error(), src);
  }
  throwConversionError(CC::TRAILING_NON_WHITESPACE, rest);
}

template FloatingFront<float> str_to_floating_front<float>(char const*, char const*) noexcept;
template FloatingFront<double> str_to_floating_front<double>(char const*, char const*) noexcept;
template ConvResult<float> str_to_floating_fast_float_from_chars<float>(StringPiece*) noexcept;
template ConvResult<double> str_to_floating_fast_float_from_chars<double>(StringPiece*) noexcept;
template ConvResult<float> str_to_floating<float>(StringPiece*) noexcept;
template ConvResult<double> str_to_floating<double>(StringPiece*) noexcept;
template ConvResult<float> tryToFloatingSlow<float>(StringPiece) noexcept;
template ConvResult<double> tryToFloatingSlow<double>(StringPiece) noexcept;
template void throwFloatingConversionError<float>(StringPiece);
template void throwFloatingConversionError<double>(StringPiece);

namespace {
// Case-insensitive match of an ASCII lower-case word at p.
bool matchWord(char const* p, char const* e, std::string_view word) noexcept {
  if (static_cast<std::size_t>(e - p) < word.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((p[i] | 0x20) != word[i]) {
      return false;
    }
  }
  return true;
}
} // namespace

ConvResult<bool> str_to_bool(StringPiece* src) noexcept {
  char const* b = src->begin();
  char const* const e = src->end();
  while (b < e && isConvSpace(*b)) {
    ++b;
  }
  if (ZELKO_UNLIKELY(b == e)) {
    return makeUnexpected(CC::EMPTY_INPUT_STRING);
  }
  bool result;
  switch (*b) {
    case '0':
    case '1': {
      bool seenOne = false;
      for (; b < e && isDigit(*b); ++b) {
        if (*b == '0' && !seenOne) {
          continue;
        }
        if (*b == '1' && !seenOne) {
          seenOne = true;
          continue;
        }
        return makeUnexpected(CC::BOOL_INTEGER_OVERFLOW);
      }
      result = seenOne;
      break;
    }
    case 't':
    case 'T':
      result = true;
      b += matchWord(b, e, "true") ? 4 : 1;
      break;
    case 'y':
    case 'Y':
      result = true;
      b += matchWord(b, e, "yes") ? 3 : 1;
      break;
    case 'f':
    case 'F':
      result = false;
      b += matchWord(b, e, "false") ? 5 : 1;
      break;
    case 'n':
    case 'N':
      result = false;
      b += matchWord(b, e, "no") ? 2 : 1;
      break;
    case 'o':
    case 'O':
      if (matchWord(b, e, "on")) {
        result = true;
        b += 2;
      } else if (matchWord(b, e, "off")) {
        result = false;
        b += 3;
      } else {
        return makeUnexpected(CC::INVALID_BOOL_VALUE);
      }
      break;
    default:
      return makeUnexpected(CC::INVALID_BOOL_VALUE);
  }
  src->assign(b, e);
  return result;
}

std::size_t formatDouble(double v, char* buf, std::size_t size) noexcept {
  // The shortest text of a double is at most 24 bytes: write it directly
  // (the size-limited writer of the library goes byte by byte) and copy when
  // the caller's buffer is smaller.
  char local[32];
  char* const out = size >= 24 ? buf : local;
  auto const n = static_cast<std::size_t>(fmt::format_to(out, FMT_COMPILE("{}"), v) - out);
  if (out == local) {
    std::memcpy(buf, local, n < size ? n : size);
  }
  return n < size ? n : size;
}

namespace {

template <class F>
std::size_t nonFiniteText(F v, char (&buf)[25]) noexcept {
  std::string_view const s = std::isnan(v) ? std::string_view("NaN")
      : v > 0                              ? std::string_view("Infinity")
                                           : std::string_view("-Infinity");
  std::memcpy(buf, s.data(), s.size());
  return s.size();
}

} // namespace

std::size_t doubleToText(float v, char (&buf)[25]) noexcept {
  if (ZELKO_UNLIKELY(!std::isfinite(v))) {
    return nonFiniteText(v, buf);
  }
  // At most 15 bytes ("-1.17549435e-38"): the buffer always holds it.
  return static_cast<std::size_t>(fmt::format_to(buf, FMT_COMPILE("{}"), v) - buf);
}

std::size_t doubleToText(double v, char (&buf)[25]) noexcept {
  if (ZELKO_UNLIKELY(!std::isfinite(v))) {
    return nonFiniteText(v, buf);
  }
  return formatDouble(v, buf, sizeof(buf));
}

} // namespace detail
} // namespace zelko

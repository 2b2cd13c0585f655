#include <zelko/Format.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <zelko/lang/Exception.h>

namespace zelko {

// ---------------------------------------------------------------------------
// Field parsing

namespace {

bool isAlignChar(char c) noexcept {
  return c == '<' || c == '>' || c == '=' || c == '^';
}

FormatArg::Align alignOf(char c) noexcept {
  switch (c) {
    case '<':
      return FormatArg::Align::LEFT;
    case '>':
      return FormatArg::Align::RIGHT;
    case '=':
      return FormatArg::Align::PAD_AFTER_SIGN;
    case '^':
      return FormatArg::Align::CENTER;
    default:
      return FormatArg::Align::INVALID;
  }
}

bool isDigitChar(char c) noexcept {
  return static_cast<unsigned char>(c - '0') < 10;
}

// The key part before '[' ... ']' or '.', with *rest set to what follows.
StringPiece splitKeyPart(FormatArg const& arg, StringPiece key, StringPiece* rest) {
  if (key.empty()) {
    *rest = StringPiece();
    return key;
  }
  if (key.back() == ']') {
    auto const open = key.find('[');
    arg.enforce(open != StringPiece::npos, "unmatched ']'");
    *rest = StringPiece(key.begin() + open + 1, key.end() - 1);
    return StringPiece(key.begin(), key.begin() + open);
  }
  auto const dot = key.find('.');
  if (dot != StringPiece::npos) {
    *rest = StringPiece(key.begin() + dot + 1, key.end());
    return StringPiece(key.begin(), key.begin() + dot);
  }
  *rest = StringPiece();
  return key;
}

} // namespace

void FormatArg::initSlow() {
  auto b = fullArgString.begin();
  auto const end = fullArgString.end();

  auto p = static_cast<char const*>(std::memchr(b, ':', static_cast<std::size_t>(end - b)));
  if (!p) {
    key_ = StringPiece(b, end);
    return;
  }
  key_ = StringPiece(b, p);
  if (++p == end) {
    return;
  }

  if (end - p >= 2 && isAlignChar(p[1])) {
    fill = p[0];
    align = alignOf(p[1]);
    p += 2;
  } else if (isAlignChar(p[0])) {
    align = alignOf(p[0]);
    ++p;
  }
  if (p == end) {
    return;
  }

  switch (*p) {
    case '+':
      sign = Sign::PLUS_OR_MINUS;
      ++p;
      break;
    case '-':
      sign = Sign::MINUS;
      ++p;
      break;
    case ' ':
      sign = Sign::SPACE_OR_MINUS;
      ++p;
      break;
    default:
      break;
  }
  if (p == end) {
    return;
  }

  if (*p == '#') {
    basePrefix = true;
    if (++p == end) {
      return;
    }
  }

  if (*p == '0') {
    enforce(align == Align::DEFAULT, "alignment specified twice");
    fill = '0';
    align = Align::PAD_AFTER_SIGN;
    if (++p == end) {
      return;
    }
  }

  auto readInt = [&] {
    auto const c = p;
    do {
      ++p;
    } while (p != end && isDigitChar(*p));
    return to<int>(StringPiece(c, p));
  };

  if (*p == '*') {
    width = kDynamicWidth;
    ++p;
    if (p == end) {
      return;
    }
    if (isDigitChar(*p)) {
      widthIndex = readInt();
    }
    if (p == end) {
      return;
    }
  } else if (isDigitChar(*p)) {
    width = readInt();
    if (p == end) {
      return;
    }
  }

  if (*p == ',') {
    thousandsSeparator = true;
    if (++p == end) {
      return;
    }
  }

  if (*p == '.') {
    ++p;
    if (p != end && isDigitChar(*p)) {
      precision = readInt();
      if (p != end && *p == '.') {
        trailingDot = true;
        ++p;
      }
    } else {
      trailingDot = true;
    }
    if (p == end) {
      return;
    }
  }

  presentation = *p;
  if (++p == end) {
    return;
  }
  error("extra characters in format string");
}

void FormatArg::validate(Type type) const {
  enforce(keyEmpty(), "index not allowed");
  switch (type) {
    case Type::INTEGER:
      enforce(precision == kDefaultPrecision, "precision not allowed on integers");
      break;
    case Type::FLOAT:
      enforce(!basePrefix, "base prefix ('#') specifier only allowed on integers");
      enforce(!thousandsSeparator, "thousands separator (',') only allowed on integers");
      break;
    case Type::OTHER:
      enforce(align != Align::PAD_AFTER_SIGN, "'='alignment only allowed on numbers");
      enforce(sign == Sign::DEFAULT, "sign specifier only allowed on numbers");
      enforce(!basePrefix, "base prefix ('#') specifier only allowed on integers");
      enforce(!thousandsSeparator, "thousands separator (',') only allowed on integers");
      break;
  }
}

StringPiece FormatArg::splitKey() {
  enforce(nextKeyMode_ != NextKeyMode::INT, "integer key expected");
  if (nextKeyMode_ == NextKeyMode::STRING) {
    nextKeyMode_ = NextKeyMode::NONE;
    return nextKey_;
  }
  StringPiece rest;
  StringPiece const part = splitKeyPart(*this, key_, &rest);
  key_ = rest;
  return part;
}

int FormatArg::splitIntKey() {
  if (nextKeyMode_ == NextKeyMode::INT) {
    nextKeyMode_ = NextKeyMode::NONE;
    return nextIntKey_;
  }
  auto const r = tryTo<int>(splitKey());
  enforce(r.hasValue(), "integer key required");
  return *r;
}

// ---------------------------------------------------------------------------
// The engine

namespace detail {

namespace {

[[noreturn]] ZELKO_NOINLINE void throwPlain(char const* msg) {
  throw_exception(BadFormatArg(msg));
}

// Copies literal text, turning "}}" into '}' and refusing a lone '}'.
void outputLiteral(StringPiece s, std::string& out) {
  auto p = s.begin();
  auto const end = s.end();
  while (p != end) {
    auto q = static_cast<char const*>(std::memchr(p, '}', static_cast<std::size_t>(end - p)));
    if (!q) {
      out.append(p, static_cast<std::size_t>(end - p));
      return;
    }
    ++q;
    out.append(p, static_cast<std::size_t>(q - p));
    if (q == end || *q != '}') {
      throwPlain("zelko::format: single '}' in format string");
    }
    p = q + 1;
  }
}

} // namespace

void baseFormatterCallImpl(
    StringPiece fmt,
    std::size_t n,
    int const* widths,
    void const* const* values,
    FormatArgFn const* fns,
    std::string& out) {
  auto p = fmt.begin();
  auto const end = fmt.end();
  int nextArg = 0;
  bool hasDefaultArgIndex = false;
  bool hasExplicitArgIndex = false;
  int const count = static_cast<int>(n);

  while (p != end) {
    auto q = static_cast<char const*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)));
    if (!q) {
      outputLiteral(StringPiece(p, end), out);
      break;
    }
    outputLiteral(StringPiece(p, q), out);
    p = q;
    if (++p == end) {
      throwPlain("zelko::format: '}' at end of format string");
    }
    if (*p == '{') {
      out.push_back('{');
      ++p;
      continue;
    }
    q = static_cast<char const*>(std::memchr(p, '}', static_cast<std::size_t>(end - p)));
    if (!q) {
      throwPlain("zelko::format: missing ending '}'");
    }
    FormatArg arg(StringPiece(p, q));
    p = q + 1;

    auto checkWidthArg = [&](int idx) {
      arg.enforce(idx >= 0 && idx < count, "argument index out of range, max=", n);
      arg.enforce(widths[idx] >= 0, "dynamic field width argument must be integral");
      arg.width = widths[idx];
    };

    int argIndex = 0;
    StringPiece const part = arg.splitKey();
    if (part.empty()) {
      arg.enforce(
          arg.width != FormatArg::kDynamicWidth || arg.widthIndex == FormatArg::kNoIndex,
          "cannot provide width arg index without value arg index");
      if (arg.width == FormatArg::kDynamicWidth) {
        checkWidthArg(nextArg++);
      }
      argIndex = nextArg++;
      hasDefaultArgIndex = true;
    } else {
      if (arg.width == FormatArg::kDynamicWidth) {
        arg.enforce(
            arg.widthIndex != FormatArg::kNoIndex,
            "cannot provide value arg index without width arg index");
        checkWidthArg(arg.widthIndex);
      }
      auto const idx = tryTo<int>(part);
      arg.enforce(idx.hasValue(), "argument index must be integer");
      argIndex = *idx;
      arg.enforce(argIndex >= 0, "argument index must be non-negative");
      hasExplicitArgIndex = true;
    }

    if (hasDefaultArgIndex && hasExplicitArgIndex) {
      throwPlain("zelko::format: may not have both default and explicit arg indexes");
    }
    arg.enforce(argIndex < count, "argument index out of range, max=", n);
    fns[argIndex](values[argIndex], arg, out);
  }
}

} // namespace detail

// ---------------------------------------------------------------------------
// Padding

namespace format_value {

void formatString(StringPiece val, FormatArg& arg, std::string& out) {
  if (arg.width != FormatArg::kDefaultWidth && arg.width < 0) {
    throw_exception(BadFormatArg("zelko::format: invalid width"));
  }
  if (arg.precision != FormatArg::kDefaultPrecision && arg.precision < 0) {
    throw_exception(BadFormatArg("zelko::format: invalid precision"));
  }
  if (arg.precision != FormatArg::kDefaultPrecision &&
      val.size() > static_cast<std::size_t>(arg.precision)) {
    val.reset(val.data(), static_cast<std::size_t>(arg.precision));
  }

  constexpr int padBufSize = 128;
  char padBuf[padBufSize];
  auto pad = [&](int chars) {
    while (chars) {
      int const n = std::min(chars, padBufSize);
      out.append(padBuf, static_cast<std::size_t>(n));
      chars -= n;
    }
  };

  int padRemaining = 0;
  if (arg.width != FormatArg::kDefaultWidth && val.size() < static_cast<std::size_t>(arg.width)) {
    char const fill = arg.fill == FormatArg::kDefaultFill ? ' ' : arg.fill;
    int const padChars = static_cast<int>(arg.width - static_cast<int>(val.size()));
    std::memset(padBuf, fill, static_cast<std::size_t>(std::min(padBufSize, padChars)));
    switch (arg.align) {
      case FormatArg::Align::DEFAULT:
      case FormatArg::Align::LEFT:
        padRemaining = padChars;
        break;
      case FormatArg::Align::CENTER:
        pad(padChars / 2);
        padRemaining = padChars - padChars / 2;
        break;
      case FormatArg::Align::RIGHT:
      case FormatArg::Align::PAD_AFTER_SIGN:
        pad(padChars);
        break;
      case FormatArg::Align::INVALID:
        break;
    }
  }
  out.append(val.data(), val.size());
  if (padRemaining) {
    pad(padRemaining);
  }
}

void formatNumber(StringPiece val, int prefixLen, FormatArg& arg, std::string& out) {
  arg.precision = FormatArg::kDefaultPrecision;
  if (arg.align == FormatArg::Align::DEFAULT) {
    arg.align = FormatArg::Align::RIGHT;
  } else if (prefixLen && arg.align == FormatArg::Align::PAD_AFTER_SIGN) {
    out.append(val.data(), static_cast<std::size_t>(prefixLen));
    val.advance(static_cast<std::size_t>(prefixLen));
    if (arg.width != FormatArg::kDefaultWidth) {
      arg.width = std::max(arg.width - prefixLen, 0);
    }
  }
  formatString(val, arg, out);
}

} // namespace format_value

// ---------------------------------------------------------------------------
// Renderers

namespace detail {

namespace {

struct HexTable {
  char d[256][2];
};
struct OctTable {
  char d[512][3];
};
struct BinTable {
  char d[256][8];
};

constexpr HexTable makeHex(char const* digits) {
  HexTable t{};
  for (int i = 0; i < 256; ++i) {
    t.d[i][0] = digits[i >> 4];
    t.d[i][1] = digits[i & 15];
  }
  return t;
}
constexpr OctTable makeOct() {
  OctTable t{};
  for (int i = 0; i < 512; ++i) {
    t.d[i][0] = static_cast<char>('0' + ((i >> 6) & 7));
    t.d[i][1] = static_cast<char>('0' + ((i >> 3) & 7));
    t.d[i][2] = static_cast<char>('0' + (i & 7));
  }
  return t;
}
constexpr BinTable makeBin() {
  BinTable t{};
  for (int i = 0; i < 256; ++i) {
    for (int b = 0; b < 8; ++b) {
      t.d[i][b] = (i >> (7 - b)) & 1 ? '1' : '0';
    }
  }
  return t;
}

} // namespace

constexpr HexTable formatHexLower = makeHex("0123456789abcdef");
constexpr HexTable formatHexUpper = makeHex("0123456789ABCDEF");
constexpr OctTable formatOctal = makeOct();
constexpr BinTable formatBinary = makeBin();

namespace {

// Writes v ending just before `end` and returns the first character;
// leading zeros are stripped, 0 gives "0".
char* uintToHex(char* end, std::uint64_t v, HexTable const& t) {
  char* p = end;
  do {
    p -= 2;
    std::memcpy(p, t.d[v & 0xff], 2);
    v >>= 8;
  } while (v);
  while (p < end - 1 && *p == '0') {
    ++p;
  }
  return p;
}
char* uintToOctal(char* end, std::uint64_t v) {
  char* p = end;
  do {
    p -= 3;
    std::memcpy(p, formatOctal.d[v & 0x1ff], 3);
    v >>= 9;
  } while (v);
  while (p < end - 1 && *p == '0') {
    ++p;
  }
  return p;
}
char* uintToBinary(char* end, std::uint64_t v) {
  char* p = end;
  do {
    p -= 8;
    std::memcpy(p, formatBinary.d[v & 0xff], 8);
    v >>= 8;
  } while (v);
  while (p < end - 1 && *p == '0') {
    ++p;
  }
  return p;
}

} // namespace

// Inserts ',' every three digits from the right; the buffer has room.
void insertThousandsGroupingUnsafe(char* start_buffer, char** end_buffer) {
  std::size_t const digits = static_cast<std::size_t>(*end_buffer - start_buffer);
  if (digits <= 3) {
    return;
  }
  std::size_t const separators = (digits - 1) / 3;
  char* src = *end_buffer;
  char* dst = *end_buffer + separators;
  *end_buffer = dst;
  std::size_t count = 0;
  while (src != start_buffer) {
    *--dst = *--src;
    if (++count == 3 && src != start_buffer) {
      *--dst = ',';
      count = 0;
    }
  }
}

void formatIntegral(
    std::uint64_t magnitude,
    bool negative,
    bool isSigned,
    bool isChar,
    FormatArg& arg,
    std::string& out) {
  arg.validate(FormatArg::Type::INTEGER);
  char const presentation = arg.presentation == FormatArg::kDefaultPresentation
      ? (isChar ? 'c' : 'd')
      : arg.presentation;

  char sign = '\0';
  if (negative) {
    sign = '-';
  } else {
    if (!isSigned) {
      arg.enforce(
          arg.sign == FormatArg::Sign::DEFAULT,
          "sign specifications not allowed for unsigned values");
    }
    if (arg.sign == FormatArg::Sign::PLUS_OR_MINUS) {
      sign = '+';
    } else if (arg.sign == FormatArg::Sign::SPACE_OR_MINUS) {
      sign = ' ';
    }
  }

  // Digits go at the back; sign and prefix are written in front of them.
  constexpr std::size_t kBufSize = 96;
  char buf[kBufSize];
  char* const end0 = buf + 80;
  char* valEnd = end0;
  char* valBegin = end0;
  char const* prefix = "";
  std::size_t prefixLen = 0;

  switch (presentation) {
    case 'n': {
      arg.enforce(!arg.basePrefix, "base prefix not allowed with '", presentation, "' specifier");
      arg.enforce(
          !arg.thousandsSeparator, "cannot use ',' with the '", presentation, "' specifier");
      int const len = std::snprintf(buf + 8, 70, "%ju", static_cast<std::uintmax_t>(magnitude));
      valBegin = buf + 8;
      valEnd = valBegin + len;
      break;
    }
    case 'd': {
      arg.enforce(!arg.basePrefix, "base prefix not allowed with '", presentation, "' specifier");
      valBegin = buf + 8;
      valEnd = valBegin + to_ascii_decimal(valBegin, magnitude);
      if (arg.thousandsSeparator) {
        insertThousandsGroupingUnsafe(valBegin, &valEnd);
      }
      break;
    }
    case 'c': {
      arg.enforce(!arg.basePrefix, "base prefix not allowed with '", presentation, "' specifier");
      arg.enforce(
          !arg.thousandsSeparator,
          "thousands separator (',') not allowed with '",
          presentation,
          "' specifier");
      // The byte itself, whatever its sign when read as a number.
      std::uint64_t const raw = negative ? (std::uint64_t(0) - magnitude) : magnitude;
      if (negative) {
        sign = '\0';
      }
      valBegin = end0 - 1;
      *valBegin = static_cast<char>(raw & 0xff);
      break;
    }
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
    case 'B': {
      arg.enforce(
          !arg.thousandsSeparator,
          "thousands separator (',') not allowed with '",
          presentation,
          "' specifier");
      if (presentation == 'x') {
        valBegin = uintToHex(end0, magnitude, formatHexLower);
        prefix = "0x";
      } else if (presentation == 'X') {
        valBegin = uintToHex(end0, magnitude, formatHexUpper);
        prefix = "0X";
      } else if (presentation == 'o' || presentation == 'O') {
        valBegin = uintToOctal(end0, magnitude);
        prefix = "0";
      } else {
        valBegin = uintToBinary(end0, magnitude);
        prefix = presentation == 'b' ? "0b" : "0B";
      }
      if (arg.basePrefix) {
        prefixLen = std::strlen(prefix);
        valBegin -= prefixLen;
        std::memcpy(valBegin, prefix, prefixLen);
      }
      break;
    }
    default:
      arg.error("invalid specifier '", presentation, "'");
  }

  int prefixTotal = static_cast<int>(prefixLen);
  if (sign) {
    *--valBegin = sign;
    ++prefixTotal;
  }
  format_value::formatNumber(StringPiece(valBegin, valEnd), prefixTotal, arg, out);
}

namespace {

template <class F>
void formatFloating(F const shortestVal, FormatArg& arg, std::string& out) {
  double const val = shortestVal;
  arg.enforce(arg.keyEmpty(), "index not allowed");
  arg.enforce(!arg.basePrefix, "base prefix ('#') specifier only allowed on integers");
  arg.enforce(!arg.thousandsSeparator, "thousands separator (',') only allowed on integers");

  constexpr std::size_t kBufLen = 254;
  // One spare byte in front for a sign, two at the back for '.' and '%'.
  char storage[kBufLen + 3];
  char* const buf = storage + 1;
  std::size_t len = 0;
  char presentation = arg.presentation;
  int prec = arg.precision;
  bool const shortest =
      presentation == FormatArg::kDefaultPresentation && prec == FormatArg::kDefaultPrecision;
  if (presentation != FormatArg::kDefaultPresentation && prec == FormatArg::kDefaultPrecision) {
    prec = 6;
  }
  if (presentation == FormatArg::kDefaultPresentation) {
    presentation = 'g';
  }
  bool percent = false;
  // Rendered into an inline buffer large enough for every clamped
  // precision; the size-limited writer of the library goes byte by byte.
  fmt::basic_memory_buffer<char, 512> rendered;
  auto put = [&](auto) { len = rendered.size(); };
  auto sink = std::back_inserter(rendered);
  if (shortest) {
    put(fmt::format_to(sink, FMT_COMPILE("{}"), shortestVal));
  } else {
    switch (presentation) {
      case 'e':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}e}"), val, std::min(prec, 120)));
        break;
      case 'E':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}E}"), val, std::min(prec, 120)));
        break;
      case 'f':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}f}"), val, std::min(prec, 100)));
        break;
      case 'F':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}F}"), val, std::min(prec, 100)));
        break;
      case '%':
        percent = true;
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}f}"), val * 100, std::min(prec, 100)));
        break;
      case 'g':
      case 'n':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}g}"), val, std::clamp(prec, 1, 120)));
        break;
      case 'G':
        put(fmt::format_to(sink, FMT_COMPILE("{:.{}G}"), val, std::clamp(prec, 1, 120)));
        break;
      default:
        arg.error("invalid specifier '", presentation, "'");
    }
  }
  arg.enforce(len > 0 && len <= kBufLen - 1, "float conversion failed");
  std::memcpy(buf, rendered.data(), len);

  if (arg.trailingDot && std::isfinite(val) && !std::memchr(buf, '.', len) &&
      !std::memchr(buf, 'e', len) && !std::memchr(buf, 'E', len)) {
    buf[len++] = '.';
  }
  if (percent) {
    buf[len++] = '%';
  }

  char* begin = buf;
  int prefixLen = 0;
  if (buf[0] == '-') {
    prefixLen = 1;
  } else if (
      (arg.sign == FormatArg::Sign::PLUS_OR_MINUS || arg.sign == FormatArg::Sign::SPACE_OR_MINUS) &&
      buf[0] != 'n' && buf[0] != 'N') {
    *--begin = arg.sign == FormatArg::Sign::PLUS_OR_MINUS ? '+' : ' ';
    prefixLen = 1;
  }
  format_value::formatNumber(StringPiece(begin, buf + len), prefixLen, arg, out);
}

} // namespace

void formatDouble(double val, FormatArg& arg, std::string& out) {
  formatFloating(val, arg, out);
}

void formatDouble(float val, FormatArg& arg, std::string& out) {
  formatFloating(val, arg, out);
}

void formatText(StringPiece val, FormatArg& arg, std::string& out) {
  if (arg.keyEmpty()) {
    arg.validate(FormatArg::Type::OTHER);
    arg.enforce(
        arg.presentation == FormatArg::kDefaultPresentation || arg.presentation == 's',
        "invalid specifier '",
        arg.presentation,
        "'");
    format_value::formatString(val, arg, out);
  } else {
    int const idx = arg.splitIntKey();
    if (idx < 0 || static_cast<std::size_t>(idx) >= val.size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    char const c = val[static_cast<std::size_t>(idx)];
    FormatValue<char>(c).format(arg, out);
  }
}

void formatCString(char const* val, FormatArg& arg, std::string& out) {
  if (val) {
    formatText(StringPiece(val), arg, out);
    return;
  }
  arg.validate(FormatArg::Type::OTHER);
  arg.enforce(
      arg.presentation == FormatArg::kDefaultPresentation,
      "invalid specifier '",
      arg.presentation,
      "'");
  format_value::formatString("(null)", arg, out);
}

} // namespace detail
} // namespace zelko

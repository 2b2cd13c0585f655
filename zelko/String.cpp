#include <zelko/String.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/detail/SplitStringSimd.h>
#include <zelko/lang/Exception.h>

namespace zelko {

// ---------------------------------------------------------------------------
// printf-style formatting

namespace {

void stringAppendfImpl(std::string& output, char const* format, va_list args) {
  // Try a stack buffer first; most results fit.
  va_list argsCopy;
  va_copy(argsCopy, args);
  char inlineBuffer[128];
  int const bytesUsed = std::vsnprintf(inlineBuffer, sizeof(inlineBuffer), format, argsCopy);
  va_end(argsCopy);
  if (bytesUsed < 0) {
    throw_exception<std::runtime_error>(to<std::string>(
        "Invalid format string; snprintf returned negative with format string: ", format));
  }
  if (static_cast<std::size_t>(bytesUsed) < sizeof(inlineBuffer)) {
    output.append(inlineBuffer, static_cast<std::size_t>(bytesUsed));
    return;
  }
  // Exactly one heap buffer of the exact size.
  std::size_t const size = static_cast<std::size_t>(bytesUsed) + 1;
  std::unique_ptr<char[]> heapBuffer(new char[size]);
  va_copy(argsCopy, args);
  int const finalBytesUsed = std::vsnprintf(heapBuffer.get(), size, format, argsCopy);
  va_end(argsCopy);
  CHECK(bytesUsed >= finalBytesUsed);
  output.append(heapBuffer.get(), static_cast<std::size_t>(finalBytesUsed));
}

} // namespace

std::string stringPrintf(char const* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string ret;
  try {
    stringAppendfImpl(ret, format, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  return ret;
}

std::string stringVPrintf(char const* format, va_list ap) {
  std::string ret;
  stringAppendfImpl(ret, format, ap);
  return ret;
}

std::string& stringAppendf(std::string* output, char const* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    stringVAppendf(output, format, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  return *output;
}

std::string& stringVAppendf(std::string* output, char const* format, va_list ap) {
  // On failure the output keeps its old content.
  std::size_t const oldSize = output->size();
  try {
    stringAppendfImpl(*output, format, ap);
  } catch (...) {
    output->resize(oldSize);
    throw;
  }
  return *output;
}

void stringPrintf(std::string* output, char const* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    stringVPrintf(output, format, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
}

void stringVPrintf(std::string* output, char const* format, va_list ap) {
  output->clear();
  stringAppendfImpl(*output, format, ap);
}

// ---------------------------------------------------------------------------
// Numbers with unit suffixes

namespace {

struct PrettySuffix {
  char const* suffix;
  double val;
};

constexpr PrettySuffix kPrettyTimeSuffixes[] = {
    {"s ", 1e0L}, {"ms", 1e-3L}, {"us", 1e-6L}, {"ns", 1e-9L}, {"ps", 1e-12L}, {"s ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettyTimeClockSuffixes[] = {
    {"h ", 3600L}, {"m ", 60L}, {"s ", 1e0L}, {"ms", 1e-3L}, {"us", 1e-6L}, {"ns", 1e-9L},
    {"ps", 1e-12L}, {"s ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettyBytesMetricSuffixes[] = {
    {"EB", 1e18L}, {"PB", 1e15L}, {"TB", 1e12L}, {"GB", 1e9L}, {"MB", 1e6L}, {"kB", 1e3L},
    {"B ", 0L}, {nullptr, 0}};

constexpr PrettySuffix kPrettyBytesBinarySuffixes[] = {
    {"EB", int64_t(1) << 60}, {"PB", int64_t(1) << 50}, {"TB", int64_t(1) << 40},
    {"GB", int64_t(1) << 30}, {"MB", int64_t(1) << 20}, {"kB", int64_t(1) << 10},
    {"B ", 0L}, {nullptr, 0}};

constexpr PrettySuffix kPrettyBytesBinaryIECSuffixes[] = {
    {"EiB", int64_t(1) << 60}, {"PiB", int64_t(1) << 50}, {"TiB", int64_t(1) << 40},
    {"GiB", int64_t(1) << 30}, {"MiB", int64_t(1) << 20}, {"KiB", int64_t(1) << 10},
    {"B  ", 0L}, {nullptr, 0}};

constexpr PrettySuffix kPrettyUnitsMetricSuffixes[] = {
    {"qntl", 1e18L}, {"qdrl", 1e15L}, {"tril", 1e12L}, {"bil", 1e9L}, {"M", 1e6L}, {"k", 1e3L},
    {" ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettyUnitsBinarySuffixes[] = {
    {"E", int64_t(1) << 60}, {"P", int64_t(1) << 50}, {"T", int64_t(1) << 40},
    {"G", int64_t(1) << 30}, {"M", int64_t(1) << 20}, {"k", int64_t(1) << 10},
    {" ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettyUnitsBinaryIECSuffixes[] = {
    {"Ei", int64_t(1) << 60}, {"Pi", int64_t(1) << 50}, {"Ti", int64_t(1) << 40},
    {"Gi", int64_t(1) << 30}, {"Mi", int64_t(1) << 20}, {"Ki", int64_t(1) << 10},
    {"  ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettySISuffixes[] = {
    {"Y", 1e24L}, {"Z", 1e21L}, {"E", 1e18L}, {"P", 1e15L}, {"T", 1e12L}, {"G", 1e9L},
    {"M", 1e6L}, {"k", 1e3L}, {"h", 1e2L}, {"da", 1e1L}, {"d", 1e-1L}, {"c", 1e-2L},
    {"m", 1e-3L}, {"u", 1e-6L}, {"n", 1e-9L}, {"p", 1e-12L}, {"f", 1e-15L}, {"a", 1e-18L},
    {"z", 1e-21L}, {"y", 1e-24L}, {" ", 0}, {nullptr, 0}};

constexpr PrettySuffix kPrettyBitsMetricSuffixes[] = {
    {"Eb", 1e18L}, {"Pb", 1e15L}, {"Tb", 1e12L}, {"Gb", 1e9L}, {"Mb", 1e6L}, {"kb", 1e3L},
    {"b ", 0L}, {nullptr, 0}};

constexpr PrettySuffix const* const kPrettySuffixes[] = {
    kPrettyTimeSuffixes,
    kPrettyTimeClockSuffixes,
    kPrettyBytesMetricSuffixes,
    kPrettyBytesBinarySuffixes,
    kPrettyBytesBinaryIECSuffixes,
    kPrettyUnitsMetricSuffixes,
    kPrettyUnitsBinarySuffixes,
    kPrettyUnitsBinaryIECSuffixes,
    kPrettySISuffixes,
    kPrettyBitsMetricSuffixes,
};

// The table for a type; an out-of-range type is refused instead of reading
// past the table list.
PrettySuffix const* suffixTable(PrettyType type) {
  auto const index = static_cast<std::size_t>(static_cast<int>(type));
  if (ZELKO_UNLIKELY(index >= std::size(kPrettySuffixes))) {
    throw_exception<std::invalid_argument>(
        to<std::string>("invalid pretty type: ", static_cast<int>(type)));
  }
  return kPrettySuffixes[index];
}

bool isCSpace(char c) noexcept {
  return c == ' ' || (static_cast<unsigned char>(c) - 9u) < 5u;
}

} // namespace

std::string prettyPrint(double val, PrettyType type, bool addSpace) {
  char buf[100];
  PrettySuffix const* suffixes = suffixTable(type);
  double const abs_val = std::fabs(val);
  for (int i = 0; suffixes[i].suffix; ++i) {
    if (abs_val >= suffixes[i].val) {
      std::snprintf(
          buf,
          sizeof buf,
          "%.4g%s%s",
          (suffixes[i].val ? (val / suffixes[i].val) : val),
          (addSpace ? " " : ""),
          suffixes[i].suffix);
      return std::string(buf);
    }
  }
  // No entry fits (NaN).
  std::snprintf(buf, sizeof buf, "%.4g", val);
  return std::string(buf);
}

double prettyToDouble(StringPiece* prettyString, PrettyType type) {
  PrettySuffix const* suffixes = suffixTable(type);
  StringPiece copy = *prettyString;
  auto const value = detail::str_to_floating<double>(&copy);
  if (!value.hasValue()) {
    detail::throwConversionError(value.error(), *prettyString);
  }
  *prettyString = copy;
  while (!prettyString->empty() && isCSpace(prettyString->front())) {
    prettyString->advance(1);
  }
  int bestPrefixId = -1;
  std::size_t longestPrefixLen = 0;
  for (int j = 0; suffixes[j].suffix; ++j) {
    if (suffixes[j].suffix[0] == ' ') {
      if (bestPrefixId == -1) {
        bestPrefixId = j;
      }
      continue;
    }
    std::size_t const len = std::strlen(suffixes[j].suffix);
    if (prettyString->size() >= len && std::memcmp(prettyString->data(), suffixes[j].suffix, len) == 0 &&
        (bestPrefixId == -1 || len > longestPrefixLen)) {
      bestPrefixId = j;
      longestPrefixLen = len;
    }
  }
  if (bestPrefixId == -1) {
    throw_exception<std::invalid_argument>(
        to<std::string>("Unable to parse suffix \"", *prettyString, "\""));
  }
  prettyString->advance(longestPrefixLen);
  return suffixes[bestPrefixId].val ? *value * suffixes[bestPrefixId].val : *value;
}

double prettyToDouble(StringPiece prettyString, PrettyType type) {
  double const result = prettyToDouble(&prettyString, type);
  for (char c : prettyString) {
    if (!isCSpace(c)) {
      detail::throwConversionError(ConversionCode::TRAILING_NON_WHITESPACE, prettyString);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Hex dumps

namespace detail {

std::size_t hexDumpLine(void const* ptr, std::size_t offset, std::size_t size, std::string& line) {
  static char const hexValues[] = "0123456789abcdef";
  line.clear();
  line.reserve(78);
  auto const* p = static_cast<unsigned char const*>(ptr) + offset;
  std::size_t const n = std::min(size - offset, std::size_t(16));
  auto const off = static_cast<std::uint32_t>(offset);
  for (int shift = 28; shift >= 0; shift -= 4) {
    line.push_back(hexValues[(off >> shift) & 0xf]);
  }
  line.push_back(' ');
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 8) {
      line.push_back(' ');
    }
    line.push_back(' ');
    line.push_back(hexValues[(p[i] >> 4) & 0xf]);
    line.push_back(hexValues[p[i] & 0xf]);
  }
  // Three spaces per missing byte, plus the middle gap when it was not written.
  line.append(3 * (16 - n) + (n <= 8 ? 1 : 0), ' ');
  line.append("  |");
  for (std::size_t i = 0; i < n; ++i) {
    char const c = (p[i] >= 0x20 && p[i] <= 0x7e) ? static_cast<char>(p[i]) : '.';
    line.push_back(c);
  }
  line.append(16 - n, ' ');
  line.push_back('|');
  return n;
}

} // namespace detail

std::string hexDump(void const* ptr, std::size_t size) {
  std::string out;
  std::string line;
  std::size_t offset = 0;
  while (offset < size) {
    offset += detail::hexDumpLine(ptr, offset, size, line);
    out += line;
    out.push_back('\n');
  }
  return out;
}

std::string hexlify(StringPiece input) {
  static char const hexValues[] = "0123456789abcdef";
  std::string out;
  out.resize(2 * input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto const c = static_cast<unsigned char>(input[i]);
    out[2 * i] = hexValues[c >> 4];
    out[2 * i + 1] = hexValues[c & 0xf];
  }
  return out;
}

bool unhexlify(StringPiece input, std::string* output) {
  if (input.size() % 2 != 0) {
    return false;
  }
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  output->resize(input.size() / 2);
  for (std::size_t i = 0; i < input.size(); i += 2) {
    int const hi = val(input[i]);
    int const lo = val(input[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    (*output)[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

std::string errnoStr(int err) {
  int const savedErrno = errno;
  char buf[1024];
  buf[0] = '\0';
  // GNU strerror_r: the text may be a static string rather than buf.
  char const* const text = strerror_r(err, buf, sizeof(buf));
  std::string result(text);
  errno = savedErrno;
  return result;
}

bool operator==(SubstringConversionCode const& a, SubstringConversionCode const& b) noexcept {
  return a.code == b.code && a.substring == b.substring;
}

// ---------------------------------------------------------------------------
// Case conversion

namespace {

// Per byte lane: bit 7 of t ends up set exactly for the letters to convert;
// no lane carries into the next.
template <class W, bool Lower>
inline W convertWord(W b) noexcept {
  constexpr W ones = static_cast<W>(~W(0)) / 0xff;
  constexpr W k7f = ones * 0x7f;
  constexpr W add1 = ones * (Lower ? 0x25 : 0x05);
  constexpr W k1a = ones * 0x1a;
  constexpr W k20 = ones * 0x20;
  W t = (b & k7f) + add1;
  t &= k7f;
  t += k1a;
  t &= ~b;
  t >>= 2;
  t &= k20;
  return Lower ? b + t : b - t;
}

template <bool Lower>
void convertAscii(char* str, std::size_t length) {
  auto byteStep = [](char* c) {
    *c = static_cast<char>(convertWord<std::uint8_t, Lower>(static_cast<std::uint8_t>(*c)));
  };
  auto const addr = reinterpret_cast<std::uintptr_t>(str);
  std::size_t offset = 0;
  if (addr % 4 != 0) {
    std::size_t const n = std::min(length, 4 - addr % 4);
    for (; offset < n; ++offset) {
      byteStep(str + offset);
    }
  }
  if ((addr + offset) % 8 != 0 && length - offset >= 4) {
    std::uint32_t w;
    std::memcpy(&w, str + offset, 4);
    w = convertWord<std::uint32_t, Lower>(w);
    std::memcpy(str + offset, &w, 4);
    offset += 4;
  }
  while (length - offset >= 8) {
    std::uint64_t w;
    std::memcpy(&w, str + offset, 8);
    w = convertWord<std::uint64_t, Lower>(w);
    std::memcpy(str + offset, &w, 8);
    offset += 8;
  }
  while (length - offset >= 4) {
    std::uint32_t w;
    std::memcpy(&w, str + offset, 4);
    w = convertWord<std::uint32_t, Lower>(w);
    std::memcpy(str + offset, &w, 4);
    offset += 4;
  }
  for (; offset < length; ++offset) {
    byteStep(str + offset);
  }
}

} // namespace

void toLowerAscii(char* str, std::size_t length) {
  convertAscii<true>(str, length);
}

void toUpperAscii(char* str, std::size_t length) {
  convertAscii<false>(str, length);
}

// ---------------------------------------------------------------------------
// Trimming and margins

namespace {
bool isTrimSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isBlankLine(StringPiece line) noexcept {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}
} // namespace

StringPiece ltrimWhitespace(StringPiece sp) {
  auto b = sp.begin();
  while (b != sp.end() && isTrimSpace(*b)) {
    ++b;
  }
  return StringPiece(b, sp.end());
}

StringPiece rtrimWhitespace(StringPiece sp) {
  auto e = sp.end();
  while (e != sp.begin() && isTrimSpace(*(e - 1))) {
    --e;
  }
  return StringPiece(sp.begin(), e);
}

std::string stripLeftMargin(std::string s) {
  std::vector<StringPiece> pieces;
  detail::internalSplit('\n', s, pieces, false);
  auto piecer = std::make_pair(pieces.begin(), pieces.end());
  if (isBlankLine(pieces.back())) {
    pieces.back() = StringPiece(pieces.back().begin(), pieces.back().begin());
  }
  if (piecer.first != piecer.second && isBlankLine(*piecer.first)) {
    ++piecer.first;
  }
  std::size_t margin = std::string::npos;
  std::size_t longestBlank = 0;
  bool anyContent = false;
  for (auto it = piecer.first; it != piecer.second; ++it) {
    std::size_t indent = 0;
    while (indent < it->size() && ((*it)[indent] == ' ' || (*it)[indent] == '\t')) {
      ++indent;
    }
    if (indent == it->size()) {
      longestBlank = std::max(longestBlank, indent);
    } else {
      anyContent = true;
      margin = std::min(margin, indent);
    }
  }
  if (!anyContent) {
    margin = longestBlank;
  }
  for (auto it = piecer.first; it != piecer.second; ++it) {
    it->advance(std::min(margin, it->size()));
  }
  std::string out;
  detail::internalJoinAppend(StringPiece("\n"), piecer.first, piecer.second, out);
  return out;
}

// ---------------------------------------------------------------------------
// Splitting and counting

namespace detail {

namespace {

template <class Out>
void scalarSplit(char delim, StringPiece sp, std::vector<Out>& out, bool ignoreEmpty) {
  char const* tokenStart = sp.begin();
  char const* const end = sp.end();
  for (char const* p = sp.begin(); p != end; ++p) {
    if (*p == delim) {
      if (!ignoreEmpty || p != tokenStart) {
        out.emplace_back(tokenStart, static_cast<std::size_t>(p - tokenStart));
      }
      tokenStart = p + 1;
    }
  }
  if (!ignoreEmpty || tokenStart != end) {
    out.emplace_back(tokenStart, static_cast<std::size_t>(end - tokenStart));
  }
}

template <class Out>
void scalarSplit(StringPiece delim, StringPiece sp, std::vector<Out>& out, bool ignoreEmpty) {
  if (delim.empty() || delim.size() > sp.size()) {
    if (!ignoreEmpty || !sp.empty()) {
      out.emplace_back(sp.data(), sp.size());
    }
    return;
  }
  std::size_t tokenStart = 0;
  std::size_t i = 0;
  std::size_t const last = sp.size() - delim.size();
  while (i <= last) {
    if (std::memcmp(sp.data() + i, delim.data(), delim.size()) == 0) {
      if (!ignoreEmpty || i != tokenStart) {
        out.emplace_back(sp.data() + tokenStart, i - tokenStart);
      }
      i += delim.size();
      tokenStart = i;
    } else {
      ++i;
    }
  }
  if (!ignoreEmpty || tokenStart != sp.size()) {
    out.emplace_back(sp.data() + tokenStart, sp.size() - tokenStart);
  }
}

} // namespace

void internalSplit(char delim, StringPiece sp, std::vector<StringPiece>& out, bool ignoreEmpty) {
  if (!ignoreEmpty) {
    simdSplitByChar(delim, sp, out);
    return;
  }
  scalarSplit(delim, sp, out, ignoreEmpty);
}

void internalSplit(char delim, StringPiece sp, std::vector<std::string>& out, bool ignoreEmpty) {
  scalarSplit(delim, sp, out, ignoreEmpty);
}

void internalSplit(StringPiece delim, StringPiece sp, std::vector<StringPiece>& out, bool ignoreEmpty) {
  scalarSplit(delim, sp, out, ignoreEmpty);
}

void internalSplit(StringPiece delim, StringPiece sp, std::vector<std::string>& out, bool ignoreEmpty) {
  scalarSplit(delim, sp, out, ignoreEmpty);
}

std::size_t delimCountTokens(char delim, StringPiece sp, bool ignoreEmpty) noexcept {
  if (sp.empty()) {
    return ignoreEmpty ? 0 : 1;
  }
  std::size_t count = 0;
  char const* tokenStart = sp.begin();
  for (char const* p = sp.begin(); p != sp.end(); ++p) {
    if (*p == delim) {
      if (!ignoreEmpty || p != tokenStart) {
        ++count;
      }
      tokenStart = p + 1;
    }
  }
  if (!ignoreEmpty || tokenStart != sp.end()) {
    ++count;
  }
  return count;
}

std::size_t delimCountTokens(StringPiece delim, StringPiece sp, bool ignoreEmpty) noexcept {
  if (delim.empty() || delim.size() > sp.size()) {
    return !sp.empty() ? 1 : (ignoreEmpty ? 0 : 1);
  }
  std::size_t count = 0;
  std::size_t tokenStart = 0;
  std::size_t i = 0;
  std::size_t const last = sp.size() - delim.size();
  while (i <= last) {
    if (std::memcmp(sp.data() + i, delim.data(), delim.size()) == 0) {
      if (!ignoreEmpty || i != tokenStart) {
        ++count;
      }
      i += delim.size();
      tokenStart = i;
    } else {
      ++i;
    }
  }
  if (!ignoreEmpty || tokenStart != sp.size()) {
    ++count;
  }
  return count;
}

} // namespace detail
} // namespace zelko

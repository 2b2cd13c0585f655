// Reading JSON, JSON5 and commented JSON into dynamic values.
#include <zelko/json/json.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <vector>

#include <zelko/Conv.h>
#include <zelko/Unicode.h>
#include <zelko/json/detail/DocumentArena.h>
#include <zelko/lang/Exception.h>

namespace zelko {
namespace json {
namespace {

inline bool isDigit(int c) noexcept {
  return static_cast<unsigned>(c - '0') < 10u;
}

inline int hexValue(int c) noexcept {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr double kPowersOf10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kPowersOf10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// How many of the eight bytes at p are decimal digits before the first that
// is not, and their value: one pass over the word instead of a branch per
// digit (numbers' lengths vary too much to predict).
inline unsigned leadingDigits(char const* p, std::uint64_t& value) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t zeros = 0x3030303030303030ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A byte is not a digit when it is at or above 0x80, at or above ':'
  // (adding 0x46 sets its high bit) or below '0' (subtracting borrows).
  // Carries and borrows only run into later bytes, past the first such byte.
  std::uint64_t const digits = w - zeros;
  std::uint64_t const stops = (w | (w + 0x4646464646464646ULL) | digits) & highs;
  unsigned const n = stops == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The digits move to the word's top, zeros in front: the value of eight.
  std::uint64_t d = digits << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  value = static_cast<std::uint32_t>(d);
  return n;
}

inline bool isIdentStart(int c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

class Cursor {
 public:
  Cursor(StringPiece text, serialization_opts const& opts, metadata_map* table)
      : pos_(text.begin()),
        end_(text.end()),
        opts_(opts),
        table_(table),
        maxDepth_(std::min(opts.max_depth, kMaxDepthCeiling)) {}

  dynamic parseTop() {
    dynamic result;
    readValue(result);
    if (table_ != nullptr) {
      table_->emplace(&result, parse_metadata{0, 0});
    }
    skipBlanks();
    if (pos_ != end_ && current() != 0) {
      raise("parsing didn't consume all input");
    }
    return result;
  }

 private:
  // The byte at the cursor as a signed byte, or -1 at the end.
  int current() const noexcept { return pos_ < end_ ? static_cast<signed char>(*pos_) : -1; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  [[noreturn]] ZELKO_NOINLINE void raise(char const* message) const {
    std::string msg = "json parse error on line ";
    toAppend(line_, &msg);
    if (pos_ < end_) {
      msg += " near `";
      msg.append(pos_, std::min<std::size_t>(16, remaining()));
      msg += '\'';
    }
    msg += ": ";
    msg += message;
    throw_exception<parse_error>(msg);
  }
  [[noreturn]] void raise(std::string const& message) const { raise(message.c_str()); }

  void expectChar(char c) {
    if (current() != c) {
      char msg[] = "expected ' '";
      msg[10] = c;
      raise(msg);
    }
    ++pos_;
  }

  // Values are mostly preceded by nothing or by a single space: settle those
  // here and leave runs, line feeds and comments to the loop.
  ZELKO_ALWAYS_INLINE void skipBlanks() {
    if (ZELKO_LIKELY(pos_ < end_)) {
      auto const c = static_cast<unsigned char>(*pos_);
      if (c > ' ' && c != '/') {
        return;
      }
      if (c == ' ' && end_ - pos_ >= 2) {
        auto const n = static_cast<unsigned char>(pos_[1]);
        if (n > ' ' && n != '/') {
          ++pos_;
          return;
        }
      }
    }
    skipBlanksSlow();
  }

  ZELKO_NOINLINE void skipBlanksSlow() {
    for (;;) {
      char const* const before = pos_;
      while (pos_ < end_) {
        char const c = *pos_;
        if (c == ' ' || c == '\t' || c == '\r') {
          ++pos_;
        } else if (c == '\n') {
          ++line_;
          ++pos_;
        } else if (opts_.json5 && (c == '\v' || c == '\f')) {
          ++pos_;
        } else {
          break;
        }
      }
      if (opts_.json5 && remaining() >= 2 && pos_[0] == '/') {
        if (pos_[1] == '/') {
          pos_ += 2;
          while (pos_ < end_) {
            char const c = *pos_++;
            if (c == '\n') {
              ++line_;
              break;
            }
            if (c == '\r') {
              break;
            }
          }
        } else if (pos_[1] == '*') {
          char const* p = pos_ + 2;
          std::uint32_t lines = 0;
          for (;;) {
            if (end_ - p < 2) {
              raise("unterminated block comment");
            }
            if (p[0] == '*' && p[1] == '/') {
              break;
            }
            if (*p == '\n') {
              ++lines;
            }
            ++p;
          }
          line_ += lines;
          pos_ = p + 2;
        }
      }
      if (pos_ == before) {
        return;
      }
    }
  }

  struct DepthGuard {
    explicit DepthGuard(std::uint32_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    std::uint32_t& depth;
  };

  // Values are built where they end up: `out` holds null on entry (nothing to
  // release), and each reader constructs the value into it.
  template <class... Args>
  static void place(dynamic& out, Args&&... args) {
    ::new (&out) dynamic(std::forward<Args>(args)...);
  }

  // Reads the value at the cursor into `out`, which holds null.
  void readValue(dynamic& out) {
    if (depth_ > maxDepth_) {
      raise("recursion limit exceeded");
    }
    DepthGuard guard(depth_);
    skipBlanks();
    int const c = current();
    switch (c) {
      case '{': readObject(out); return;
      case '[': readArray(out); return;
      case '"': place(out, readStringPiece('"')); return;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        readNumber(out);
        return;
      default: break;
    }
    if (opts_.json5 && c == '\'') {
      place(out, readStringPiece('\''));
    } else if (opts_.json5 && (c == '+' || c == '.')) {
      readNumber(out);
    } else {
      place(out, readKeyword());
    }
  }

  void readObject(dynamic& out) {
    ++pos_;
    place(out, dynamic::ObjectImpl());
    auto& obj = out.getObject();
    skipBlanks();
    if (current() == '}') {
      ++pos_;
      return;
    }
    bool const dupesFail = opts_.int_keys_as_strings || opts_.reject_duplicate_keys;
    // Sibling objects tend to share a shape: the table starts at the size of
    // the last object read at this depth (up to one chunk), so that it is
    // allocated once.
    std::uint32_t const level = depth_;
    if (level < shapeHints_.size() && shapeHints_[level] != 0) {
      obj.reserve(shapeHints_[level]);
    }
    // Members go straight into the table: a string key is built in its node
    // from the text, and the value is read into the node (nodes never move).
    for (;;) {
      int const c = current();
      std::pair<dynamic::item_iterator, bool> r;
      if (c == '"' || (opts_.json5 && c == '\'')) {
        if (depth_ > maxDepth_) {
          raise("recursion limit exceeded"); // the key is one level down, like any value
        }
        r = obj.tryEmplace(readStringPiece(static_cast<char>(c)));
      } else {
        r = obj.tryEmplace(readOtherKey());
      }
      std::uint32_t const keyLine = line_;
      skipBlanks();
      expectChar(':');
      skipBlanks();
      std::uint32_t const valueLine = line_;
      dynamic& slot = r.first->second;
      if (!r.second) {
        if (dupesFail) {
          // A duplicate fails where it stands in the text, after its value.
          dynamic ignored;
          readValue(ignored);
          raise("duplicate key inserted");
        }
        slot = nullptr; // the last of equal keys wins
      }
      readValue(slot);
      if (table_ != nullptr) {
        (*table_)[&slot] = parse_metadata{keyLine, valueLine};
      }
      skipBlanks();
      if (current() != ',') {
        break;
      }
      ++pos_;
      skipBlanks();
      if ((opts_.json5 || opts_.trailing_commas) && current() == '}') {
        break;
      }
    }
    expectChar('}');
    if (level < shapeHints_.size()) {
      shapeHints_[level] = static_cast<std::uint8_t>(std::min<std::size_t>(obj.size(), kShapeHintMax));
    }
  }

  // A key that is not a quoted string: a JSON5 identifier, or any value
  // (accepted only as the key options allow).
  dynamic readOtherKey() {
    dynamic key;
    if (opts_.json5 && isIdentStart(current())) {
      char const* start = pos_;
      while (pos_ < end_ && (isIdentStart(*pos_) || isDigit(*pos_))) {
        ++pos_;
      }
      place(key, StringPiece(start, pos_));
      return key;
    }
    readValue(key);
    if (key.isInt() && opts_.int_keys_as_strings) {
      key = key.asString();
    } else if (!key.isString() && !opts_.keys_any_type) {
      raise(opts_.int_keys_as_strings ? "expected string or integer for object key"
                                      : "expected string for object key");
    }
    return key;
  }

  void readArray(dynamic& out) {
    ++pos_;
    skipBlanks();
    if (current() == ']') {
      ++pos_;
      place(out, dynamic::Array_t());
      return;
    }
    // Elements are read in place onto a stack kept for this depth (deeper
    // arrays have their own, so it never moves under an element being read)
    // and move into an array of the exact size at the end: no regrowth.
    auto& stack = elementStack(depth_);
    std::size_t const lineBase = lines_.size();
    for (;;) {
      if ((opts_.json5 || opts_.trailing_commas) && current() == ']') {
        break;
      }
      readValue(stack.emplace_back());
      if (table_ != nullptr) {
        lines_.push_back(line_);
      }
      skipBlanks();
      if (current() != ',') {
        break;
      }
      ++pos_;
      skipBlanks();
    }
    expectChar(']');
    place(out, dynamic::Array_t(std::make_move_iterator(stack.begin()), std::make_move_iterator(stack.end())));
    stack.clear();
    if (table_ != nullptr) {
      auto& arr = out.getArray();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        table_->emplace(&arr[i], parse_metadata{0, lines_[lineBase + i]});
      }
      lines_.resize(lineBase);
    }
  }

  std::vector<dynamic>& elementStack(std::uint32_t level) {
    while (elementStacks_.size() <= level) {
      elementStacks_.emplace_back(); // a deque: the other stacks stay where they are
    }
    return elementStacks_[level];
  }


  // The first byte at or after p that ends a plain run of a string: the
  // quote, a backslash or a line feed (and in JSON5 a carriage return).
  char const* plainRunEnd(char const* p, char quote) const noexcept {
    __m128i const q = _mm_set1_epi8(quote);
    __m128i const bs = _mm_set1_epi8('\\');
    __m128i const lf = _mm_set1_epi8('\n');
    __m128i const cr = _mm_set1_epi8(opts_.json5 ? '\r' : '\n');
    while (end_ - p >= 16) {
      __m128i const w = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
      __m128i const hits = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(w, q), _mm_cmpeq_epi8(w, bs)),
          _mm_or_si128(_mm_cmpeq_epi8(w, lf), _mm_cmpeq_epi8(w, cr)));
      auto const mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) {
        return p + __builtin_ctz(mask);
      }
      p += 16;
    }
    while (p < end_) {
      char const ch = *p;
      if (ch == quote || ch == '\\' || ch == '\n' || (opts_.json5 && ch == '\r')) {
        return p;
      }
      ++p;
    }
    return p;
  }

  // The text of the string at the cursor (at its opening quote): a piece of
  // the input when it has no escapes, else of the decoding buffer, valid
  // until the next string is read.
  StringPiece readStringPiece(char quote) {
    ++pos_;
    std::string& out = stringBuffer_;
    out.clear();
    for (bool first = true;; first = false) {
      char const* start = pos_;
      char const* p = plainRunEnd(pos_, quote);
      // A line feed ends the run only so that it can be counted here.
      while (p < end_ && *p == '\n' && !opts_.json5) {
        ++line_;
        p = plainRunEnd(p + 1, quote);
      }
      if (first && p < end_ && *p == quote) {
        pos_ = p + 1;
        return StringPiece(start, p);
      }
      out.append(start, static_cast<std::size_t>(p - start));
      pos_ = p;
      if (pos_ == end_) {
        raise("unterminated string");
      }
      char const c = *pos_;
      if (c == '\n' || c == '\r') {
        raise("unescaped newline in string");
      }
      if (c == quote) {
        ++pos_;
        return StringPiece(out);
      }

      ++pos_; // the backslash
      int const e = current();
      if (opts_.json5) {
        if (e == '\r') {
          ++pos_;
          if (current() == '\n') {
            ++line_;
            ++pos_;
          }
          continue;
        }
        if (e == '\n') {
          ++line_;
          ++pos_;
          continue;
        }
        if (e == '\'') {
          out.push_back('\'');
          ++pos_;
          continue;
        }
      }
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          ++pos_;
          readUnicodeEscape(out);
          continue;
        default: {
          std::string msg = "unknown escape ";
          toAppend(e, &msg);
          msg += " in string";
          raise(msg);
        }
      }
      ++pos_;
    }
  }

  unsigned readHex4() {
    if (remaining() < 4) {
      raise("expected 4 hex digits");
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int const h = hexValue(static_cast<unsigned char>(pos_[i]));
      if (h < 0) {
        raise("invalid hex digit");
      }
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return v;
  }

  void readUnicodeEscape(std::string& out) {
    unsigned const u = readHex4();
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (remaining() < 2 || pos_[0] != '\\' || pos_[1] != 'u') {
        raise("expected another unicode escape for second half of surrogate pair");
      }
      pos_ += 2;
      unsigned const v = readHex4();
      if (v < 0xDC00 || v > 0xDFFF) {
        raise("second character in surrogate pair is invalid");
      }
      cp = 0x10000 + (u - 0xD800) * 0x400 + (v - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      raise("invalid unicode code point (in range [0xdc00,0xdfff])");
    }
    appendCodePointToUtf8(cp, out);
  }

  // Appends to m the digits at p, at most maxDigits of them (a longer run is
  // left for the caller to notice), and moves p past them.
  std::uint64_t readDigitRun(char const*& p, std::uint64_t m, std::ptrdiff_t maxDigits) const noexcept {
    char const* const start = p;
    while (end_ - p >= 8) {
      std::uint64_t v;
      unsigned const n = leadingDigits(p, v);
      if (p - start + n > maxDigits) {
        break;
      }
      m = m * kPowersOf10Int[n] + v;
      p += n;
      if (n < 8) {
        return m;
      }
    }
    while (p < end_ && isDigit(*p) && p - start < maxDigits) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    return m;
  }

  void readNumber(dynamic& out) {
    if (!opts_.json5 && !opts_.numbers_as_strings && readPlainNumber(out)) {
      return;
    }
    place(out, readNumberText());
  }

  // The common shapes, -?digits[.digits][e[+-]digits] without leading zeros,
  // converted in the same pass that scans them. False (nothing consumed)
  // for anything else, which readNumberText takes.
  bool readPlainNumber(dynamic& out) {
    char const* p = pos_;
    bool const neg = *p == '-';
    p += neg ? 1 : 0;
    char const* const intStart = p;
    std::uint64_t m = readDigitRun(p, 0, 19);
    auto const intDigits = p - intStart;
    if (intDigits == 0 || (intStart[0] == '0' && intDigits > 1) || (p < end_ && isDigit(*p))) {
      return false;
    }
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      if (intDigits > 18) {
        return false;
      }
      auto const v = static_cast<std::int64_t>(m);
      place(out, neg ? -v : v);
      pos_ = p;
      skipBlanks(); // as readNumberText does after integers: errors show the same text
      return true;
    }
    // Digits beyond what the mantissa holds send the text to the full parser.
    int exp10 = 0;
    if (*p == '.') {
      ++p;
      char const* const fracStart = p;
      if (m == 0) {
        // Zeros before the first significant digit take no mantissa room.
        while (p < end_ && *p == '0') {
          ++p;
        }
      }
      m = readDigitRun(p, m, m == 0 ? 19 : 19 - intDigits);
      if (p == fracStart || (p < end_ && isDigit(*p))) {
        return false;
      }
      exp10 = -static_cast<int>(p - fracStart);
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool const expNeg = p < end_ && *p == '-';
      if (p < end_ && (*p == '-' || *p == '+')) {
        ++p;
      }
      char const* const expStart = p;
      int e = 0;
      while (p < end_ && isDigit(*p)) {
        if (e < 100000) {
          e = e * 10 + (*p - '0');
        }
        ++p;
      }
      if (p == expStart) {
        return false;
      }
      exp10 += expNeg ? -e : e;
    }
    double d;
    // Exact inputs, one correctly rounded operation: the same double as the
    // full conversion gives.
    constexpr std::uint64_t kExactMantissa = std::uint64_t(1) << 53;
    if (m <= kExactMantissa && exp10 >= -22 && exp10 <= 22) {
      d = static_cast<double>(m);
      d = exp10 >= 0 ? d * kPowersOf10[exp10] : d / kPowersOf10[-exp10];
      d = neg ? -d : d;
    } else {
      d = to<double>(StringPiece(pos_, p));
    }
    place(out, d);
    pos_ = p;
    return true;
  }


  dynamic readNumberText() {
    int const c0 = current();
    if (c0 == '-' && remaining() >= 9 && std::memcmp(pos_, "-Infinity", 9) == 0) {
      pos_ += 9;
      return opts_.numbers_as_strings ? dynamic("-Infinity")
                                      : dynamic(-std::numeric_limits<double>::infinity());
    }
    if (opts_.json5 && c0 == '+' && remaining() >= 9 && std::memcmp(pos_, "+Infinity", 9) == 0) {
      pos_ += 9;
      return opts_.numbers_as_strings ? dynamic("+Infinity")
                                      : dynamic(std::numeric_limits<double>::infinity());
    }
    char const* const ip = pos_;
    int const first = current();
    if (isDigit(first) || first == '+' || first == '-') {
      ++pos_;
      while (pos_ < end_ && isDigit(*pos_)) {
        ++pos_;
      }
    }
    auto const n = static_cast<std::size_t>(pos_ - ip);
    bool const isSigned = c0 == '+' || c0 == '-';
    if (isSigned && n == 1 && !(opts_.json5 && current() == '.')) {
      raise(c0 == '-' ? "expected digits after `-`" : "expected digits after `+`");
    }
    bool const singleZero = (n == 1 && ip[0] == '0') || (n == 2 && isSigned && ip[1] == '0');
    if (opts_.json5 && singleZero && (current() == 'x' || current() == 'X')) {
      return readHex(ip, c0 == '-');
    }
    if (opts_.json5 && n >= 1 && !singleZero) {
      std::size_t const digit0 = isSigned ? 1 : 0;
      if (n > digit0 && ip[digit0] == '0') {
        raise("leading zeros in numbers are not allowed");
      }
    }
    int const c = current();
    if (c != '.' && c != 'e' && c != 'E') {
      if (opts_.numbers_as_strings) {
        return dynamic(StringPiece(ip, n));
      }
      dynamic value = readInteger(ip, n, c0);
      skipBlanks();
      return value;
    }
    if (c == '.') {
      ++pos_;
      while (pos_ < end_ && isDigit(*pos_)) {
        ++pos_;
      }
    }
    if (current() == 'e' || current() == 'E') {
      ++pos_;
      if (current() == '+' || current() == '-') {
        ++pos_;
      }
      while (pos_ < end_ && isDigit(*pos_)) {
        ++pos_;
      }
    }
    StringPiece const text(ip, pos_);
    if (opts_.numbers_as_strings) {
      return dynamic(text);
    }
    return dynamic(to<double>(text));
  }

  dynamic readInteger(char const* ip, std::size_t n, int c0) {
    // Plain runs of up to 18 digits cannot overflow: convert them here.
    bool const neg = c0 == '-';
    std::size_t const digits = neg ? n - 1 : n;
    if (c0 != '+' && digits <= 18) {
      std::int64_t v = 0;
      for (char const* p = ip + (neg ? 1 : 0); p < ip + n; ++p) {
        v = v * 10 + (*p - '0');
      }
      return dynamic(neg ? -v : v);
    }
    StringPiece const limit = neg ? StringPiece("-9223372036854775808") : StringPiece("9223372036854775807");
    StringPiece const text(ip, n);
    if (n < limit.size() || !opts_.big_ints_as_doubles ||
        (n == limit.size() && text.compare(limit) <= 0)) {
      return dynamic(to<std::int64_t>(text));
    }
    return dynamic(to<double>(text));
  }

  dynamic readHex(char const* ip, bool negative) {
    ++pos_; // the 'x'
    char const* const digits = pos_;
    while (pos_ < end_ && hexValue(static_cast<unsigned char>(*pos_)) >= 0) {
      ++pos_;
    }
    if (pos_ == digits) {
      raise("expected hex digits after '0x'");
    }
    if (opts_.numbers_as_strings) {
      return dynamic(StringPiece(ip, pos_));
    }
    std::uint64_t m = 0;
    bool overflow = false;
    for (char const* p = digits; p < pos_; ++p) {
      if (m >> 60 != 0) {
        overflow = true;
        break;
      }
      m = m * 16 + static_cast<unsigned>(hexValue(static_cast<unsigned char>(*p)));
    }
    dynamic value;
    constexpr std::uint64_t kTwo63 = std::uint64_t(1) << 63;
    if (!overflow && m < kTwo63) {
      auto const v = static_cast<std::int64_t>(m);
      value = negative ? -v : v;
    } else if (!overflow && negative && m == kTwo63) {
      value = std::numeric_limits<std::int64_t>::min();
    } else if (opts_.big_ints_as_doubles) {
      double d = 0;
      for (char const* p = digits; p < pos_; ++p) {
        d = d * 16 + hexValue(static_cast<unsigned char>(*p));
      }
      if (!std::isfinite(d)) {
        raise("hex literal out of range");
      }
      value = negative ? -d : d;
    } else {
      raise("hex literal out of range");
    }
    skipBlanks();
    return value;
  }

  bool matchKeyword(char const* word, std::size_t n) {
    if (remaining() >= n && std::memcmp(pos_, word, n) == 0) {
      pos_ += n;
      return true;
    }
    return false;
  }

  dynamic readKeyword() {
    if (matchKeyword("true", 4)) {
      return dynamic(true);
    }
    if (matchKeyword("false", 5)) {
      return dynamic(false);
    }
    if (matchKeyword("null", 4)) {
      return dynamic(nullptr);
    }
    if (matchKeyword("Infinity", 8)) {
      return opts_.numbers_as_strings ? dynamic("Infinity")
                                      : dynamic(std::numeric_limits<double>::infinity());
    }
    if (matchKeyword("NaN", 3)) {
      return opts_.numbers_as_strings ? dynamic("NaN")
                                      : dynamic(std::numeric_limits<double>::quiet_NaN());
    }
    raise("expected json value");
  }

  char const* pos_;
  char const* const end_;
  serialization_opts const& opts_;
  metadata_map* const table_;
  std::uint32_t const maxDepth_;
  std::uint32_t line_ = 0;
  std::uint32_t depth_ = 0;
  static constexpr std::size_t kShapeHintMax = 14;
  std::array<std::uint8_t, 64> shapeHints_{};
  std::deque<std::vector<dynamic>> elementStacks_;
  std::string stringBuffer_;
  std::vector<std::uint32_t> lines_;
};

} // namespace

std::string stripComments(StringPiece text) {
  enum class State { Code, String, Block, Line };
  std::string out;
  out.reserve(text.size());
  State state = State::Code;
  char const* p = text.begin();
  char const* const e = text.end();
  while (p < e) {
    char const c = *p;
    switch (state) {
      case State::Code:
        if (c == '/' && e - p >= 2 && p[1] == '*') {
          state = State::Block;
          p += 2;
          continue;
        }
        if (c == '/' && e - p >= 2 && p[1] == '/') {
          state = State::Line;
          p += 2;
          continue;
        }
        if (c == '"') {
          state = State::String;
        }
        out.push_back(c);
        ++p;
        break;
      case State::String:
        if (c == '\\') {
          if (e - p < 2) {
            throw_exception<std::logic_error>("Invalid JSONC: string is not terminated");
          }
          out.append(p, 2);
          p += 2;
          continue;
        }
        if (c == '"') {
          state = State::Code;
        }
        out.push_back(c);
        ++p;
        break;
      case State::Block:
        if (c == '*' && e - p >= 2 && p[1] == '/') {
          state = State::Code;
          p += 2;
          continue;
        }
        if (c == '\n') {
          out.push_back(c);
        }
        ++p;
        break;
      case State::Line:
        if (c == '\n') {
          out.push_back(c);
          state = State::Code;
        }
        ++p;
        break;
    }
  }
  return out;
}

} // namespace json

dynamic parseJson(StringPiece text) {
  return parseJson(text, json::serialization_opts());
}

dynamic parseJson(StringPiece text, json::serialization_opts const& opts) {
  detail::DocumentArenaScope arena(text.size());
  return json::Cursor(text, opts, nullptr).parseTop();
}

dynamic parseJson5(StringPiece text) {
  json::serialization_opts opts;
  opts.json5 = true;
  return parseJson(text, opts);
}

dynamic parseJsonWithMetadata(StringPiece text, json::metadata_map* table) {
  return parseJsonWithMetadata(text, json::serialization_opts(), table);
}

dynamic parseJsonWithMetadata(
    StringPiece text, json::serialization_opts const& opts, json::metadata_map* table) {
  detail::DocumentArenaScope arena(text.size());
  return json::Cursor(text, opts, table).parseTop();
}

} // namespace zelko

// Writing dynamic values as JSON text, and the JSON string escaping.
#include <zelko/json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/Conv.h>
#include <zelko/Unicode.h>
#include <zelko/lang/Exception.h>

namespace zelko {
namespace json {
namespace {

struct WriteContext {
  WriteContext const* parent;
  dynamic const& key;
  bool is_key;
};

std::string serializeOrDefault(dynamic const& key, char const* fallback) noexcept;

std::string describeContextPath(WriteContext const* ctx) {
  std::vector<WriteContext const*> chain;
  for (auto* c = ctx; c != nullptr; c = c->parent) {
    chain.push_back(c);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) {
      out += "->";
    }
    out += serializeOrDefault((*it)->key, "<unprintable>");
  }
  return out;
}

std::string describeLocation(WriteContext const* ctx) {
  if (ctx == nullptr) {
    return "<undefined location>";
  }
  std::string out = ctx->is_key ? "key" : "value";
  out += " at ";
  out += describeContextPath(ctx);
  return out;
}

char const kHex[] = "0123456789abcdef";

void appendU16Escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// The first byte of the word (little-endian) that is below 0x20, at or above
// 0x80, a quote or a backslash, or 8 when there is none. Borrows may flag
// bytes after a real match, never before one.
inline unsigned firstSpecialByte(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t const quote = w ^ (ones * '"');
  std::uint64_t const slash = w ^ (ones * '\\');
  // Bytes with the high bit set are special by themselves; the three
  // borrow tests only count for bytes whose high bit is clear.
  std::uint64_t const low =
      ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash);
  std::uint64_t const hits = (low | w) & highs;
  return hits == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(hits)) / 8;
}

inline bool inEscapeSet(unsigned char c, serialization_opts const& opts) noexcept {
  return c >= 0x20 && c < 0x80 && ((opts.ascii_escape_set[c / 64] >> (c % 64)) & 1) != 0;
}

template <bool Extra>
inline bool needsAttention(unsigned char c, serialization_opts const& opts) noexcept {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
    return true;
  }
  if constexpr (Extra) {
    return inEscapeSet(c, opts);
  }
  return false;
}

template <bool Extra>
unsigned char const* safeRunEnd(
    unsigned char const* p, unsigned char const* e, serialization_opts const& opts) noexcept {
  if constexpr (Extra) {
    while (p < e && !needsAttention<true>(*p, opts)) {
      ++p;
    }
    return p;
  } else {
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      unsigned const i = firstSpecialByte(w);
      if (i < 8) {
        return p + i;
      }
      p += 8;
    }
    if (p < e) {
      std::uint64_t w = 0;
      auto const n = static_cast<std::size_t>(e - p);
      std::memcpy(&w, p, n);
      unsigned const i = firstSpecialByte(w);
      return i < n ? p + i : e;
    }
    return p;
  }
}

} // namespace

template <bool Extra>
void escapeStringImpl(StringPiece input, std::string& out, serialization_opts const& opts) {
  auto const* p = reinterpret_cast<unsigned char const*>(input.begin());
  auto const* const e = reinterpret_cast<unsigned char const*>(input.end());
  auto const* q = p;
  bool const validate = (opts.check_utf8 || opts.replace_bad_utf8) && !opts.escape_non_ascii;
  out.push_back('"');
  while (p < e) {
    auto const* runEnd = safeRunEnd<Extra>(p, e, opts);
    if (runEnd != p) {
      out.append(reinterpret_cast<char const*>(p), static_cast<std::size_t>(runEnd - p));
      p = q = runEnd;
      if (p == e) {
        break;
      }
    }
    if (validate && q == p) {
      char32_t const cp = utf8ToCodePoint(q, e, opts.replace_bad_utf8);
      if (opts.replace_bad_utf8 && cp == 0xFFFD) {
        out.append("\xEF\xBF\xBD");
        p = q;
        continue;
      }
    }
    unsigned char const b = *p;
    bool escapeExtra = false;
    if constexpr (Extra) {
      escapeExtra = inEscapeSet(b, opts);
    }
    if ((opts.escape_non_ascii && b >= 0x80) || escapeExtra) {
      char32_t const cp = utf8ToCodePoint(p, e, opts.replace_bad_utf8);
      if (cp < 0x10000) {
        appendU16Escape(out, static_cast<unsigned>(cp));
      } else {
        unsigned const v = static_cast<unsigned>(cp) - 0x10000;
        appendU16Escape(out, 0xD800 + (v >> 10));
        appendU16Escape(out, 0xDC00 + (v & 0x3FF));
      }
      continue;
    }
    if (b == '"' || b == '\\') {
      char const esc[2] = {'\\', static_cast<char>(b)};
      out.append(esc, 2);
    } else if (b < 0x20) {
      switch (b) {
        case 0x08: out.append("\\b"); break;
        case 0x09: out.append("\\t"); break;
        case 0x0A: out.append("\\n"); break;
        case 0x0C: out.append("\\f"); break;
        case 0x0D: out.append("\\r"); break;
        default: {
          char const esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
    } else {
      out.push_back(static_cast<char>(b));
    }
    ++p;
  }
  out.push_back('"');
}

template void escapeStringImpl<false>(StringPiece, std::string&, serialization_opts const&);
template void escapeStringImpl<true>(StringPiece, std::string&, serialization_opts const&);

void escapeString(StringPiece input, std::string& out, serialization_opts const& opts) {
  if (opts.ascii_escape_set[0] != 0 || opts.ascii_escape_set[1] != 0 || opts.escape_non_ascii) {
    escapeStringImpl<true>(input, out, opts);
    return;
  }
  if (input.size() > 32) {
    escapeStringImpl<false>(input, out, opts);
    return;
  }
  for (char ch : input) {
    auto const c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      escapeStringImpl<false>(input, out, opts);
      return;
    }
  }
  char buf[34];
  buf[0] = '"';
  if (!input.empty()) {
    std::memcpy(buf + 1, input.data(), input.size());
  }
  buf[input.size() + 1] = '"';
  out.append(buf, input.size() + 2);
}

std::array<std::uint64_t, 2> buildExtraAsciiToEscapeBitmap(StringPiece chars) {
  std::array<std::uint64_t, 2> words{{0, 0}};
  for (char ch : chars) {
    auto const c = static_cast<signed char>(ch);
    if (c >= 0x20) {
      words[c / 64] |= std::uint64_t(1) << (c % 64);
    }
  }
  return words;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The count of decimal digits of m (1 for 0).
int decimalDigits(std::uint64_t m) noexcept {
  static constexpr std::uint64_t kPowers[] = {
      1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
      1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
      100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
      1000000000000000000ULL, 10000000000000000000ULL};
  // log10(2) is about 1233 / 4096.
  int const t = (64 - __builtin_clzll(m | 1)) * 1233 >> 12;
  return t + (m >= kPowers[t] ? 1 : 0);
}

// Writes v below 10^8 as exactly eight digits at p: four independent pairs.
void writeEightDigits(std::uint32_t v, char* p) noexcept {
  std::uint32_t const hi = v / 10000;
  std::uint32_t const lo = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
}

// Writes the decimal digits of m so that the last ends just before `end`.
// Groups of eight are split off first, so that the rest runs on 32 bits.
void writeDigits(std::uint64_t m, char* end) noexcept {
  while (m >= 100000000) {
    end -= 8;
    writeEightDigits(static_cast<std::uint32_t>(m % 100000000), end);
    m /= 100000000;
  }
  auto v = static_cast<std::uint32_t>(m);
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(end - 2, kDigitPairs + 2 * v, 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// The text of a finite double exactly as the format library's "{}" writes
// it (shortest digits that read back; plain notation for decimal exponents
// -4 to 15, else d.ddde+XX), from the library's shortest-digit search but
// without its general formatting machinery, which costs as much again.
std::size_t shortestDouble(double x, char* buf) noexcept {
  char* p = buf;
  if (std::signbit(x)) {
    *p++ = '-';
    x = -x;
  }
  if (x == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - buf);
  }
  auto const dec = fmt::detail::dragonbox::to_decimal(x);
  std::uint64_t const m = dec.significand;
  int const n = decimalDigits(m);
  int const outExp = dec.exponent + n - 1;
  // Digits go straight to their final place (a point is made room for by
  // moving the digits before it one byte left): assembling them elsewhere
  // and copying stalls on the store just made.
  if (outExp < -4 || outExp >= 16) {
    writeDigits(m, p + 1 + n);
    p[0] = p[1];
    if (n > 1) {
      p[1] = '.';
      p += n + 1;
    } else {
      p += 1;
    }
    *p++ = 'e';
    *p++ = outExp < 0 ? '-' : '+';
    int const e = outExp < 0 ? -outExp : outExp;
    if (e >= 100) {
      *p++ = static_cast<char>('0' + e / 100);
    }
    *p++ = static_cast<char>('0' + e / 10 % 10);
    *p++ = static_cast<char>('0' + e % 10);
  } else if (dec.exponent >= 0) {
    writeDigits(m, p + n);
    p += n;
    std::memset(p, '0', static_cast<std::size_t>(dec.exponent));
    p += dec.exponent;
  } else if (outExp >= 0) {
    writeDigits(m, p + 1 + n);
    int const whole = outExp + 1;
    for (int i = 0; i < whole; ++i) {
      p[i] = p[i + 1];
    }
    p[whole] = '.';
    p += n + 1;
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-outExp - 1));
    p += -outExp - 1;
    writeDigits(m, p + n);
    p += n;
  }
  return static_cast<std::size_t>(p - buf);
}

// The output string written through a cursor. Room is made a window at a
// time (the string's capacity still grows geometrically), so that each piece
// of output costs a copy rather than a call that checks and grows the
// string, and at most one window is ever filled ahead of the text.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), size_(s.size()) { open(0); }
  ~Sink() { s_.resize(size_); }
  Sink(Sink const&) = delete;
  Sink& operator=(Sink const&) = delete;

  // Room for n more bytes: write them, then commit the end.
  char* reserve(std::size_t n) {
    if (ZELKO_UNLIKELY(cap_ - size_ < n)) {
      open(n);
    }
    return data_ + size_;
  }
  void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }

  void push_back(char c) {
    *reserve(1) = c;
    ++size_;
  }
  void append(char const* p, std::size_t n) {
    std::memcpy(reserve(n), p, n);
    size_ += n;
  }
  void append(char const* text) { append(text, std::strlen(text)); }
  void append(std::size_t n, char c) {
    std::memset(reserve(n), c, n);
    size_ += n;
  }

  // The string holding exactly what was written, for writers that append to
  // a string themselves; call resume() before writing here again.
  std::string& string() {
    s_.resize(size_);
    return s_;
  }
  void resume() {
    size_ = s_.size();
    open(0);
  }

 private:
  // Room for at least n bytes past the text written so far: a window as
  // large as the text (at least 256 bytes, at most 64 KB).
  ZELKO_NOINLINE void open(std::size_t n) {
    std::size_t const window = std::clamp<std::size_t>(size_, 256, 64 * 1024);
    cap_ = size_ + std::max(n, window);
    s_.resize(cap_);
    data_ = s_.data();
  }

  std::string& s_;
  std::size_t size_;
  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

// The first byte of the word that must be escaped whatever the options (a
// control character, a quote or a backslash), or 8. Bytes from 0x80 pass.
inline unsigned firstRequiredEscape(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t const quote = w ^ (ones * '"');
  std::uint64_t const slash = w ^ (ones * '\\');
  std::uint64_t const hits =
      (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
  return hits == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(hits)) / 8;
}

// The quoted literal of a string with only the escapes every option set
// needs (what escapeString writes when no option asks for more), straight
// into the sink.
void writeRequiredEscapes(StringPiece input, Sink& sink) {
  // Six bytes per input byte at most (\u00XX), and the quotes.
  char* w = sink.reserve(input.size() * 6 + 2);
  char const* p = input.begin();
  char const* const e = input.end();
  *w++ = '"';
  for (;;) {
    char const* run = p;
    while (e - run >= 8) {
      std::uint64_t word;
      std::memcpy(&word, run, 8);
      unsigned const i = firstRequiredEscape(word);
      run += i;
      if (i < 8) {
        break;
      }
    }
    while (run < e) {
      auto const c = static_cast<unsigned char>(*run);
      if (c < 0x20 || c == '"' || c == '\\') {
        break;
      }
      ++run;
    }
    std::memcpy(w, p, static_cast<std::size_t>(run - p));
    w += run - p;
    if (run == e) {
      break;
    }
    auto const b = static_cast<unsigned char>(*run);
    p = run + 1;
    *w++ = '\\';
    switch (b) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case 0x08: *w++ = 'b'; break;
      case 0x09: *w++ = 't'; break;
      case 0x0A: *w++ = 'n'; break;
      case 0x0C: *w++ = 'f'; break;
      case 0x0D: *w++ = 'r'; break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[b >> 4];
        *w++ = kHex[b & 0xF];
    }
  }
  *w++ = '"';
  sink.commit(w);
}

template <bool Indent>
class Printer {
 public:
  Printer(std::string& out, serialization_opts const& opts)
      : out_(out),
        opts_(opts),
        requiredEscapesOnly_(
            !opts.escape_non_ascii && !opts.check_utf8 && !opts.replace_bad_utf8 &&
            opts.ascii_escape_set[0] == 0 && opts.ascii_escape_set[1] == 0) {}

  void printValue(dynamic const& v, WriteContext const* ctx) {
    switch (v.type()) {
      case dynamic::Null: out_.append("null"); break;
      case dynamic::Bool: out_.append(v.getBool() ? "true" : "false"); break;
      case dynamic::Int64: {
        std::int64_t i = v.getInt();
        if (opts_.ints_exact_as_double) {
          i = static_cast<std::int64_t>(detail::int64ToDoubleExact(i));
        }
        char* w = out_.reserve(21);
        std::uint64_t u = static_cast<std::uint64_t>(i);
        if (i < 0) {
          *w++ = '-';
          u = 0 - u;
        }
        out_.commit(w + detail::unsignedToText(u, w));
        break;
      }
      case dynamic::Double: printDouble(v.getDouble(), ctx); break;
      case dynamic::String: writeString(StringPiece(v.getString())); break;
      case dynamic::Array: printArray(v, ctx); break;
      case dynamic::Object: printObject(v, ctx); break;
      default: LOG(FATAL) << "Bad type " << static_cast<int>(v.type());
    }
  }

 private:
  void writeString(StringPiece text) {
    if (requiredEscapesOnly_) {
      writeRequiredEscapes(text, out_);
      return;
    }
    escapeString(text, out_.string(), opts_);
    out_.resume();
  }

  void newlineAndIndent() {
    if constexpr (Indent) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(std::uint64_t(level_) * opts_.indent_width), ' ');
    }
  }

  void appendWithPoint(char const* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] == '.') {
        out_.append(text, n);
        return;
      }
      if (text[i] == 'e' || text[i] == 'E') {
        out_.append(text, i);
        out_.append(".0");
        out_.append(text + i, n - i);
        return;
      }
    }
    out_.append(text, n);
    out_.append(".0");
  }

  void printDouble(double x, WriteContext const* ctx) {
    if (!opts_.write_nan_inf && !opts_.json5) {
      if (std::isnan(x)) {
        throw_exception<print_error>(
            "zelko::toJson: JSON object value was a NaN when serializing " + describeLocation(ctx));
      }
      if (std::isinf(x)) {
        throw_exception<print_error>(
            "zelko::toJson: JSON object value was an INF when serializing " + describeLocation(ctx));
      }
    }
    if (std::isnan(x)) {
      out_.append("NaN");
      return;
    }
    if (std::isinf(x)) {
      out_.append(x > 0 ? "Infinity" : "-Infinity");
      return;
    }
    using M = serialization_opts::double_mode_t;
    char buf[32];
    switch (opts_.double_format) {
      case M::shortest:
      case M::shortest_with_point: {
        if (opts_.double_format == M::shortest) {
          char* w = out_.reserve(32);
          out_.commit(w + shortestDouble(x, w));
          break;
        }
        std::size_t const n = shortestDouble(x, buf);
        {
          appendWithPoint(buf, n);
        }
        break;
      }
      case M::single:
      case M::single_with_point: {
        float const f = static_cast<float>(x);
        if (std::isinf(f)) {
          out_.append(f > 0 ? "Infinity" : "-Infinity");
          break;
        }
        auto const n = static_cast<std::size_t>(fmt::format_to(buf, "{}", f) - buf);
        if (opts_.double_format == M::single) {
          out_.append(buf, n);
        } else {
          appendWithPoint(buf, n);
        }
        break;
      }
      case M::fixed:
        fmt::format_to(std::back_inserter(out_.string()), "{:.{}f}", x, opts_.double_digits);
        out_.resume();
        break;
      case M::significant:
        fmt::format_to(std::back_inserter(out_.string()), "{:.{}g}", x, opts_.double_digits);
        out_.resume();
        break;
    }
  }

  void printArray(dynamic const& v, WriteContext const* ctx) {
    auto const& arr = v.getArray();
    if (arr.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    ++level_;
    newlineAndIndent();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (i != 0) {
        out_.push_back(',');
        newlineAndIndent();
      }
      dynamic const index(static_cast<std::int64_t>(i));
      WriteContext const sub{ctx, index, false};
      printValue(arr[i], &sub);
    }
    --level_;
    newlineAndIndent();
    out_.push_back(']');
  }

  void printObject(dynamic const& v, WriteContext const* ctx) {
    auto const& obj = v.getObject();
    if (obj.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    ++level_;
    newlineAndIndent();
    bool first = true;
    auto writeOne = [&](dynamic const& k, dynamic const& val) {
      if (!first) {
        out_.push_back(',');
        newlineAndIndent();
      }
      first = false;
      writeMember(v, k, val, ctx);
    };
    if (opts_.sorted_keys || opts_.key_order) {
      std::vector<std::pair<dynamic const, dynamic> const*> members;
      members.reserve(obj.size());
      for (auto const& kv : obj) {
        members.push_back(&kv);
      }
      if (opts_.key_order) {
        std::sort(members.begin(), members.end(), [&](auto* a, auto* b) {
          return opts_.key_order(a->first, b->first);
        });
      } else {
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      for (auto* kv : members) {
        writeOne(kv->first, kv->second);
      }
    } else {
      // Members are separate allocations: fetch the next one while this one
      // is written, so that the walk does not wait on memory at every step.
      for (auto it = obj.begin(), end = obj.end(); it != end;) {
        auto next = it;
        ++next;
        if (next != end) {
          __builtin_prefetch(&*next);
        }
        writeOne(it->first, it->second);
        it = next;
      }
    }
    --level_;
    newlineAndIndent();
    out_.push_back('}');
  }

  void writeMember(dynamic const& obj, dynamic const& k, dynamic const& v, WriteContext const* ctx) {
    WriteContext const keyCtx{ctx, k, true};
    if (k.isInt() && opts_.int_keys_as_strings) {
      std::string t = k.asString();
      if (obj.find(StringPiece(t)) != obj.items().end()) {
        throw_exception<print_error>(
            "zelko::toJson: Source object has integer and string keys representing the same value: " + t);
      }
      printValue(dynamic(std::move(t)), &keyCtx);
    } else if (k.isString() || opts_.keys_any_type) {
      printValue(k, &keyCtx);
    } else {
      std::string msg = "zelko::toJson: JSON object key ";
      msg += serializeOrDefault(k, "<unprintable key>");
      msg += " was not a string ";
      if (opts_.int_keys_as_strings) {
        msg += "or integer ";
      }
      msg += "when serializing key at ";
      msg += describeContextPath(&keyCtx);
      throw_exception<print_error>(msg);
    }
    if constexpr (Indent) {
      out_.append(": ");
    } else {
      out_.push_back(':');
    }
    WriteContext const valCtx{ctx, k, false};
    printValue(v, &valCtx);
  }

  Sink out_;
  serialization_opts const& opts_;
  bool const requiredEscapesOnly_;
  std::uint32_t level_ = 0;
};

std::string serializeOrDefault(dynamic const& key, char const* fallback) noexcept {
  try {
    serialization_opts opts;
    opts.keys_any_type = true;
    opts.write_nan_inf = true;
    std::string out;
    Printer<true>(out, opts).printValue(key, nullptr);
    return out;
  } catch (...) {
    return fallback;
  }
}

} // namespace

std::string serialize(dynamic const& value, serialization_opts const& opts) {
  std::string out;
  if (opts.indent_output) {
    Printer<true>(out, opts).printValue(value, nullptr);
  } else {
    Printer<false>(out, opts).printValue(value, nullptr);
  }
  return out;
}

} // namespace json

std::string toJson(dynamic const& value) {
  return json::serialize(value, json::serialization_opts());
}

std::string toPrettyJson(dynamic const& value) {
  json::serialization_opts opts;
  opts.indent_output = true;
  opts.sorted_keys = true;
  return json::serialize(value, opts);
}

void dynamic::print_as_pseudo_json(std::ostream& out) const {
  json::serialization_opts opts;
  opts.keys_any_type = true;
  opts.write_nan_inf = true;
  out << json::serialize(*this, opts);
}

void PrintTo(dynamic const& value, std::ostream* out) {
  json::serialization_opts opts;
  opts.keys_any_type = true;
  opts.write_nan_inf = true;
  opts.indent_output = true;
  opts.sorted_keys = true;
  *out << json::serialize(value, opts);
}

std::ostream& operator<<(std::ostream& out, dynamic const& value) {
  value.print_as_pseudo_json(out);
  return out;
}

} // namespace zelko

#include <zelko/logging/LogMessage.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <zelko/detail/ThreadId.h>
#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {

LogMessage::LogMessage(
    const LogCategory* category,
    LogLevel level,
    StringPiece filename,
    unsigned int lineNumber,
    StringPiece functionName,
    std::string&& msg)
    : LogMessage(
          category,
          level,
          std::chrono::system_clock::now(),
          filename,
          lineNumber,
          functionName,
          std::move(msg)) {}

LogMessage::LogMessage(
    const LogCategory* category,
    LogLevel level,
    std::chrono::system_clock::time_point timestamp,
    StringPiece filename,
    unsigned int lineNumber,
    StringPiece functionName,
    std::string&& msg)
    : category_(category),
      level_(level),
      threadID_(getOSThreadID()),
      timestamp_(timestamp),
      fileName_(filename),
      lineNumber_(lineNumber),
      functionName_(functionName),
      contextString_(category->getDB()->getContextString()),
      rawMessage_(std::move(msg)) {
  sanitizeMessage();
}

StringPiece LogMessage::getFileBaseName() const {
  std::string_view name = logging_detail::sv(fileName_);
  auto slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return fileName_;
  }
  return StringPiece(name.data() + slash + 1, name.size() - slash - 1);
}

namespace {

// Counts line feeds and tells whether any byte needs escaping (a control
// byte other than tab and line feed, a backslash or DEL).
bool scanMessage(const std::string& text, size_t& newlines) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  size_t lf = 0;
  bool special = false;
#if defined(__SSE2__)
  const __m128i kLf = _mm_set1_epi8('\n');
  const __m128i kTab = _mm_set1_epi8('\t');
  const __m128i kBackslash = _mm_set1_epi8('\\');
  const __m128i kDel = _mm_set1_epi8(0x7f);
  const __m128i kMaxControl = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i isLf = _mm_cmpeq_epi8(v, kLf);
    __m128i isControl = _mm_cmpeq_epi8(_mm_max_epu8(v, kMaxControl), kMaxControl);
    __m128i allowed = _mm_or_si128(isLf, _mm_cmpeq_epi8(v, kTab));
    __m128i bad = _mm_or_si128(
        _mm_andnot_si128(allowed, isControl),
        _mm_or_si128(_mm_cmpeq_epi8(v, kBackslash), _mm_cmpeq_epi8(v, kDel)));
    special |= _mm_movemask_epi8(bad) != 0;
    lf += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(isLf))));
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = p[i];
    lf += c == '\n';
    special |= (c < 0x20 && c != '\t' && c != '\n') || c == '\\' || c == 0x7f;
  }
  newlines = lf;
  return special;
}

} // namespace

void LogMessage::sanitizeMessage() {
  // Most messages need no escaping: one vectorised pass finds that out and
  // counts the line feeds; only messages that need it are measured exactly.
  size_t newlines = 0;
  bool special = scanMessage(rawMessage_, newlines);
  numNewlines_ = newlines;
  if (!special) {
    return;
  }
  size_t escapedLength = 0;
  for (char ch : rawMessage_) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      escapedLength += 2;
    } else if (c == '\t' || c == '\n') {
      escapedLength += 1;
    } else if (c < 0x20 || c == 0x7f) {
      escapedLength += 4;
    } else {
      escapedLength += 1;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  message_.reserve(escapedLength);
  for (char ch : rawMessage_) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      message_.append("\\\\");
    } else if (c == '\t' || c == '\n') {
      message_.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      message_.push_back('\\');
      message_.push_back('x');
      message_.push_back(kHex[c >> 4]);
      message_.push_back(kHex[c & 0xf]);
    } else {
      message_.push_back(ch);
    }
  }
}

} // namespace zelko

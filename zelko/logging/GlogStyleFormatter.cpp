#include <zelko/logging/GlogStyleFormatter.h>

#include <ctime>
#include <optional>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <zelko/ThreadName.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/detail/TimeParts.h>

namespace zelko {

namespace logging_detail {

char glogLevelLetter(LogLevel level) noexcept {
  uint32_t v = toUnderlying(level);
  if (v < 2000) {
    return 'V';
  }
  if (v < 3000) {
    return 'I';
  }
  if (v < 4000) {
    return 'W';
  }
  if (v < 5000) {
    return 'E';
  }
  if (v < toUnderlying(LogLevel::DFATAL)) {
    return 'C';
  }
  return 'F';
}

TimeParts splitTimestamp(std::chrono::system_clock::time_point tp) noexcept {
  TimeParts parts;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  parts.usecs = ns / 1000 - secs * 1000000;
  // localtime_r takes a process-wide lock; messages of one thread mostly fall
  // into the same second, so the last conversion is kept per thread.
  thread_local int64_t cachedSecs = INT64_MIN;
  thread_local std::tm cachedTm{};
  if (secs != cachedSecs) {
    time_t t = static_cast<time_t>(secs);
    if (::localtime_r(&t, &cachedTm) == nullptr) {
      cachedTm = std::tm{};
    }
    cachedSecs = secs;
  }
  parts.tm = cachedTm;
  return parts;
}

} // namespace logging_detail

namespace {

char* putTwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Decimal digits of v at the end of a 20-byte scratch area; returns the start.
char* unsignedDigits(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

bool inTwoDigitRange(int v) {
  return v >= 0 && v <= 99;
}

// The header written by hand: the same text as the format strings below, for
// the usual case of a time after the epoch. Returns false to leave the rare
// other cases to fmt.
bool appendHeaderFast(
    std::string& out,
    char letter,
    const std::tm& tm,
    int64_t usecs,
    uint64_t threadId,
    const std::string* threadName,
    std::string_view baseName,
    uint32_t line,
    std::string_view context) {
  if (usecs < 0 || usecs > 999999 || !inTwoDigitRange(tm.tm_mon + 1) ||
      !inTwoDigitRange(tm.tm_mday) || !inTwoDigitRange(tm.tm_hour) ||
      !inTwoDigitRange(tm.tm_min) || !inTwoDigitRange(tm.tm_sec)) {
    return false;
  }
  char head[64];
  char* p = head;
  *p++ = letter;
  p = putTwoDigits(p, tm.tm_mon + 1);
  p = putTwoDigits(p, tm.tm_mday);
  *p++ = ' ';
  p = putTwoDigits(p, tm.tm_hour);
  *p++ = ':';
  p = putTwoDigits(p, tm.tm_min);
  *p++ = ':';
  p = putTwoDigits(p, tm.tm_sec);
  *p++ = '.';
  auto us = static_cast<int>(usecs);
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  p += 6;
  *p++ = ' ';
  char digits[24];
  char* dEnd = digits + sizeof(digits);
  char* d = unsignedDigits(dEnd, threadId);
  for (auto n = dEnd - d; n < 5; ++n) {
    *p++ = ' ';
  }
  while (d != dEnd) {
    *p++ = *d++;
  }
  *p++ = ' ';
  out.append(head, static_cast<size_t>(p - head));
  if (threadName != nullptr) {
    out.push_back('[');
    out.append(*threadName);
    out.append("] ");
  }
  out.append(baseName);
  out.push_back(':');
  d = unsignedDigits(dEnd, line);
  out.append(d, static_cast<size_t>(dEnd - d));
  out.append(context);
  out.append("] ");
  return true;
}

} // namespace

std::string GlogStyleFormatter::formatMessage(const LogMessage& message, const LogCategory*) {
  auto parts = logging_detail::splitTimestamp(message.getTimestamp());
  char letter = logging_detail::glogLevelLetter(message.getLevel());
  std::string_view baseName = logging_detail::sv(message.getFileBaseName());
  const auto& tm = parts.tm;

  // The header is formatted straight into the result; a multi-line message
  // copies it from there for every further line.
  const std::string& text = message.getMessage();
  std::string buffer;
  buffer.reserve(baseName.size() + text.size() + 40 + message.getContextString().size());
  std::optional<std::string> threadName;
  if (logThreadName_) {
    threadName = getCurrentThreadName();
    if (!threadName) {
      threadName = "Unknown";
    }
  }
  if (!appendHeaderFast(
          buffer,
          letter,
          tm,
          parts.usecs,
          message.getThreadID(),
          threadName ? &*threadName : nullptr,
          baseName,
          message.getLineNumber(),
          message.getContextString())) {
    auto out = std::back_inserter(buffer);
    if (threadName) {
      fmt::format_to(
          out,
          FMT_COMPILE("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} [{}] {}:{}{}] "),
          letter,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          parts.usecs,
          message.getThreadID(),
          std::string_view(*threadName),
          baseName,
          message.getLineNumber(),
          std::string_view(message.getContextString()));
    } else {
      fmt::format_to(
          out,
          FMT_COMPILE("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}{}] "),
          letter,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          parts.usecs,
          message.getThreadID(),
          baseName,
          message.getLineNumber(),
          std::string_view(message.getContextString()));
    }
  }

  if (!message.containsNewlines()) {
    buffer.append(text);
    buffer.push_back('\n');
    return buffer;
  }
  const size_t headerSize = buffer.size();
  buffer.reserve(text.size() + (message.getNumNewlines() + 1) * (headerSize + 1));
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (!first) {
      buffer.append(buffer.data(), headerSize);
    }
    first = false;
    buffer.append(text, start, end - start);
    buffer.push_back('\n');
    if (nl == std::string::npos) {
      break;
    }
    start = nl + 1;
  }
  return buffer;
}

} // namespace zelko

#include <zelko/logging/GlogStyleFormatter.h>

#include <ctime>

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
  time_t t = static_cast<time_t>(secs);
  if (::localtime_r(&t, &parts.tm) == nullptr) {
    parts.tm = std::tm{};
  }
  return parts;
}

} // namespace logging_detail

std::string GlogStyleFormatter::formatMessage(const LogMessage& message, const LogCategory*) {
  auto parts = logging_detail::splitTimestamp(message.getTimestamp());
  char letter = logging_detail::glogLevelLetter(message.getLevel());
  std::string_view baseName = logging_detail::sv(message.getFileBaseName());
  const auto& tm = parts.tm;

  std::string header;
  if (logThreadName_) {
    auto name = getCurrentThreadName();
    header = fmt::format(
        "{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} [{}] {}:{}{}] ",
        letter,
        tm.tm_mon + 1,
        tm.tm_mday,
        tm.tm_hour,
        tm.tm_min,
        tm.tm_sec,
        parts.usecs,
        message.getThreadID(),
        name ? *name : std::string("Unknown"),
        baseName,
        message.getLineNumber(),
        message.getContextString());
  } else {
    header = fmt::format(
        "{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}{}] ",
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
        message.getContextString());
  }

  const std::string& text = message.getMessage();
  std::string buffer;
  if (!message.containsNewlines()) {
    buffer.reserve(baseName.size() + text.size() + 40 + header.size());
    buffer.append(header);
    buffer.append(text);
    buffer.push_back('\n');
    return buffer;
  }
  buffer.reserve(text.size() + message.getNumNewlines() * (header.size() + 1) + header.size() + 1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    buffer.append(header);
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

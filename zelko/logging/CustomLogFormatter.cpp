#include <zelko/logging/CustomLogFormatter.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include <zelko/logging/GlogStyleFormatter.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/detail/TimeParts.h>

namespace zelko {

using namespace std::string_view_literals;

namespace {

struct FormatKey {
  std::string_view key;
  int argIndex;
  size_t width;
};

// Sorted by key (byte order) for the bisection lookup.
constexpr FormatKey kFormatKeys[] = {
    {"CTX", 11, 0},
    {"D", 2, 2},
    {"FIL", 12, 0},
    {"FILE", 8, 0},
    {"FUN", 9, 0},
    {"H", 3, 2},
    {"L", 0, 1},
    {"LINE", 10, 4},
    {"M", 4, 2},
    {"S", 5, 2},
    {"THREAD", 7, 5},
    {"USECS", 6, 6},
    {"m", 1, 2},
};

constexpr int kMessageIndex = 13;
constexpr int kColorStartIndex = 14;
constexpr int kColorEndIndex = 15;

const FormatKey* findKey(std::string_view key) {
  auto it = std::lower_bound(
      std::begin(kFormatKeys), std::end(kFormatKeys), key, [](const FormatKey& k, std::string_view v) {
        return k.key < v;
      });
  if (it == std::end(kFormatKeys) || it->key != key) {
    return nullptr;
  }
  return it;
}

std::string_view colorStart(LogLevel level) {
  uint32_t v = toUnderlying(level);
  if (v < 2000) {
    return "\033[1;30m";
  }
  if (v < 3000) {
    return "";
  }
  if (v < 4000) {
    return "\033[33m";
  }
  if (v < 5000) {
    return "\033[31m";
  }
  return "\033[1;41m";
}

std::string_view colorEnd(LogLevel level) {
  uint32_t v = toUnderlying(level);
  return v >= 2000 && v < 3000 ? std::string_view() : std::string_view("\033[0m");
}

} // namespace

CustomLogFormatter::CustomLogFormatter(StringPiece format, bool colored) : colored_(colored) {
  parseFormatString(logging_detail::sv(format));
}

void CustomLogFormatter::parseFormatString(std::string_view format) {
  enum class State { Literal, Key, Spec };
  State state = State::Literal;
  std::string out;
  out.reserve(format.size());
  size_t width = 0;
  size_t keyStart = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    switch (state) {
      case State::Literal:
        if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
          out.push_back(c);
          out.push_back(c);
          ++width;
          ++i;
        } else if (c == '{') {
          out.push_back(c);
          keyStart = i + 1;
          state = State::Key;
        } else {
          out.push_back(c);
          ++width;
        }
        break;
      case State::Key:
        if (c == '}' || c == ':') {
          std::string_view key = format.substr(keyStart, i - keyStart);
          const FormatKey* k = findKey(key);
          if (k == nullptr) {
            throw std::runtime_error("unknown format argument \"" + std::string(key) + "\"");
          }
          out += std::to_string(k->argIndex);
          out.push_back(c);
          width += k->width;
          if (key == "FILE"sv) {
            ++fileNameCount_;
          } else if (key == "FIL"sv) {
            ++fileNameNoExtCount_;
          } else if (key == "FUN"sv) {
            ++functionNameCount_;
          }
          state = c == ':' ? State::Spec : State::Literal;
        }
        break;
      case State::Spec:
        out.push_back(c);
        if (c == '}') {
          state = State::Literal;
        }
        break;
    }
  }
  if (state != State::Literal) {
    throw std::runtime_error("unterminated format string");
  }
  if (!out.empty()) {
    out.push_back(' ');
    ++width;
  }
  logFormat_ = std::move(out);
  staticEstimatedWidth_ = width;
  auto ref = [](int n) { return "{" + std::to_string(n) + "}"; };
  if (colored_) {
    singleLineLogFormat_ =
        ref(kColorStartIndex) + logFormat_ + ref(kMessageIndex) + ref(kColorEndIndex) + "\n";
  } else {
    singleLineLogFormat_ = logFormat_ + ref(kMessageIndex) + "\n";
  }
}

std::string CustomLogFormatter::formatMessage(const LogMessage& message, const LogCategory*) {
  auto parts = logging_detail::splitTimestamp(message.getTimestamp());
  const auto& tm = parts.tm;
  char letter = logging_detail::glogLevelLetter(message.getLevel());
  std::string_view baseName = logging_detail::sv(message.getFileBaseName());
  std::string_view functionName = logging_detail::sv(message.getFunctionName());
  std::string_view noExt;
  if (fileNameNoExtCount_ != 0) {
    auto dot = baseName.rfind('.');
    noExt = dot == std::string_view::npos ? baseName : baseName.substr(0, dot);
  }
  const std::string& text = message.getMessage();
  std::string_view cStart = colored_ ? colorStart(message.getLevel()) : std::string_view();
  std::string_view cEnd = colored_ ? colorEnd(message.getLevel()) : std::string_view();
  uint32_t line = message.getLineNumber();
  uint64_t thread = message.getThreadID();
  int64_t usecs = parts.usecs;
  int month = tm.tm_mon + 1;

  // Both layouts take the same leading fields; the single-line one also
  // places the text and the colour codes itself.
  auto formatFields = [&](std::string_view layout, auto... extra) {
    return fmt::format(
        fmt::runtime(layout),
        letter,
        month,
        tm.tm_mday,
        tm.tm_hour,
        tm.tm_min,
        tm.tm_sec,
        usecs,
        thread,
        baseName,
        functionName,
        line,
        std::string_view(message.getContextString()),
        noExt,
        extra...);
  };
  if (!message.containsNewlines()) {
    return formatFields(singleLineLogFormat_, std::string_view(text), cStart, cEnd);
  }

  std::string header = formatFields(logFormat_);
  std::string buffer;
  buffer.reserve(
      text.size() +
      4 *
          (baseName.size() * fileNameCount_ + noExt.size() * fileNameNoExtCount_ +
           functionName.size() * functionNameCount_ + staticEstimatedWidth_));
  buffer.append(cStart);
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
  buffer.append(cEnd);
  return buffer;
}

} // namespace zelko

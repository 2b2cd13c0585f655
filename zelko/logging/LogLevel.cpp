#include <zelko/logging/LogLevel.h>

#include <cctype>
#include <charconv>
#include <ostream>
#include <stdexcept>

namespace zelko {

namespace {

// The two families of numbered sublevels; the printer and the parser share
// this table so every printed name parses back.
struct SublevelFamily {
  uint32_t lowest;
  uint32_t highest;
  std::string_view parsePrefix;
  std::string_view printPrefix;
};
constexpr SublevelFamily kFamilies[] = {
    {1000, 1999, "dbg", "DBG"},
    {2000, 2999, "info", "INFO"},
};

bool isSpace(char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Leading white space, optional sign, digits, trailing white space; 32-bit signed.
bool parseSignedInt(std::string_view s, int32_t& out) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > (int64_t{1} << 31)) {
      return false;
    }
    ++i;
  }
  if (i == 0 || !trimSpace(s.substr(i)).empty()) {
    return false;
  }
  v = neg ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) {
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Leading white space, digits only, trailing white space; 32-bit unsigned.
bool parseUnsigned32(std::string_view s, uint32_t& out) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) {
      return false;
    }
    ++i;
  }
  if (i == 0 || !trimSpace(s.substr(i)).empty()) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

} // namespace

std::string logLevelToString(LogLevel level) {
  switch (level) {
    case LogLevel::UNINITIALIZED:
      return "UNINITIALIZED";
    case LogLevel::NONE:
      return "NONE";
    case LogLevel::DBG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::ERR:
      return "ERR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
    case LogLevel::DFATAL:
      return "DFATAL";
    case LogLevel::FATAL:
      return "FATAL";
    default:
      break;
  }
  uint32_t v = toUnderlying(level);
  for (const auto& family : kFamilies) {
    if (v > family.lowest && v <= family.highest) {
      return std::string(family.printPrefix) + std::to_string(family.highest - v);
    }
  }
  return "LogLevel(" + std::to_string(v) + ")";
}

std::ostream& operator<<(std::ostream& os, LogLevel level) {
  return os << logLevelToString(level);
}

LogLevel stringToLogLevel(StringPiece input) {
  std::string_view original = logging_detail::sv(input);
  std::string lower(original);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string_view name = lower;
  constexpr std::string_view kQualified = "loglevel::";
  constexpr std::string_view kWrapped = "loglevel(";
  if (name.size() >= kQualified.size() && name.starts_with(kQualified)) {
    name.remove_prefix(kQualified.size());
  } else if (name.starts_with(kWrapped) && name.ends_with(')')) {
    name = name.substr(kWrapped.size(), name.size() - kWrapped.size() - 1);
  }

  struct Named {
    std::string_view text;
    LogLevel level;
  };
  static constexpr Named kNames[] = {
      {"uninitialized", LogLevel::UNINITIALIZED},
      {"none", LogLevel::NONE},
      {"dbg", LogLevel::DBG},
      {"debug", LogLevel::DBG},
      {"info", LogLevel::INFO},
      {"warn", LogLevel::WARN},
      {"warning", LogLevel::WARN},
      {"err", LogLevel::ERR},
      {"error", LogLevel::ERR},
      {"critical", LogLevel::CRITICAL},
      {"dfatal", LogLevel::DFATAL},
      {"fatal", LogLevel::FATAL},
      {"max", LogLevel::FATAL},
      {"max_level", LogLevel::FATAL},
  };
  for (const auto& n : kNames) {
    if (name == n.text) {
      return n.level;
    }
  }

  for (const auto& family : kFamilies) {
    if (name.starts_with(family.parsePrefix)) {
      int32_t n = 0;
      uint32_t span = family.highest - family.lowest;
      if (!parseSignedInt(name.substr(family.parsePrefix.size()), n) || n < 0 ||
          static_cast<uint32_t>(n) > span) {
        throw std::range_error(
            "invalid " + std::string(family.parsePrefix) + " logger level: " +
            std::string(original));
      }
      return static_cast<LogLevel>(family.highest - static_cast<uint32_t>(n));
    }
  }

  uint32_t value = 0;
  if (!parseUnsigned32(name, value)) {
    throw std::range_error("invalid logger level: " + std::string(original));
  }
  return static_cast<LogLevel>(value);
}

} // namespace zelko

// Severity levels of the core library's logging framework.
//
// A larger value is more severe; a message passes a threshold when its level
// is at or above it. Any 32-bit value is a level; the named ones print by
// name and the debug/info sublevels print as DBG<n> / INFO<n>:
//   zelko::stringToLogLevel("dbg3") == zelko::LogLevel(1996)
//   zelko::logLevelToString(zelko::LogLevel::WARN) == "WARN"
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

enum class LogLevel : uint32_t {
  UNINITIALIZED = 0,
  NONE = 1,
  MIN_LEVEL = 1,
  DBG = 1000,
  DBG0 = 1999,
  DBG1 = 1998,
  DBG2 = 1997,
  DBG3 = 1996,
  DBG4 = 1995,
  DBG5 = 1994,
  DBG6 = 1993,
  DBG7 = 1992,
  DBG8 = 1991,
  DBG9 = 1990,
  INFO = 2000,
  INFO0 = 2999,
  INFO1 = 2998,
  INFO2 = 2997,
  INFO3 = 2996,
  INFO4 = 2995,
  INFO5 = 2994,
  INFO6 = 2993,
  INFO7 = 2992,
  INFO8 = 2991,
  INFO9 = 2990,
  WARN = 3000,
  WARNING = 3000,
  ERR = 4000,
  CRITICAL = 5000,
  DFATAL = 0x7ffffffe,
  FATAL = 0x7fffffff,
  MAX_LEVEL = 0x7fffffff,
};

constexpr uint32_t toUnderlying(LogLevel level) noexcept {
  return static_cast<uint32_t>(level);
}
constexpr LogLevel operator+(LogLevel level, uint32_t n) noexcept {
  return static_cast<LogLevel>(toUnderlying(level) + n);
}
constexpr LogLevel operator-(LogLevel level, uint32_t n) noexcept {
  return static_cast<LogLevel>(toUnderlying(level) - n);
}

// The printed name: "WARN", "DBG5", "INFO0", or "LogLevel(<n>)" for unnamed values.
std::string logLevelToString(LogLevel level);
std::ostream& operator<<(std::ostream& os, LogLevel level);

// Parses a level name (any case, optionally wrapped as LogLevel::X or
// LogLevel(X)), a dbg<n>/info<n> sublevel or a plain number.
// Throws std::range_error "invalid logger level: <input>" or
// "invalid dbg logger level: <input>" / "invalid info logger level: <input>".
LogLevel stringToLogLevel(StringPiece name);

// True for levels that end the process once handled.
constexpr bool isLogLevelFatal(LogLevel level) noexcept {
  return level >= LogLevel::FATAL;
}

} // namespace zelko

// Log levels of the logging library.
//
// A channel logs a message at level L only when the level in force on the
// channel is L or more: `Info` lets Error, Warning and Info through.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovu::logging {

enum class Level : std::uint32_t {
  Disabled = 0,
  Error = 1,
  Warning = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
  // Only as an argument of Channel::setLevel: follow the global level again.
  Default = 15,
};

// A stored level of 16 or more follows the global level; the level in force is
// always the low four bits.
inline constexpr std::uint32_t kFollowGlobalMarker = 0xFFFFFFF0u;
inline constexpr std::uint32_t kLevelMask = 0xFu;

// Parses a level name case-insensitively; a text matches a name when it is a
// prefix of it ("warn", "d", "INFO"). Returns Level::Default when it names no
// level (also for the empty text).
Level nameToLevel(std::string_view text) noexcept;

// Text of a level as it appears in log lines: "ERROR" for 0 and 1, "WARNING",
// "INFO", "DEBUG", "TRACE", and "???" for any other value.
std::string_view levelName(int level) noexcept;

} // namespace dovu::logging

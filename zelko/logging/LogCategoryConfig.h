// The configuration of one log category: level, inherit flag, propagation
// level and an optional handler list (absent: leave the handlers alone;
// present and empty: no handlers).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zelko/logging/LogLevel.h>

namespace zelko {

class LogCategoryConfig {
 public:
  explicit LogCategoryConfig(LogLevel level = LogLevel::INFO, bool inheritParentLevel = true);
  LogCategoryConfig(
      LogLevel level, bool inheritParentLevel, std::vector<std::string> handlers);

  bool operator==(const LogCategoryConfig& other) const;
  bool operator!=(const LogCategoryConfig& other) const { return !(*this == other); }

  LogLevel level{LogLevel::INFO};
  bool inheritParentLevel{true};
  LogLevel propagateLevelMessagesToParent{LogLevel::NONE};
  std::optional<std::vector<std::string>> handlers;
};

} // namespace zelko

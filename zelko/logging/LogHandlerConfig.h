// The configuration of one log handler: an optional type (the name of the
// factory that builds it; absent means "update the options of an existing
// handler") and a map of string options the factories interpret.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogHandlerConfig {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  LogHandlerConfig();
  explicit LogHandlerConfig(StringPiece type);
  explicit LogHandlerConfig(std::optional<StringPiece> type);
  LogHandlerConfig(StringPiece type, Options options);
  LogHandlerConfig(std::optional<StringPiece> type, Options options);

  // Sets every option of `other` here; this configuration's type stays.
  void update(const LogHandlerConfig& other);

  bool operator==(const LogHandlerConfig& other) const;
  bool operator!=(const LogHandlerConfig& other) const { return !(*this == other); }

  std::optional<std::string> type;
  Options options;
};

} // namespace zelko

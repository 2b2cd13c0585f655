// The configuration of one log handler: an optional type (the name of the
// factory that builds it; absent means "update the options of an existing
// handler") and a map of string options the factories interpret.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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
  // A string literal names a type: without these it converts equally well to
  // StringPiece and to std::optional<StringPiece>.
  explicit LogHandlerConfig(char const* type) : LogHandlerConfig(StringPiece(type)) {}
  LogHandlerConfig(char const* type, Options options)
      : LogHandlerConfig(StringPiece(type), std::move(options)) {}

  // Sets every option of `other` here; this configuration's type stays.
  void update(const LogHandlerConfig& other);

  bool operator==(const LogHandlerConfig& other) const;
  bool operator!=(const LogHandlerConfig& other) const { return !(*this == other); }

  std::optional<std::string> type;
  Options options;
};

} // namespace zelko

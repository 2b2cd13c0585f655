// Builds log handlers of one type from configuration options. Registered
// with LoggerDB::registerHandlerFactory under getType().
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogHandler;

class LogHandlerFactory {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  virtual ~LogHandlerFactory() = default;
  // The handler type served; valid for the factory's lifetime.
  virtual StringPiece getType() const = 0;
  virtual std::shared_ptr<LogHandler> createHandler(const Options& options) = 0;
  // Returns the existing handler changed in place, or a new one to replace
  // it; by default a new one.
  virtual std::shared_ptr<LogHandler> updateHandler(
      const std::shared_ptr<LogHandler>& /* existingHandler */, const Options& options) {
    return createHandler(options);
  }
};

} // namespace zelko

// A log handler receives the messages that reach a category it is attached
// to. Handlers are shared (std::shared_ptr) between categories and are called
// from many threads at once.
#pragma once

#include <zelko/logging/LogHandlerConfig.h>

namespace zelko {

class LogCategory;
class LogMessage;

class LogHandler {
 public:
  virtual ~LogHandler() = default;

  // `handlerCategory` is the category in whose list the handler was found;
  // it may be an ancestor of the message's category.
  virtual void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) = 0;
  // Returns once every message handled so far has been written.
  virtual void flush() = 0;
  virtual LogHandlerConfig getConfig() const = 0;
};

} // namespace zelko

// Turns one log message into the finished text (ending in a line feed) that a
// handler's writer receives. Formatters are shared and called concurrently.
#pragma once

#include <string>

namespace zelko {

class LogCategory;
class LogMessage;

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string formatMessage(
      const LogMessage& message, const LogCategory* handlerCategory) = 0;
};

} // namespace zelko

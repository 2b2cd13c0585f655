// The classic one-letter-severity line header, the default format:
//   I1217 18:20:01.123456  4242 file.cpp:42] message
// With logThreadName the thread's name follows the id in square brackets.
#pragma once

#include <zelko/logging/LogFormatter.h>
#include <zelko/logging/LogLevel.h>

namespace zelko {

class GlogStyleFormatter : public LogFormatter {
 public:
  explicit GlogStyleFormatter(bool logThreadName = false) : logThreadName_(logThreadName) {}
  std::string formatMessage(const LogMessage& message, const LogCategory* handlerCategory) override;

 private:
  bool logThreadName_;
};

namespace logging_detail {
// V, I, W, E, C or F for a level.
char glogLevelLetter(LogLevel level) noexcept;
} // namespace logging_detail

} // namespace zelko

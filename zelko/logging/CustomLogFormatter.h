// A formatter whose line header comes from a format string with named fields,
// checked and translated once at construction:
//   zelko::CustomLogFormatter f("{L}{m:02d}{D:02d} {H:02d}:{M:02d}:{S:02d} {FILE}:{LINE}]", false);
// Fields: CTX D FIL FILE FUN H L LINE M S THREAD USECS m. With `colored`, whole
// lines are wrapped in ANSI colours chosen by level.
#pragma once

#include <string>

#include <zelko/logging/LogFormatter.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class CustomLogFormatter : public LogFormatter {
 public:
  // Throws std::runtime_error "unknown format argument "<key>"" or
  // "unterminated format string".
  CustomLogFormatter(StringPiece format, bool colored);
  std::string formatMessage(const LogMessage& message, const LogCategory* handlerCategory) override;

 private:
  void parseFormatString(std::string_view format);

  std::string logFormat_;
  std::string singleLineLogFormat_;
  size_t staticEstimatedWidth_{0};
  size_t fileNameCount_{0};
  size_t fileNameNoExtCount_{0};
  size_t functionNameCount_{0};
  bool colored_;
};

} // namespace zelko

// The standard log handler: drops messages below its level, formats the rest
// with its formatter and hands the text to its writer, synchronously for
// messages at or above its sync level (FATAL by default).
#pragma once

#include <atomic>
#include <memory>

#include <zelko/logging/LogHandler.h>
#include <zelko/logging/LogHandlerConfig.h>
#include <zelko/logging/LogLevel.h>

namespace zelko {

class LogFormatter;
class LogWriter;

class StandardLogHandler : public LogHandler {
 public:
  StandardLogHandler(
      LogHandlerConfig config,
      std::shared_ptr<LogFormatter> formatter,
      std::shared_ptr<LogWriter> writer,
      LogLevel syncLevel = LogLevel::MAX_LEVEL);
  ~StandardLogHandler() override;

  void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) override;
  void flush() override;
  LogHandlerConfig getConfig() const override;

  LogLevel getLevel() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel getSyncLevel() const { return syncLevel_; }

  const std::shared_ptr<LogFormatter>& getFormatter() const { return formatter_; }
  const std::shared_ptr<LogWriter>& getWriter() const { return writer_; }

 private:
  std::atomic<LogLevel> level_{LogLevel::NONE};
  const LogLevel syncLevel_;
  const std::shared_ptr<LogFormatter> formatter_;
  const std::shared_ptr<LogWriter> writer_;
  const LogHandlerConfig config_;
};

} // namespace zelko

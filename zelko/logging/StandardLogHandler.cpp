#include <zelko/logging/StandardLogHandler.h>

#include <zelko/logging/LogFormatter.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LogWriter.h>

namespace zelko {

StandardLogHandler::StandardLogHandler(
    LogHandlerConfig config,
    std::shared_ptr<LogFormatter> formatter,
    std::shared_ptr<LogWriter> writer,
    LogLevel syncLevel)
    : syncLevel_(syncLevel),
      formatter_(std::move(formatter)),
      writer_(std::move(writer)),
      config_(std::move(config)) {}

StandardLogHandler::~StandardLogHandler() = default;

void StandardLogHandler::handleMessage(
    const LogMessage& message, const LogCategory* handlerCategory) {
  if (message.getLevel() < level_.load(std::memory_order_relaxed)) {
    return;
  }
  std::string text = formatter_->formatMessage(message, handlerCategory);
  if (message.getLevel() >= syncLevel_) {
    writer_->writeMessageSync(std::move(text), 0);
  } else {
    writer_->writeMessage(std::move(text), 0);
  }
}

void StandardLogHandler::flush() {
  writer_->flush();
}

LogHandlerConfig StandardLogHandler::getConfig() const {
  return config_;
}

} // namespace zelko

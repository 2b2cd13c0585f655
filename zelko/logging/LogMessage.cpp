#include <zelko/logging/LogMessage.h>

#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {

LogMessage::LogMessage(
    const LogCategory* category,
    LogLevel level,
    StringPiece filename,
    unsigned int lineNumber,
    StringPiece functionName,
    std::string&& msg)
    : LogMessage(
          category,
          level,
          std::chrono::system_clock::now(),
          filename,
          lineNumber,
          functionName,
          std::move(msg)) {}

LogMessage::LogMessage(
    const LogCategory* category,
    LogLevel level,
    std::chrono::system_clock::time_point timestamp,
    StringPiece filename,
    unsigned int lineNumber,
    StringPiece functionName,
    std::string&& msg)
    : category_(category),
      level_(level),
      threadID_(logging_detail::osThreadId()),
      timestamp_(timestamp),
      fileName_(filename),
      lineNumber_(lineNumber),
      functionName_(functionName),
      contextString_(category->getDB()->getContextString()),
      rawMessage_(std::move(msg)) {
  sanitizeMessage();
}

StringPiece LogMessage::getFileBaseName() const {
  std::string_view name = logging_detail::sv(fileName_);
  auto slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return fileName_;
  }
  return StringPiece(name.data() + slash + 1, name.size() - slash - 1);
}

void LogMessage::sanitizeMessage() {
  size_t escapedLength = 0;
  size_t newlines = 0;
  for (char ch : rawMessage_) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      escapedLength += 2;
    } else if (c == '\t') {
      escapedLength += 1;
    } else if (c == '\n') {
      escapedLength += 1;
      ++newlines;
    } else if (c < 0x20 || c == 0x7f) {
      escapedLength += 4;
    } else {
      escapedLength += 1;
    }
  }
  numNewlines_ = newlines;
  if (escapedLength == rawMessage_.size()) {
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  message_.reserve(escapedLength);
  for (char ch : rawMessage_) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      message_.append("\\\\");
    } else if (c == '\t' || c == '\n') {
      message_.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      message_.push_back('\\');
      message_.push_back('x');
      message_.push_back(kHex[c >> 4]);
      message_.push_back(kHex[c & 0xf]);
    } else {
      message_.push_back(ch);
    }
  }
}

} // namespace zelko

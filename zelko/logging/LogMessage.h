// One log record, built on the logging thread's stack when a statement is
// emitted and handed by reference to the category and its handlers. The text
// is escaped once here (control bytes become \xNN, a backslash is doubled) so
// no formatter has to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <zelko/logging/LogLevel.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogCategory;

class LogMessage {
 public:
  LogMessage(
      const LogCategory* category,
      LogLevel level,
      StringPiece filename,
      unsigned int lineNumber,
      StringPiece functionName,
      std::string&& msg);
  LogMessage(
      const LogCategory* category,
      LogLevel level,
      std::chrono::system_clock::time_point timestamp,
      StringPiece filename,
      unsigned int lineNumber,
      StringPiece functionName,
      std::string&& msg);

  const LogCategory* getCategory() const { return category_; }
  LogLevel getLevel() const { return level_; }
  uint64_t getThreadID() const { return threadID_; }
  std::chrono::system_clock::time_point getTimestamp() const { return timestamp_; }
  StringPiece getFileName() const { return fileName_; }
  // The part of the file name after its last "/".
  StringPiece getFileBaseName() const;
  unsigned int getLineNumber() const { return lineNumber_; }
  StringPiece getFunctionName() const { return functionName_; }
  const std::string& getContextString() const { return contextString_; }
  // The text to print: the escaped copy when escaping changed anything.
  const std::string& getMessage() const {
    return message_.empty() ? rawMessage_ : message_;
  }
  const std::string& getRawMessage() const { return rawMessage_; }
  size_t getNumNewlines() const { return numNewlines_; }
  bool containsNewlines() const { return numNewlines_ != 0; }

 private:
  void sanitizeMessage();

  const LogCategory* category_;
  LogLevel level_;
  uint64_t threadID_;
  std::chrono::system_clock::time_point timestamp_;
  StringPiece fileName_;
  unsigned int lineNumber_;
  StringPiece functionName_;
  size_t numNewlines_{0};
  std::string contextString_;
  std::string rawMessage_;
  std::string message_;
};

} // namespace zelko

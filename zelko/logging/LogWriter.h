// The sink of a standard log handler: takes finished text and writes it, at
// once (ImmediateFileWriter) or through a background thread (AsyncFileWriter).
#pragma once

#include <cstdint>
#include <string>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogWriter {
 public:
  enum Flags : uint32_t {
    NO_FLAGS = 0x00,
    // Do not drop this message even when a writer's buffer is full.
    KEEP_WHEN_FULL = 0x01,
  };

  virtual ~LogWriter() = default;

  virtual void writeMessage(StringPiece buffer, uint32_t flags = 0) = 0;
  // A writer that can keep the string overrides this to avoid a copy.
  virtual void writeMessage(std::string&& buffer, uint32_t flags = 0) {
    writeMessage(StringPiece(buffer.data(), buffer.size()), flags);
  }
  // Returns once the message has been written out.
  virtual void writeMessageSync(std::string&& buffer, uint32_t flags = 0) {
    writeMessage(StringPiece(buffer.data(), buffer.size()), flags);
    flush();
  }
  virtual void flush() = 0;
  // Whether the output is a terminal (decides colours).
  virtual bool ttyOutput() const = 0;
};

} // namespace zelko

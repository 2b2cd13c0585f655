// A log writer that writes each message to its file at once, in the calling
// thread. Write failures become internal warnings; nothing is thrown.
#pragma once

#include <zelko/logging/LogWriter.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class ImmediateFileWriter : public LogWriter {
 public:
  // Opens the path for appending (created 0666); throws std::system_error.
  explicit ImmediateFileWriter(StringPiece path);
  explicit ImmediateFileWriter(File&& file);

  using LogWriter::writeMessage;
  void writeMessage(StringPiece buffer, uint32_t flags = 0) override;
  void flush() override;
  bool ttyOutput() const override;

  const File& getFile() const { return file_; }

 private:
  File file_;
};

} // namespace zelko

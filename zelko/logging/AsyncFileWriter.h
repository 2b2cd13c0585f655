// An asynchronous log writer whose I/O thread writes each batch to a file
// with gathered writes.
//   auto writer = std::make_shared<zelko::AsyncFileWriter>("/tmp/app.log");
//   writer->writeMessage(std::string("hello\n"));
#pragma once

#include <zelko/logging/AsyncLogWriter.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class AsyncFileWriter : public AsyncLogWriter {
 public:
  // Opens the path for appending before the I/O thread starts; throws std::system_error.
  explicit AsyncFileWriter(StringPiece path);
  explicit AsyncFileWriter(File&& file);
  ~AsyncFileWriter() override;

  bool ttyOutput() const override;
  const File& getFile() const { return file_; }

  // "<n> log messages discarded: logging faster than we can write\n"
  static std::string getNumDiscardedMsg(size_t numDiscarded);

 private:
  void performIO(const std::vector<std::string>& messages, size_t numDiscarded) override;
  void writeToFile(const std::vector<std::string>& messages, size_t numDiscarded);

  File file_;
};

} // namespace zelko

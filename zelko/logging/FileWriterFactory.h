// Reads the writer options "async" (default true) and "max_buffer_size" and
// builds an AsyncFileWriter or an ImmediateFileWriter on a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogWriter;

class FileWriterFactory {
 public:
  // True when the option is one of this factory's; throws on a bad value.
  bool processOption(StringPiece name, StringPiece value);
  // std::invalid_argument when "max_buffer_size" was given with "async" false.
  std::shared_ptr<LogWriter> createWriter(File file);

 private:
  bool async_{true};
  std::optional<uint64_t> maxBufferSize_;
};

} // namespace zelko

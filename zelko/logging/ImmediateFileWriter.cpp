#include <zelko/logging/ImmediateFileWriter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <zelko/FileUtil.h>
#include <zelko/String.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {

ImmediateFileWriter::ImmediateFileWriter(StringPiece path)
    : ImmediateFileWriter(
          File(std::string(logging_detail::sv(path)).c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
               0666)) {}

ImmediateFileWriter::ImmediateFileWriter(File&& file) : file_(std::move(file)) {}

void ImmediateFileWriter::writeMessage(StringPiece buffer, uint32_t) {
  std::string_view text = logging_detail::sv(buffer);
  if (writeFull(file_.fd(), text.data(), text.size()) < 0) {
    int err = errno;
    LoggerDB::internalWarning(
        "zelko/logging/ImmediateFileWriter",
        43,
        "error writing to log file ",
        file_.fd(),
        ": ",
        errnoStr(err));
  }
}

void ImmediateFileWriter::flush() {}

bool ImmediateFileWriter::ttyOutput() const {
  return ::isatty(file_.fd()) != 0;
}

} // namespace zelko

#include <zelko/logging/AsyncFileWriter.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/FileUtil.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {

namespace {
File openLogFile(StringPiece path) {
  return File(
      std::string(logging_detail::sv(path)).c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
      0666);
}
} // namespace

AsyncFileWriter::AsyncFileWriter(StringPiece path) : AsyncFileWriter(openLogFile(path)) {}

AsyncFileWriter::AsyncFileWriter(File&& file) : AsyncLogWriter(), file_(std::move(file)) {}

AsyncFileWriter::~AsyncFileWriter() {
  // Must run while performIO still belongs to this class.
  cleanup();
}

bool AsyncFileWriter::ttyOutput() const {
  return ::isatty(file_.fd()) != 0;
}

std::string AsyncFileWriter::getNumDiscardedMsg(size_t numDiscarded) {
  return std::to_string(numDiscarded) +
      " log messages discarded: logging faster than we can write\n";
}

void AsyncFileWriter::performIO(const std::vector<std::string>& messages, size_t numDiscarded) {
  try {
    writeToFile(messages, numDiscarded);
  } catch (const std::exception& ex) {
    LoggerDB::internalWarning(
        "zelko/logging/AsyncFileWriter",
        94,
        "error writing to log file ",
        file_.fd(),
        " in AsyncFileWriter: ",
        exceptionStr(ex));
  }
}

void AsyncFileWriter::writeToFile(const std::vector<std::string>& messages, size_t numDiscarded) {
  constexpr int kMaxIov = 64;
  iovec iov[kMaxIov];
  int count = 0;
  auto writeOut = [&] {
    if (writevFull(file_.fd(), iov, count) == -1) {
      int err = errno;
      throw std::system_error(err, std::system_category(), "writevFull() failed");
    }
    count = 0;
  };
  for (const auto& message : messages) {
    iov[count].iov_base = const_cast<char*>(message.data());
    iov[count].iov_len = message.size();
    if (++count == kMaxIov) {
      writeOut();
    }
  }
  if (count > 0) {
    writeOut();
  }
  if (numDiscarded != 0) {
    std::string notice = getNumDiscardedMsg(numDiscarded);
    (void)writeFull(file_.fd(), notice.data(), notice.size());
  }
}

} // namespace zelko

#include <libraries/logging/FileLogger.h>

#include <climits>

#include <libraries/logging/Level.h>

namespace dovu::logging {
namespace {

int printfLength(std::size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// The log file must not leak into the programs this process starts.
std::string closeOnExec(std::string mode) {
  if (mode.find('e') == std::string::npos) {
    mode += 'e';
  }
  return mode;
}

} // namespace

FileLogger::FileLogger(const std::string& path, const std::string& mode)
    : file_(std::fopen(path.c_str(), closeOnExec(mode).c_str())) {
  if (file_ == nullptr) {
    std::fprintf(stdout, "[LOG][ERROR]: Failed to open file for logging: \"%s\"\n", path.c_str());
    std::fflush(stdout);
  }
}

FileLogger::~FileLogger() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool FileLogger::onLogMessage(int level, std::string_view channel, std::string_view message, bool isFatal) {
  if (file_ == nullptr) {
    return true;
  }
  if (logOrigin_) {
    char prefix[48] = {};
    std::size_t n = printLogTimeStamp(prefix, sizeof prefix);
    printLogThreadName(prefix + n, sizeof prefix - n);
    std::fputs(prefix, file_);
  }
  std::string_view name = levelName(level);
  int written = std::fprintf(file_, "[%.*s][%.*s]: %.*s\n", printfLength(channel.size()), channel.data(),
                             printfLength(name.size()), name.data(), printfLength(message.size()), message.data());
  std::uint64_t count = lineCount_.fetch_add(1, std::memory_order_relaxed);
  bool failed = written < 0;
  if (level < 2 || isFatal || (flushFrequency_ != 0 && count % flushFrequency_ == 0)) {
    failed |= std::fflush(file_) != 0;
  }
  if (failed) {
    writeError_.store(true, std::memory_order_relaxed);
  }
  return true;
}

} // namespace dovu::logging

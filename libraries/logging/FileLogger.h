// A logging delegate that copies every log line into a file.
//
//   dovu::logging::FileLogger file("/var/tmp/app.log", "a");
//   if (file.isValid()) dovu::logging::setLoggingDelegate(&file);
//
// The console keeps printing every line; the file gets a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <libraries/logging/AdvancedBackend.h>

namespace dovu::logging {

class FileLogger : public LoggingDelegate {
 public:
  // Opens `path` with fopen's `mode` ("w" starts a new file, "a" appends). On
  // failure prints an error line to standard output and stays inert.
  FileLogger(const std::string& path, const std::string& mode);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Writes the line; always returns true so the console prints it too.
  bool onLogMessage(int level, std::string_view channel, std::string_view message, bool isFatal) override;

  bool isValid() const { return file_ != nullptr; }
  // Flush after every n-th line (the first line included); 0 turns it off.
  // Call before installing the logger.
  void setPeriodicLogFlushFrequency(std::uint64_t n) { flushFrequency_ = n; }
  // Prefix each line with the back end's time stamp and thread name.
  void setLogOrigin(bool on) { logOrigin_ = on; }
  // True once a write or flush on the file has failed.
  bool hadWriteError() const { return writeError_.load(std::memory_order_relaxed); }

 private:
  std::FILE* file_;
  bool logOrigin_ = false;
  std::uint64_t flushFrequency_ = 0;
  std::atomic<std::uint64_t> lineCount_{0};
  std::atomic<bool> writeError_{false};
};

} // namespace dovu::logging

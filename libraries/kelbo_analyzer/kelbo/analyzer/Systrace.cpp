#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kelbo::analyzer::systrace {
namespace {

constexpr const char* kTraceMarkerPath = "/sys/kernel/debug/tracing/trace_marker";
// The kernel takes each marker as one write; longer lines are cut to this.
constexpr int kMaxLine = 79;

// Writers read these without a lock: the session layer opens and closes the
// file only while no thread is configured to write.
std::atomic<int> traceFd{-1};
std::atomic<int> tracePid{-1};

void replaceFd(int fd) {
  int old = traceFd.exchange(fd);
  if (old >= 0) {
    ::close(old);
  }
  tracePid.store(static_cast<int>(::getpid()));
}

void writeBytes(const char* data, std::size_t length) {
  int fd = traceFd.load(std::memory_order_relaxed);
  if (fd < 0) {
    return;
  }
  // The kernel's marker file ignores the offset; the debug file thus holds
  // the latest line laid over the earlier ones.
  ssize_t written = ::pwrite(fd, data, length, 0);
  (void)written;
}

__attribute__((format(printf, 1, 2))) void writeLine(const char* format, ...) {
  if (traceFd.load(std::memory_order_relaxed) < 0) {
    return;
  }
  char line[kMaxLine + 1] = {};
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  writeBytes(line, static_cast<std::size_t>(n > kMaxLine ? kMaxLine : n));
}

const char* orEmpty(const char* name) {
  return name != nullptr ? name : "";
}

} // namespace

void systraceCreate() {
  // A restarted session keeps the open file: closing it while another thread
  // is about to write could send that line to whatever reuses the number.
  if (traceFd.load() >= 0) {
    tracePid.store(static_cast<int>(::getpid()));
    return;
  }
  replaceFd(::open(kTraceMarkerPath, O_WRONLY | O_CLOEXEC));
}

void systraceDestroy() {
  int old = traceFd.exchange(-1);
  if (old >= 0) {
    ::close(old);
  }
}

void systraceWriteAndroidBegin(const char* name) {
  writeLine("B|%d|%s", tracePid.load(std::memory_order_relaxed), orEmpty(name));
}

void systraceWriteAndroidEnd() {
  writeBytes("E", 1);
}

void systraceWriteAndroidCounter(const char* name, double value) {
  writeLine("C|%d|%s|%g", tracePid.load(std::memory_order_relaxed), orEmpty(name), value);
}

void systraceWriteAndroidAsyncBegin(const char* name, int cookie) {
  writeLine("S|%d|%s|%d", tracePid.load(std::memory_order_relaxed), orEmpty(name), cookie);
}

void systraceWriteAndroidAsyncEnd(const char* name, int cookie) {
  writeLine("F|%d|%s|%d", tracePid.load(std::memory_order_relaxed), orEmpty(name), cookie);
}

void systraceCreateDebug(const char* path) {
  // Marker lines carry the program's own names; other users get no access.
  replaceFd(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

int systraceReadContentsDebug(char* buffer, int size) {
  int fd = traceFd.load();
  if (fd < 0 || buffer == nullptr || size < 0) {
    return -1;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return -1;
  }
  ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
  ::lseek(fd, 0, SEEK_SET);
  if (::ftruncate(fd, 0) != 0) {
    // The lines stay; the next read returns them again.
  }
  return static_cast<int>(n);
}

} // namespace kelbo::analyzer::systrace

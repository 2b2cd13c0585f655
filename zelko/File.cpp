#include <zelko/File.h>

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/FileUtil.h>

namespace zelko {

File::File(int fd, bool ownsFd) noexcept : fd_(fd), ownsFd_(ownsFd) {
  CHECK_GE(fd, -1) << "fd must be -1 or non-negative";
  CHECK(fd != -1 || !ownsFd) << "cannot own -1";
}

File::File(char const* name, int flags, unsigned int mode)
    : fd_(::open(name, flags, static_cast<mode_t>(mode))), ownsFd_(false) {
  if (fd_ == -1) {
    throwSystemError(fmt::format("open(\"{}\", {:#o}, 0{:#o}) failed", name, flags, mode));
  }
  ownsFd_ = true;
}

File::File(std::string const& name, int flags, unsigned int mode) : File(name.c_str(), flags, mode) {}

File::File(StringPiece name, int flags, unsigned int mode)
    : File(std::string(name.data(), name.size()), flags, mode) {}

File::File(File&& other) noexcept : fd_(other.fd_), ownsFd_(other.ownsFd_) {
  other.release();
}

File& File::operator=(File&& other) noexcept {
  closeNoThrow();
  swap(other);
  return *this;
}

File::~File() {
  closeNoThrow();
}

File File::temporary() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  std::string path = (ec ? std::filesystem::path("/tmp") : dir) / "zelko_tmp_XXXXXX";
  // Close-on-exec from the start: a descriptor made here must not reach
  // child processes (adb, the process runner), not even in the window
  // between creation and a later fcntl.
  int const fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd == -1) {
    throwSystemError("mkstemp() failed");
  }
  if (::unlink(path.c_str()) == -1) {
    int const err = errno;
    closeNoInt(fd);
    throwSystemErrorExplicit(err, "unlink() failed");
  }
  return File(fd, true);
}

File File::dup() const {
  if (fd_ == -1) {
    return File();
  }
  int const fd = ::dup(fd_);
  if (fd == -1) {
    throwSystemError("dup() failed");
  }
  return File(fd, true);
}

File File::dupCloseOnExec() const {
  if (fd_ == -1) {
    return File();
  }
  int const fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd == -1) {
    throwSystemError("dup() failed");
  }
  return File(fd, true);
}

int File::release() noexcept {
  int const released = fd_;
  fd_ = -1;
  ownsFd_ = false;
  return released;
}

void File::swap(File& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(ownsFd_, other.ownsFd_);
}

void swap(File& a, File& b) noexcept {
  a.swap(b);
}

void File::close() {
  int const r = ownsFd_ ? ::close(fd_) : 0;
  release();
  if (r == -1) {
    throwSystemError("close() failed");
  }
}

bool File::closeNoThrow() noexcept {
  int const r = ownsFd_ ? ::close(fd_) : 0;
  release();
  return r == 0;
}

void File::doLock(int op) {
  if (flockNoInt(fd_, op) == -1) {
    throwSystemError("flock() failed (lock)");
  }
}

bool File::doTryLock(int op) {
  if (flockNoInt(fd_, op | LOCK_NB) == -1) {
    if (errno == EWOULDBLOCK) {
      return false;
    }
    throwSystemError("flock() failed (try_lock)");
  }
  return true;
}

void File::lock() {
  doLock(LOCK_EX);
}
bool File::try_lock() {
  return doTryLock(LOCK_EX);
}
void File::lock_shared() {
  doLock(LOCK_SH);
}
bool File::try_lock_shared() {
  return doTryLock(LOCK_SH);
}
void File::unlock() {
  if (flockNoInt(fd_, LOCK_UN) == -1) {
    throwSystemError("flock() failed (unlock)");
  }
}
void File::unlock_shared() {
  unlock();
}

} // namespace zelko

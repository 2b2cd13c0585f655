#include <zelko/FileUtil.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zelko {

namespace {

template <class F, class... Args>
auto retryNoInt(F f, Args... args) {
  decltype(f(args...)) r;
  do {
    r = f(args...);
  } while (r == -1 && errno == EINTR);
  return r;
}

// One loop for the four single-buffer whole transfers. `op` is called with
// (cursor, remaining, offset) and returns what the system call returned.
template <class Op>
ssize_t wholeTransfer(Op op, char* cursor, size_t count, off_t offset) {
  ssize_t total = 0;
  ssize_t r;
  do {
    r = op(cursor, count, offset);
    if (r == -1) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    total += r;
    cursor += r;
    offset += r;
    count -= static_cast<size_t>(r);
  } while (r != 0 && count != 0);
  return total;
}

constexpr int kMaxIovPerCall = 1024;

template <class Op>
ssize_t wholeVectorTransfer(Op op, iovec* iov, int count, off_t offset) {
  ssize_t total = 0;
  for (;;) {
    ssize_t r = op(iov, std::min(count, kMaxIovPerCall), offset);
    if (r == -1) {
      if (errno == EINTR) {
        if (count == 0) {
          return total;
        }
        continue;
      }
      return -1;
    }
    if (r == 0) {
      return total;
    }
    total += r;
    offset += r;
    if (count == 0) {
      return total;
    }
    auto n = static_cast<size_t>(r);
    while (count > 0) {
      if (n < iov->iov_len) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
        break;
      }
      n -= iov->iov_len;
      ++iov;
      --count;
      if (n == 0) {
        break;
      }
    }
    if (count == 0) {
      return total;
    }
  }
}

} // namespace

int openNoInt(const char* path, int flags, mode_t mode) {
  return retryNoInt(
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      path,
      flags,
      mode);
}

int closeNoInt(int fd) {
  int r = ::close(fd);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close a descriptor another thread has just been given.
  if (r == -1 && errno == EINTR) {
    r = 0;
  }
  return r;
}

int fsyncNoInt(int fd) {
  return retryNoInt(::fsync, fd);
}
int dupNoInt(int fd) {
  return retryNoInt(::dup, fd);
}
int dup2NoInt(int oldFd, int newFd) {
  return retryNoInt(::dup2, oldFd, newFd);
}
int fdatasyncNoInt(int fd) {
  return retryNoInt(::fdatasync, fd);
}
int ftruncateNoInt(int fd, off_t length) {
  return retryNoInt(::ftruncate, fd, length);
}
int truncateNoInt(const char* path, off_t length) {
  return retryNoInt(::truncate, path, length);
}
int flockNoInt(int fd, int operation) {
  return retryNoInt(::flock, fd, operation);
}

ssize_t readNoInt(int fd, void* buf, size_t count) {
  return retryNoInt(::read, fd, buf, count);
}
ssize_t preadNoInt(int fd, void* buf, size_t count, off_t offset) {
  return retryNoInt(::pread, fd, buf, count, offset);
}
ssize_t readvNoInt(int fd, const iovec* iov, int count) {
  return retryNoInt(::readv, fd, iov, count);
}
ssize_t preadvNoInt(int fd, const iovec* iov, int count, off_t offset) {
  return retryNoInt(::preadv, fd, iov, count, offset);
}
ssize_t writeNoInt(int fd, const void* buf, size_t count) {
  return retryNoInt(::write, fd, buf, count);
}
ssize_t pwriteNoInt(int fd, const void* buf, size_t count, off_t offset) {
  return retryNoInt(::pwrite, fd, buf, count, offset);
}
ssize_t writevNoInt(int fd, const iovec* iov, int count) {
  return retryNoInt(::writev, fd, iov, count);
}
ssize_t pwritevNoInt(int fd, const iovec* iov, int count, off_t offset) {
  return retryNoInt(::pwritev, fd, iov, count, offset);
}

ssize_t readFull(int fd, void* buf, size_t count) {
  return wholeTransfer(
      [fd](char* p, size_t n, off_t) { return ::read(fd, p, n); },
      static_cast<char*>(buf),
      count,
      0);
}
ssize_t preadFull(int fd, void* buf, size_t count, off_t offset) {
  return wholeTransfer(
      [fd](char* p, size_t n, off_t o) { return ::pread(fd, p, n, o); },
      static_cast<char*>(buf),
      count,
      offset);
}
ssize_t writeFull(int fd, const void* buf, size_t count) {
  return wholeTransfer(
      [fd](char* p, size_t n, off_t) { return ::write(fd, p, n); },
      static_cast<char*>(const_cast<void*>(buf)),
      count,
      0);
}
ssize_t pwriteFull(int fd, const void* buf, size_t count, off_t offset) {
  return wholeTransfer(
      [fd](char* p, size_t n, off_t o) { return ::pwrite(fd, p, n, o); },
      static_cast<char*>(const_cast<void*>(buf)),
      count,
      offset);
}

ssize_t readvFull(int fd, iovec* iov, int count) {
  return wholeVectorTransfer(
      [fd](iovec* v, int n, off_t) { return ::readv(fd, v, n); },
      iov,
      count,
      0);
}
ssize_t preadvFull(int fd, iovec* iov, int count, off_t offset) {
  return wholeVectorTransfer(
      [fd](iovec* v, int n, off_t o) { return ::preadv(fd, v, n, o); },
      iov,
      count,
      offset);
}
ssize_t writevFull(int fd, iovec* iov, int count) {
  return wholeVectorTransfer(
      [fd](iovec* v, int n, off_t) { return ::writev(fd, v, n); },
      iov,
      count,
      0);
}
ssize_t pwritevFull(int fd, iovec* iov, int count, off_t offset) {
  return wholeVectorTransfer(
      [fd](iovec* v, int n, off_t o) { return ::pwritev(fd, v, n, o); },
      iov,
      count,
      offset);
}

namespace fileutil_detail {

std::string getTemporaryFilePathString(
    const std::string& fileName, const std::string& temporaryDirectory) {
  if (temporaryDirectory.empty()) {
    return fileName + ".XXXXXX";
  }
  if (temporaryDirectory.back() == '/') {
    return temporaryDirectory + "tempForAtomicWrite.XXXXXX";
  }
  return temporaryDirectory + "/tempForAtomicWrite.XXXXXX";
}

} // namespace fileutil_detail

namespace {

int writeFileAtomicImpl(
    StringPiece fileName,
    iovec* iov,
    int count,
    const WriteFileAtomicOptions& options) {
  std::string target(fileName);
  std::string tempPath = fileutil_detail::getTemporaryFilePathString(
      target, options.temporaryDirectory);

  int fd = ::mkstemp(tempPath.data());
  if (fd == -1) {
    return errno;
  }
  bool closed = false;
  bool renamed = false;
  auto cleanup = [&](int err) {
    if (!closed) {
      ::close(fd);
    }
    if (!renamed) {
      ::unlink(tempPath.c_str());
    }
    return err;
  };

  if (writevFull(fd, iov, count) == -1) {
    return cleanup(errno);
  }
  if (::fchmod(fd, static_cast<mode_t>(options.permissions)) == -1) {
    return cleanup(errno);
  }
  if (options.syncType == SyncType::Sync && fsyncNoInt(fd) == -1) {
    return cleanup(errno);
  }
  int rc = ::close(fd);
  closed = true;
  if (rc == -1) {
    return cleanup(errno);
  }
  if (::rename(tempPath.c_str(), target.c_str()) == -1) {
    return cleanup(errno);
  }
  renamed = true;
  return 0;
}

[[noreturn]] void throwAtomicWriteError(int err, StringPiece fileName) {
  std::string msg = "writeFileAtomic";
  msg += "() failed to update ";
  msg.append(fileName);
  throw std::system_error(err, std::generic_category(), msg);
}

} // namespace

int writeFileAtomicNoThrow(
    StringPiece fileName,
    iovec* iov,
    int count,
    uint32_t permissions,
    SyncType syncType) {
  WriteFileAtomicOptions options;
  options.setPermissions(permissions).setSyncType(syncType);
  return writeFileAtomicImpl(fileName, iov, count, options);
}

int writeFileAtomicNoThrow(
    StringPiece fileName,
    StringPiece data,
    const WriteFileAtomicOptions& options) {
  iovec iov;
  iov.iov_base = const_cast<char*>(data.data());
  iov.iov_len = data.size();
  return writeFileAtomicImpl(fileName, &iov, 1, options);
}

void writeFileAtomic(
    StringPiece fileName,
    iovec* iov,
    int count,
    uint32_t permissions,
    SyncType syncType) {
  int err = writeFileAtomicNoThrow(fileName, iov, count, permissions, syncType);
  if (err != 0) {
    throwAtomicWriteError(err, fileName);
  }
}

void writeFileAtomic(
    StringPiece fileName,
    StringPiece data,
    uint32_t permissions,
    SyncType syncType) {
  WriteFileAtomicOptions options;
  options.setPermissions(permissions).setSyncType(syncType);
  writeFileAtomic(fileName, data, options);
}

void writeFileAtomic(
    StringPiece fileName,
    StringPiece data,
    const WriteFileAtomicOptions& options) {
  int err = writeFileAtomicNoThrow(fileName, data, options);
  if (err != 0) {
    throwAtomicWriteError(err, fileName);
  }
}

} // namespace zelko

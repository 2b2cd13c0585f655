// Interrupt-safe file calls and atomic file replacement.
//
// The *NoInt wrappers repeat a system call that failed with EINTR and keep
// the call's own convention (-1 and errno). The *Full functions move a whole
// buffer even when the kernel transfers it in pieces. writeFileAtomic replaces
// a file so that readers see either the old or the complete new content:
//
//   zelko::writeFileAtomic("/etc/app.conf", zelko::StringPiece(text), 0644,
//                          zelko::SyncType::Sync);
//
// None of the wrappers allocates, locks or logs: they are used from signal
// handlers and the fatal-error path.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <zelko/Range.h>

namespace zelko {

int openNoInt(const char* path, int flags, mode_t mode = 0666);
// Calls close exactly once; EINTR counts as success (the descriptor is gone).
int closeNoInt(int fd);
int fsyncNoInt(int fd);
int dupNoInt(int fd);
int dup2NoInt(int oldFd, int newFd);
int fdatasyncNoInt(int fd);
int ftruncateNoInt(int fd, off_t length);
int truncateNoInt(const char* path, off_t length);
int flockNoInt(int fd, int operation);

ssize_t readNoInt(int fd, void* buf, size_t count);
ssize_t preadNoInt(int fd, void* buf, size_t count, off_t offset);
ssize_t readvNoInt(int fd, const iovec* iov, int count);
ssize_t preadvNoInt(int fd, const iovec* iov, int count, off_t offset);
ssize_t writeNoInt(int fd, const void* buf, size_t count);
ssize_t pwriteNoInt(int fd, const void* buf, size_t count, off_t offset);
ssize_t writevNoInt(int fd, const iovec* iov, int count);
ssize_t pwritevNoInt(int fd, const iovec* iov, int count, off_t offset);

// Whole transfers: return the total moved (short only at end of file or when
// a write moves nothing), or -1 with errno of the first non-EINTR failure.
ssize_t readFull(int fd, void* buf, size_t count);
ssize_t preadFull(int fd, void* buf, size_t count, off_t offset);
ssize_t writeFull(int fd, const void* buf, size_t count);
ssize_t pwriteFull(int fd, const void* buf, size_t count, off_t offset);
// The vector forms consume the caller's array in place: fully moved entries
// are skipped and a partly moved entry is shortened.
ssize_t readvFull(int fd, iovec* iov, int count);
ssize_t preadvFull(int fd, iovec* iov, int count, off_t offset);
ssize_t writevFull(int fd, iovec* iov, int count);
ssize_t pwritevFull(int fd, iovec* iov, int count, off_t offset);

enum class SyncType : int32_t {
  Sync = 0,   // fsync the temporary file before the rename
  NoSync = 1,
};

struct WriteFileAtomicOptions {
  uint32_t permissions{0644};
  SyncType syncType{SyncType::NoSync};
  std::string temporaryDirectory;  // empty: beside the target

  WriteFileAtomicOptions& setPermissions(uint32_t mode) {
    permissions = mode;
    return *this;
  }
  WriteFileAtomicOptions& setSyncType(SyncType type) {
    syncType = type;
    return *this;
  }
  WriteFileAtomicOptions& setTemporaryDirectory(std::string dir) {
    temporaryDirectory = std::move(dir);
    return *this;
  }
};

namespace fileutil_detail {
// The mkstemp template used for the temporary copy of fileName.
std::string getTemporaryFilePathString(
    const std::string& fileName, const std::string& temporaryDirectory);
} // namespace fileutil_detail

// Return 0 on success, otherwise the errno of the failing step. The target is
// untouched and no temporary file remains after a failure.
int writeFileAtomicNoThrow(
    StringPiece fileName,
    iovec* iov,
    int count,
    uint32_t permissions = 0644,
    SyncType syncType = SyncType::NoSync);
int writeFileAtomicNoThrow(
    StringPiece fileName,
    StringPiece data,
    const WriteFileAtomicOptions& options);

// Throw std::system_error "writeFileAtomic() failed to update <file>: ...".
void writeFileAtomic(
    StringPiece fileName,
    iovec* iov,
    int count,
    uint32_t permissions = 0644,
    SyncType syncType = SyncType::NoSync);
void writeFileAtomic(
    StringPiece fileName,
    StringPiece data,
    uint32_t permissions = 0644,
    SyncType syncType = SyncType::NoSync);
void writeFileAtomic(
    StringPiece fileName,
    StringPiece data,
    const WriteFileAtomicOptions& options);

// Bytes rather than characters; a template so that string literals keep
// choosing the character form.
template <class Bytes>
  requires std::is_same_v<Bytes, ByteRange>
void writeFileAtomic(
    StringPiece fileName,
    Bytes data,
    uint32_t permissions = 0644,
    SyncType syncType = SyncType::NoSync) {
  writeFileAtomic(
      fileName,
      StringPiece(reinterpret_cast<const char*>(data.data()), data.size()),
      permissions,
      syncType);
}

} // namespace zelko

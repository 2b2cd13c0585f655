// A file descriptor that remembers whether it owns it; an owned descriptor
// is closed on destruction. Also whole-file advisory locks (flock) through
// the standard lockable vocabulary.
//
//   zelko::File f("/tmp/data", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
//   std::lock_guard<zelko::File> lock(f);        // exclusive flock
//   zelko::File scratch = zelko::File::temporary();  // unnamed, close-on-exec
//
// System call failures throw std::system_error carrying the error number.
#pragma once

#include <fcntl.h>

#include <string>

#include <zelko/Range.h>

namespace zelko {

class File {
 public:
  // An empty object (-1, not owned).
  File() noexcept = default;
  // Adopts `fd`; -1 or non-negative, and -1 is never owned (fatal otherwise).
  explicit File(int fd, bool ownsFd = false) noexcept;
  // Opens the name; throws std::system_error
  // "open("<name>", 0<flags in octal>, 00<mode in octal>) failed".
  explicit File(char const* name, int flags = O_RDONLY, unsigned int mode = 0666);
  explicit File(std::string const& name, int flags = O_RDONLY, unsigned int mode = 0666);
  explicit File(StringPiece name, int flags = O_RDONLY, unsigned int mode = 0666);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(File const&) = delete;
  File& operator=(File const&) = delete;
  ~File();

  // An anonymous temporary file in the temporary directory, opened
  // close-on-exec so that it never leaks into child processes.
  static File temporary();

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ != -1; }

  // A new owning File on a duplicate; an empty object for an empty one.
  File dup() const;
  File dupCloseOnExec() const;

  // Returns the descriptor and leaves this object empty without closing it.
  int release() noexcept;
  void swap(File& other) noexcept;

  // Closes if owned; throws "close() failed" (the object is empty either way).
  void close();
  // Closes if owned; false if the close failed.
  bool closeNoThrow() noexcept;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void doLock(int op);
  bool doTryLock(int op);

  int fd_{-1};
  bool ownsFd_{false};
};

void swap(File& a, File& b) noexcept;

} // namespace zelko

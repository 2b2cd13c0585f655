#include <zelko/logging/detail/Vocab.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


#if !__has_include(<zelko/File.h>)
#include <fcntl.h>
#include <system_error>
namespace zelko {
File::File(const char* name, int flags, unsigned mode)
    : fd_(::open(name, flags, static_cast<mode_t>(mode))), owns_(fd_ != -1) {
  if (fd_ == -1) {
    char octal[64];
    std::snprintf(octal, sizeof(octal), ", 0%o, 0%o) failed", static_cast<unsigned>(flags), mode);
    throw std::system_error(
        errno, std::system_category(), std::string("open(\"") + name + "\"" + octal);
  }
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    closeNoThrow();
    fd_ = other.fd_;
    owns_ = other.owns_;
    other.fd_ = -1;
    other.owns_ = false;
  }
  return *this;
}
bool File::closeNoThrow() noexcept {
  int r = owns_ ? ::close(fd_) : 0;
  fd_ = -1;
  owns_ = false;
  return r == 0;
}
} // namespace zelko
#endif


#include <zelko/logging/detail/Vocab.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <zelko/Demangle.h>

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

namespace zelko::logging_detail {

uint64_t osThreadId() noexcept {
  thread_local uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

std::string errnoText(int err) {
  int saved = errno;
  char buf[1024];
  buf[0] = '\0';
  // The GNU form returns a pointer that may or may not be into buf.
  const char* text = ::strerror_r(err, buf, sizeof(buf));
  std::string result(text);
  errno = saved;
  return result;
}

std::string describeException(const std::exception& ex) {
  std::string out = zelko::demangle(typeid(ex).name());
  out += ": ";
  out += ex.what();
  return out;
}

namespace {
bool isSpace(char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) {
      return false;
    }
  }
  return true;
}
} // namespace

bool parseBool(std::string_view s, bool& out) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  if (s.front() >= '0' && s.front() <= '9') {
    size_t i = 0;
    while (i < s.size() && s[i] == '0') {
      ++i;
    }
    bool value = false;
    if (i < s.size() && s[i] == '1') {
      value = true;
      ++i;
    } else if (i == 0) {
      return false;
    }
    if (!onlySpace(s.substr(i))) {
      return false;
    }
    out = value;
    return true;
  }
  struct Word {
    std::string_view text;
    bool value;
  };
  static constexpr Word kWords[] = {
      {"true", true}, {"yes", true}, {"on", true},   {"false", false},
      {"off", false}, {"no", false}, {"t", true},    {"y", true},
      {"f", false},   {"n", false},
  };
  for (const auto& w : kWords) {
    if (s.size() < w.text.size()) {
      continue;
    }
    bool match = true;
    for (size_t i = 0; i < w.text.size(); ++i) {
      if (lower(s[i]) != w.text[i]) {
        match = false;
        break;
      }
    }
    if (match && onlySpace(s.substr(w.text.size()))) {
      out = w.value;
      return true;
    }
  }
  return false;
}

bool parseUint64(std::string_view s, uint64_t& out) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    auto d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) {
      return false;
    }
    v = v * 10 + d;
    ++i;
  }
  if (i == 0 || !onlySpace(s.substr(i))) {
    return false;
  }
  out = v;
  return true;
}

} // namespace zelko::logging_detail

// Vocabulary of the core library that the logging code builds on, gathered in
// one place so the logging sources include a single header. Pieces that other
// parts of the library provide are used from there when present; the small
// private versions below keep this directory building on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <zelko/Range.h>

#if __has_include(<zelko/File.h>)
#include <zelko/File.h>
#else
namespace zelko {
// A descriptor with an ownership flag; closes it on destruction when owned.
class File {
 public:
  File() noexcept = default;
  File(int fd, bool ownsFd) noexcept : fd_(fd), owns_(ownsFd && fd != -1) {}
  // Opens with open(2); throws std::system_error
  // "open("<name>", 0<flags>, 0<mode>) failed".
  File(const char* name, int flags, unsigned mode = 0666);
  File(File&& other) noexcept : fd_(other.fd_), owns_(other.owns_) {
    other.fd_ = -1;
    other.owns_ = false;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { closeNoThrow(); }

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ != -1; }
  bool closeNoThrow() noexcept;

 private:
  int fd_{-1};
  bool owns_{false};
};
} // namespace zelko
#endif

namespace zelko::logging_detail {

inline std::string_view sv(std::string_view s) noexcept {
  return s;
}

inline void appendPiece(std::string& out, std::string_view s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const std::string& s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const char* s) {
  out.append(s);
}
inline void appendPiece(std::string& out, char c) {
  out.push_back(c);
}
template <class T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, bool>>
appendPiece(std::string& out, T v) {
  out += std::to_string(v);
}
template <class T>
std::enable_if_t<std::is_convertible_v<const T&, std::string_view> &&
                 !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
                 !std::is_convertible_v<const T&, const char*>>
appendPiece(std::string& out, const T& v) {
  out.append(std::string_view(v));
}

// Joins the textual forms of the parts into one string.
template <class... Args>
std::string concat(const Args&... args) {
  std::string out;
  (appendPiece(out, args), ...);
  return out;
}

} // namespace zelko::logging_detail

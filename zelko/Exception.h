// Throwing std::system_error from the current or a given error number.
//
// The message is every piece converted to text and joined without separators:
//   if (fd < 0) zelko::throwSystemError("open of ", path, " failed");
//   zelko::throwSystemErrorExplicit(rc, "pthread_atfork failed");
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <zelko/Portability.h>
#include <zelko/lang/ToAscii.h>

namespace zelko {

// Throws std::system_error(err, system_category(), msg); never returns.
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwSystemErrorExplicit(int err, char const* msg);
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throwSystemErrorExplicit(int err, std::string const& msg);

namespace detail {

inline void appendSystemErrorPiece(std::string& out, std::string_view s) {
  out.append(s.data(), s.size());
}
inline void appendSystemErrorPiece(std::string& out, char c) {
  out.push_back(c);
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
void appendSystemErrorPiece(std::string& out, T v) {
  char buf[20];
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      out.push_back('-');
      out.append(buf, to_ascii_decimal(buf, 0ull - static_cast<unsigned long long>(v)));
      return;
    }
  }
  out.append(buf, to_ascii_decimal(buf, static_cast<unsigned long long>(v)));
}
template <typename B>
  requires std::is_same_v<B, bool>
void appendSystemErrorPiece(std::string& out, B b) {
  out.push_back(b ? '1' : '0');
}
inline void appendSystemErrorPiece(std::string& out, char const* s) {
  out.append(s);
}
// Any other string-like type with data() and size().
template <typename S>
  requires requires(S const& s) { std::string_view(s.data(), s.size()); }
void appendSystemErrorPiece(std::string& out, S const& s) {
  out.append(s.data(), s.size());
}

} // namespace detail

template <typename... Args>
[[noreturn]] void throwSystemErrorExplicit(int err, Args&&... args) {
  std::string msg;
  (detail::appendSystemErrorPiece(msg, args), ...);
  throwSystemErrorExplicit(err, static_cast<char const*>(msg.c_str()));
}

// Same with the current errno.
template <typename... Args>
[[noreturn]] void throwSystemError(Args&&... args) {
  int const err = errno;
  throwSystemErrorExplicit(err, static_cast<Args&&>(args)...);
}

// Throws when `ret` is -1, with the current errno.
template <typename... Args>
void checkUnixError(long ret, Args&&... args) {
  if (ZELKO_UNLIKELY(ret == -1)) {
    throwSystemError(static_cast<Args&&>(args)...);
  }
}

// Throws when `err` (a returned error number, as from pthread calls) is not 0.
template <typename... Args>
void checkPosixError(int err, Args&&... args) {
  if (ZELKO_UNLIKELY(err != 0)) {
    throwSystemErrorExplicit(err, static_cast<Args&&>(args)...);
  }
}

} // namespace zelko

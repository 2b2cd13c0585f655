// A socket as the socket layer passes it around: a thin, copyable wrapper over
// the native descriptor, so no code confuses sockets with plain integers.
//   zelko::NetworkSocket s = zelko::netops::socket(AF_INET, SOCK_STREAM, 0);
//   if (s == zelko::NetworkSocket()) { /* errno says why */ }
#pragma once

#include <functional>
#include <ostream>

namespace zelko {

struct NetworkSocket {
  using native_handle_type = int;
  static constexpr native_handle_type invalid_handle_value = -1;

  native_handle_type data{invalid_handle_value};

  constexpr NetworkSocket() = default;
  constexpr explicit NetworkSocket(native_handle_type d) : data(d) {}

  static constexpr NetworkSocket fromFd(int fd) { return NetworkSocket(fd); }
  constexpr int toFd() const { return data; }

  friend constexpr bool operator==(NetworkSocket a, NetworkSocket b) { return a.data == b.data; }
  friend constexpr bool operator!=(NetworkSocket a, NetworkSocket b) { return a.data != b.data; }
  friend std::ostream& operator<<(std::ostream& os, NetworkSocket s) { return os << "zelko::NetworkSocket(" << s.data << ")"; }
};

} // namespace zelko

template <>
struct std::hash<zelko::NetworkSocket> {
  size_t operator()(zelko::NetworkSocket s) const noexcept { return std::hash<int>()(s.data); }
};

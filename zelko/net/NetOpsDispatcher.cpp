#include <zelko/net/NetOpsDispatcher.h>

namespace zelko::netops {

namespace {
// Constant-initialised and never destroyed, so it is usable during start-up and exit.
constinit union DefaultHolder {
  constexpr DefaultHolder() : d() {}
  ~DefaultHolder() {}
  Dispatcher d;
} gDefault;
} // namespace

Dispatcher* Dispatcher::getDefaultInstance() {
  return &gDefault.d;
}

NetworkSocket Dispatcher::accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen) {
  return netops::accept(s, addr, addrlen);
}
int Dispatcher::bind(NetworkSocket s, const sockaddr* name, socklen_t namelen) {
  return netops::bind(s, name, namelen);
}
int Dispatcher::close(NetworkSocket s) {
  return netops::close(s);
}
int Dispatcher::connect(NetworkSocket s, const sockaddr* name, socklen_t namelen) {
  return netops::connect(s, name, namelen);
}
int Dispatcher::getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen) {
  return netops::getpeername(s, name, namelen);
}
int Dispatcher::getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen) {
  return netops::getsockname(s, name, namelen);
}
int Dispatcher::getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen) {
  return netops::getsockopt(s, level, optname, optval, optlen);
}
int Dispatcher::inet_aton(const char* cp, in_addr* inp) {
  return netops::inet_aton(cp, inp);
}
int Dispatcher::listen(NetworkSocket s, int backlog) {
  return netops::listen(s, backlog);
}
int Dispatcher::poll(PollDescriptor fds[], unsigned long nfds, int timeout) {
  return netops::poll(fds, nfds, timeout);
}
ssize_t Dispatcher::recv(NetworkSocket s, void* buf, size_t len, int flags) {
  return netops::recv(s, buf, len, flags);
}
ssize_t Dispatcher::recvfrom(NetworkSocket s, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
  return netops::recvfrom(s, buf, len, flags, from, fromlen);
}
ssize_t Dispatcher::recvmsg(NetworkSocket s, msghdr* message, int flags) {
  return netops::recvmsg(s, message, flags);
}
int Dispatcher::recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned int vlen, unsigned int flags, timespec* timeout) {
  return netops::recvmmsg(s, msgvec, vlen, flags, timeout);
}
ssize_t Dispatcher::send(NetworkSocket s, const void* buf, size_t len, int flags) {
  return netops::send(s, buf, len, flags);
}
ssize_t Dispatcher::sendto(NetworkSocket s, const void* buf, size_t len, int flags, const sockaddr* to,
                           socklen_t tolen) {
  return netops::sendto(s, buf, len, flags, to, tolen);
}
ssize_t Dispatcher::sendmsg(NetworkSocket socket, const msghdr* message, int flags) {
  return netops::sendmsg(socket, message, flags);
}
int Dispatcher::sendmmsg(NetworkSocket socket, mmsghdr* msgvec, unsigned int vlen, int flags) {
  return netops::sendmmsg(socket, msgvec, vlen, flags);
}
int Dispatcher::setsockopt(NetworkSocket s, int level, int optname, const void* optval, socklen_t optlen) {
  return netops::setsockopt(s, level, optname, optval, optlen);
}
int Dispatcher::shutdown(NetworkSocket s, int how) {
  return netops::shutdown(s, how);
}
NetworkSocket Dispatcher::socket(int af, int type, int protocol) {
  return netops::socket(af, type, protocol);
}
int Dispatcher::socketpair(int domain, int type, int protocol, NetworkSocket sv[2]) {
  return netops::socketpair(domain, type, protocol, sv);
}
int Dispatcher::set_socket_non_blocking(NetworkSocket s) {
  return netops::set_socket_non_blocking(s);
}
int Dispatcher::set_socket_blocking(NetworkSocket s) {
  return netops::set_socket_blocking(s);
}
int Dispatcher::set_socket_close_on_exec(NetworkSocket s) {
  return netops::set_socket_close_on_exec(s);
}

} // namespace zelko::netops

#include <zelko/net/NetOps.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace zelko::netops {

namespace {
constexpr size_t kCmsgAlign = sizeof(size_t);
constexpr size_t alignCmsg(size_t n) { return (n + kCmsgAlign - 1) & ~(kCmsgAlign - 1); }
constexpr size_t kCmsgHdr = sizeof(cmsghdr);
static_assert(kCmsgHdr == 16);
} // namespace

Msgheader::Msgheader() noexcept { std::memset(&msg_, 0, sizeof(msg_)); }

void Msgheader::setName(sockaddr_storage* addrStorage, size_t len) {
  msg_.msg_name = reinterpret_cast<void*>(addrStorage);
  msg_.msg_namelen = static_cast<socklen_t>(len);
}
void Msgheader::setIovecs(const iovec* vec, size_t iovec_len) {
  msg_.msg_iov = const_cast<iovec*>(vec);
  msg_.msg_iovlen = iovec_len;
}
void Msgheader::setCmsgPtr(char* ctrlBuf) { msg_.msg_control = ctrlBuf; }
void Msgheader::setCmsgLen(size_t len) { msg_.msg_controllen = len; }
void Msgheader::setFlags(int flags) { msg_.msg_flags = flags; }
void Msgheader::incrCmsgLen(size_t val) { msg_.msg_controllen += alignCmsg(val) + kCmsgHdr; }

cmsghdr* Msgheader::cmsgFirstHrd() {
  return msg_.msg_controllen >= kCmsgHdr ? static_cast<cmsghdr*>(msg_.msg_control) : nullptr;
}

cmsghdr* Msgheader::cmsgNextHrd(cmsghdr* cm) {
  if (cm->cmsg_len < kCmsgHdr) {
    return nullptr;
  }
  auto* end = static_cast<unsigned char*>(msg_.msg_control) + msg_.msg_controllen;
  auto* next = reinterpret_cast<unsigned char*>(cm) + alignCmsg(cm->cmsg_len);
  // Compare as addresses: a corrupt length must end the walk, not overflow it.
  auto e = reinterpret_cast<uintptr_t>(end);
  auto n = reinterpret_cast<uintptr_t>(next);
  if (n + kCmsgHdr > e) {
    return nullptr;
  }
  auto* c = reinterpret_cast<cmsghdr*>(next);
  if (n + alignCmsg(c->cmsg_len) > e) {
    return nullptr;
  }
  return c;
}

cmsghdr* Msgheader::getFirstOrNextCmsgHeader(cmsghdr* cm) {
  return cm ? cmsgNextHrd(cm) : cmsgFirstHrd();
}

NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen) {
  return NetworkSocket::fromFd(::accept(s.data, addr, addrlen));
}
int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen) { return ::bind(s.data, name, namelen); }
int close(NetworkSocket s) { return ::close(s.data); }
int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen) { return ::connect(s.data, name, namelen); }
int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen) { return ::getpeername(s.data, name, namelen); }
int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen) { return ::getsockname(s.data, name, namelen); }
int getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen) {
  return ::getsockopt(s.data, level, optname, optval, optlen);
}
int inet_aton(const char* cp, in_addr* inp) {
  inp->s_addr = ::inet_addr(cp);
  return inp->s_addr == INADDR_NONE ? 0 : 1;
}
int listen(NetworkSocket s, int backlog) { return ::listen(s.data, backlog); }
int poll(PollDescriptor fds[], unsigned long nfds, int timeout) {
  return ::poll(reinterpret_cast<pollfd*>(fds), static_cast<nfds_t>(nfds), timeout);
}
ssize_t recv(NetworkSocket s, void* buf, size_t len, int flags) { return ::recv(s.data, buf, len, flags); }
ssize_t recvfrom(NetworkSocket s, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
  return ::recvfrom(s.data, buf, len, flags, from, fromlen);
}
ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags) { return ::recvmsg(s.data, message, flags); }
int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned int vlen, unsigned int flags, timespec* timeout) {
  return ::recvmmsg(s.data, msgvec, vlen, static_cast<int>(flags), timeout);
}
ssize_t send(NetworkSocket s, const void* buf, size_t len, int flags) { return ::send(s.data, buf, len, flags); }
ssize_t sendmsg(NetworkSocket socket, const msghdr* message, int flags) { return ::sendmsg(socket.data, message, flags); }
int sendmmsg(NetworkSocket socket, mmsghdr* msgvec, unsigned int vlen, int flags) {
  return ::sendmmsg(socket.data, msgvec, vlen, flags);
}
ssize_t sendto(NetworkSocket s, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  return ::sendto(s.data, buf, len, flags, to, tolen);
}
int setsockopt(NetworkSocket s, int level, int optname, const void* optval, socklen_t optlen) {
  return ::setsockopt(s.data, level, optname, optval, optlen);
}
int shutdown(NetworkSocket s, int how) { return ::shutdown(s.data, how); }
NetworkSocket socket(int af, int type, int protocol) { return NetworkSocket(::socket(af, type, protocol)); }

int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]) {
  int fds[2];
  int r = ::socketpair(domain, type, protocol, fds);
  if (r < 0) {
    return r;
  }
  sv[0] = NetworkSocket::fromFd(fds[0]);
  sv[1] = NetworkSocket::fromFd(fds[1]);
  return r;
}

int set_socket_non_blocking(NetworkSocket s) {
  int flags = ::fcntl(s.data, F_GETFL, 0);
  if (flags == -1) {
    return -1;
  }
  return ::fcntl(s.data, F_SETFL, flags | O_NONBLOCK);
}

int set_socket_blocking(NetworkSocket s) {
  int flags = ::fcntl(s.data, F_GETFL, 0);
  if (flags == -1) {
    return -1;
  }
  return ::fcntl(s.data, F_SETFL, flags & ~O_NONBLOCK);
}

int set_socket_close_on_exec(NetworkSocket s) { return ::fcntl(s.data, F_SETFD, FD_CLOEXEC); }

} // namespace zelko::netops

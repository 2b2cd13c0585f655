// Socket calls on zelko::NetworkSocket. Each function forwards to the platform
// call of the same name and keeps its convention: -1 (or an invalid socket)
// with errno set on failure; nothing is retried, thrown, logged or allocated.
//   auto s = zelko::netops::socket(AF_INET, SOCK_STREAM, 0);
//   zelko::netops::set_socket_non_blocking(s);
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <zelko/net/NetworkSocket.h>

namespace zelko::netops {

// One poll entry, laid out exactly like the platform's pollfd.
struct PollDescriptor {
  NetworkSocket fd;
  int16_t events;
  int16_t revents;
};
static_assert(sizeof(PollDescriptor) == sizeof(pollfd));

// A message header for sendmsg/recvmsg with helpers that build and walk
// control messages. It owns none of the buffers it points to.
class Msgheader {
 public:
  Msgheader() noexcept;
  void setName(sockaddr_storage* addrStorage, size_t len);
  void setIovecs(const iovec* vec, size_t iovec_len);
  void setCmsgPtr(char* ctrlBuf);
  void setCmsgLen(size_t len);
  void setFlags(int flags);
  // Adds room for one control message carrying `val` data bytes.
  void incrCmsgLen(size_t val);
  cmsghdr* getFirstOrNextCmsgHeader(cmsghdr* cm);
  msghdr* getMsg() { return &msg_; }
  cmsghdr* cmsgFirstHrd();
  cmsghdr* cmsgNextHrd(cmsghdr* cm);

 private:
  msghdr msg_;
};

NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen);
int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen);
int close(NetworkSocket s);
int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen);
int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen);
int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen);
int getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen);
// Stores the parsed address in every case; returns 1 unless it is INADDR_NONE.
int inet_aton(const char* cp, in_addr* inp);
int listen(NetworkSocket s, int backlog);
int poll(PollDescriptor fds[], unsigned long nfds, int timeout);
ssize_t recv(NetworkSocket s, void* buf, size_t len, int flags);
ssize_t recvfrom(NetworkSocket s, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen);
ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags);
int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned int vlen, unsigned int flags, timespec* timeout);
ssize_t send(NetworkSocket s, const void* buf, size_t len, int flags);
ssize_t sendmsg(NetworkSocket socket, const msghdr* message, int flags);
int sendmmsg(NetworkSocket socket, mmsghdr* msgvec, unsigned int vlen, int flags);
ssize_t sendto(NetworkSocket s, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
int setsockopt(NetworkSocket s, int level, int optname, const void* optval, socklen_t optlen);
int shutdown(NetworkSocket s, int how);
NetworkSocket socket(int af, int type, int protocol);
// Fills `sv` only when the platform call succeeds.
int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]);

int set_socket_non_blocking(NetworkSocket s);
int set_socket_blocking(NetworkSocket s);
// Sets the descriptor flags to exactly FD_CLOEXEC.
int set_socket_close_on_exec(NetworkSocket s);

} // namespace zelko::netops

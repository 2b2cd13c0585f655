// An overridable table of the socket calls. Sockets route their system
// calls through a dispatcher so that a test or a wrapper can replace single
// calls (inject a failure, count calls) by overriding only those.
//   struct FailOpts : zelko::netops::Dispatcher {
//     int setsockopt(...) override { errno = EPERM; return -1; }
//   };
//   socket->setOverrideNetOpsDispatcher(std::make_shared<FailOpts>());
#pragma once

#include <memory>

#include <zelko/net/NetOps.h>

namespace zelko::netops {

class Dispatcher {
 public:
  // The process-wide default; never destroyed.
  static Dispatcher* getDefaultInstance();

  virtual NetworkSocket accept(NetworkSocket s, sockaddr* addr, socklen_t* addrlen);
  virtual int bind(NetworkSocket s, const sockaddr* name, socklen_t namelen);
  virtual int close(NetworkSocket s);
  virtual int connect(NetworkSocket s, const sockaddr* name, socklen_t namelen);
  virtual int getpeername(NetworkSocket s, sockaddr* name, socklen_t* namelen);
  virtual int getsockname(NetworkSocket s, sockaddr* name, socklen_t* namelen);
  virtual int getsockopt(NetworkSocket s, int level, int optname, void* optval, socklen_t* optlen);
  virtual int inet_aton(const char* cp, in_addr* inp);
  virtual int listen(NetworkSocket s, int backlog);
  virtual int poll(PollDescriptor fds[], unsigned long nfds, int timeout);
  virtual ssize_t recv(NetworkSocket s, void* buf, size_t len, int flags);
  virtual ssize_t recvfrom(NetworkSocket s, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen);
  virtual ssize_t recvmsg(NetworkSocket s, msghdr* message, int flags);
  virtual int recvmmsg(NetworkSocket s, mmsghdr* msgvec, unsigned int vlen, unsigned int flags, timespec* timeout);
  virtual ssize_t send(NetworkSocket s, const void* buf, size_t len, int flags);
  virtual ssize_t sendto(NetworkSocket s, const void* buf, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen);
  virtual ssize_t sendmsg(NetworkSocket socket, const msghdr* message, int flags);
  virtual int sendmmsg(NetworkSocket socket, mmsghdr* msgvec, unsigned int vlen, int flags);
  virtual int setsockopt(NetworkSocket s, int level, int optname, const void* optval, socklen_t optlen);
  virtual int shutdown(NetworkSocket s, int how);
  virtual NetworkSocket socket(int af, int type, int protocol);
  virtual int socketpair(int domain, int type, int protocol, NetworkSocket sv[2]);
  virtual int set_socket_non_blocking(NetworkSocket s);
  virtual int set_socket_blocking(NetworkSocket s);
  virtual int set_socket_close_on_exec(NetworkSocket s);

  virtual ~Dispatcher() = default;
};

// An optional override; falls back to the default instance when empty.
class DispatcherContainer {
 public:
  Dispatcher* operator->() const { return dispatcher_ ? dispatcher_.get() : Dispatcher::getDefaultInstance(); }
  void set(std::shared_ptr<Dispatcher> d) { dispatcher_ = std::move(d); }
  const std::shared_ptr<Dispatcher>& get() const { return dispatcher_; }

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

} // namespace zelko::netops

#include <zelko/io/async/AsyncServerSocket.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/String.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/Request.h>
#include <zelko/net/NetOps.h>
#include <zelko/net/TcpFastOpen.h>

namespace zelko {

namespace {

// True at most once per second for each call site's clock.
bool oncePerSecond(std::atomic<int64_t>& last) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  return now - prev >= 1000 && last.compare_exchange_strong(prev, now);
}

} // namespace

// ---- accept callbacks and the remote acceptor ----------------------------------

void AsyncServerSocket::AcceptCallback::acceptError(exception_wrapper ex) noexcept {
  if (auto* e = ex.get_exception<std::exception>()) {
    acceptError(*e);
    return;
  }
  // Not fatal: an error that carries no std::exception is only logged.
  LOG(ERROR) << "accept error without a std::exception: " << ex.what();
}

AsyncServerSocket::NewConnMessage::~NewConnMessage() {
  if (fd != NetworkSocket()) {
    netops::close(fd);
  }
}

class alignas(64) AsyncServerSocket::RemoteAcceptor {
 public:
  struct Consumer {
    AtomicNotificationQueueTaskStatus operator()(QueueMessage&& msg) noexcept {
      return std::visit([this](auto& m) { return acceptor->apply(m); }, msg);
    }
    RemoteAcceptor* acceptor;
  };

  RemoteAcceptor(AcceptCallback* callback, ConnectionEventCallback* connectionEventCallback)
      : callback_(callback), connectionEventCallback_(connectionEventCallback), queue_(Consumer{this}) {}

  void start(EventBase* eventBase, uint32_t maxAtOnce) {
    queue_.setMaxReadAtOnce(maxAtOnce);
    eventBase->runInEventBaseThread([this, eventBase] {
      callback_->acceptStarted();
      queue_.startConsuming(eventBase);
    });
  }

  void stop(EventBase* eventBase, AcceptCallback* callback) {
    eventBase->runInEventBaseThread([this, callback] {
      callback->acceptStopped();
      // Deleting the queue discards what it still holds; each discarded
      // connection closes its descriptor.
      delete this;
    });
  }

  bool tryPut(QueueMessage&& msg, uint32_t maxSize) { return queue_.tryPutMessage(std::move(msg), maxSize); }

 private:
  AtomicNotificationQueueTaskStatus apply(NewConnMessage& m) {
    if (m.deadline != std::chrono::steady_clock::time_point() && std::chrono::steady_clock::now() > m.deadline) {
      NetworkSocket fd = std::exchange(m.fd, NetworkSocket());
      netops::close(fd);
      if (connectionEventCallback_) {
        auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(m.deadline - m.timeBeforeEnqueue).count() /
                  1000000;
        connectionEventCallback_->onDropped(
            fd, m.clientAddr, fmt::format("Exceeded deadline for accepting connection socket ({} ms)", ms));
      }
      return AtomicNotificationQueueTaskStatus::DISCARDED;
    }
    NetworkSocket fd = std::exchange(m.fd, NetworkSocket());
    if (connectionEventCallback_) {
      connectionEventCallback_->onDequeuedByAcceptor(fd, m.clientAddr);
    }
    callback_->connectionAccepted(fd, m.clientAddr, AcceptCallback::AcceptInfo{m.timeBeforeEnqueue});
    return AtomicNotificationQueueTaskStatus::CONSUMED;
  }

  AtomicNotificationQueueTaskStatus apply(ErrorMessage& m) {
    callback_->acceptError(exception_wrapper(std::runtime_error(m.msg)));
    return AtomicNotificationQueueTaskStatus::CONSUMED;
  }

  AcceptCallback* callback_;
  ConnectionEventCallback* connectionEventCallback_;
  EventBaseAtomicNotificationQueue<QueueMessage, Consumer> queue_;
};

// ---- construction --------------------------------------------------------------

AsyncServerSocket::AsyncServerSocket(EventBase* evb)
    : eventBase_(evb), lastAcceptTime_(std::chrono::steady_clock::now()) {}

AsyncServerSocket::~AsyncServerSocket() {
  VLOG(7) << "actual destruction of AsyncServerSocket(this=" << this << ")";
}

void AsyncServerSocket::destroy() {
  stopAccepting(-1);
  for (auto fd : pendingCloseSockets_) {
    netops::close(fd);
  }
  pendingCloseSockets_.clear();
  DelayedDestruction::destroy();
}

void AsyncServerSocket::attachEventBase(EventBase* eventBase) {
  eventBase_ = eventBase;
  for (auto& handler : sockets_) {
    handler.eventBase_ = eventBase;
    handler.attachEventBase(eventBase);
  }
}

void AsyncServerSocket::detachEventBase() {
  eventBase_ = nullptr;
  for (auto& handler : sockets_) {
    handler.eventBase_ = nullptr;
    handler.detachEventBase();
  }
}

// ---- set-up and binding -----------------------------------------------------------

void AsyncServerSocket::applyTransparentTls(NetworkSocket fd) {
  if (noTransparentTls_) {
    char one = 1;
    (void)netops::setsockopt(fd, SOL_SOCKET, 206, &one, sizeof(one));
  }
}

void AsyncServerSocket::setupSocket(NetworkSocket fd, int family, const SocketOptionMap& options) {
  for (const auto& [key, value] :
       validateSocketOptions(options, static_cast<sa_family_t>(family), SocketOptionKey::ApplyPos::PRE_BIND)) {
    if (key.apply(fd, value) != 0) {
      LOG(ERROR) << "failed to apply socket option on async server socket" << " fd=" << fd << " level=" << key.level
                 << " optname=" << key.optname << " applyPos=PRE_BIND" << " value=" << value << ": "
                 << errnoStr(errno);
    }
  }
  if (netops::set_socket_non_blocking(fd) != 0) {
    throwSystemError("failed to put socket in non-blocking mode");
  }
  int one = 1;
  if (family != AF_UNIX && reuseAddrEnabled_ &&
      netops::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    LOG(ERROR) << "failed to set SO_REUSEADDR on async server socket " << errno;
  }
  if (reusePortEnabled_ && netops::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
    int err = errno;
    LOG(ERROR) << "failed to set SO_REUSEPORT on async server socket " << errnoStr(err);
    SocketAddress address;
    try {
      address.setFromLocalAddress(fd);
    } catch (...) {
    }
    throwSystemErrorExplicit(err, "failed to set SO_REUSEPORT on async server socket: " + address.describe());
  }
  int keepAlive = keepAliveEnabled_ ? 1 : 0;
  if (netops::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof(keepAlive)) != 0) {
    LOG(ERROR) << "failed to set SO_KEEPALIVE on async server socket: " << errnoStr(errno);
  }
  if (closeOnExec_ && netops::set_socket_close_on_exec(fd) != 0) {
    LOG(ERROR) << "failed to set FD_CLOEXEC on async server socket: " << errnoStr(errno);
  }
  if (family != AF_UNIX && family != AF_VSOCK &&
      netops::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    LOG(ERROR) << "failed to set TCP_NODELAY on async server socket: " << errnoStr(errno);
  }
  if (tfoEnabled_) {
    if (detail::tfo_enable(fd, tfoMaxQueueSize_) != 0) {
      LOG(WARNING) << "failed to set TCP_FASTOPEN on async server socket: " << errnoStr(errno);
    }
  }
  if (zeroCopy_ && netops::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) != 0) {
    LOG(WARNING) << "failed to set SO_ZEROCOPY on async server socket: " << errnoStr(errno);
  }
  if (ipFreebind_ && netops::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof(one)) != 0) {
    LOG(ERROR) << "failed to set IP_FREEBIND on async server socket: " << errnoStr(errno);
  }
  if (auto set = shutdownSocketSet_.lock()) {
    set->add(fd);
  }
}

NetworkSocket AsyncServerSocket::createSocket(int family, const SocketOptionMap& options) {
  NetworkSocket fd = netops::socket(family, SOCK_STREAM, 0);
  if (fd == NetworkSocket()) {
    throwSystemError("error creating async server socket");
  }
  try {
    setupSocket(fd, family, options);
  } catch (...) {
    netops::close(fd);
    throw;
  }
  return fd;
}

void AsyncServerSocket::bindSocket(NetworkSocket fd, const SocketAddress& address, bool isExistingSocket,
                                   const std::string& ifName) {
  sockaddr_storage addrStorage;
  socklen_t len = address.getAddress(&addrStorage);
  if (!ifName.empty() &&
      netops::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.data(), static_cast<socklen_t>(ifName.size())) !=
          0) {
    int err = errno;
    if (!isExistingSocket) {
      netops::close(fd);
    }
    throwSystemErrorExplicit(err, "failed to bind to device: " + ifName);
  }
  if (netops::bind(fd, reinterpret_cast<sockaddr*>(&addrStorage), len) != 0 && errno != EINPROGRESS) {
    int err = errno;
    if (!isExistingSocket) {
      netops::close(fd);
    }
    throwSystemErrorExplicit(err, "failed to bind to async server socket: " + address.describe());
  }
  applyTransparentTls(fd);
  if (!isExistingSocket) {
    sockets_.emplace_back(eventBase_, fd, this, address.getFamily());
  }
}

void AsyncServerSocket::bindInternal(const SocketAddress& address, const std::string& ifName,
                                     const SocketOptionMap& options) {
  if (sockets_.empty()) {
    NetworkSocket fd = createSocket(address.getFamily(), options);
    bindSocket(fd, address, false, ifName);
  } else if (sockets_.size() == 1) {
    if (sockets_[0].addressFamily_ != address.getFamily()) {
      throw std::invalid_argument("Attempted to bind address to socket with different address family");
    }
    bindSocket(sockets_[0].socket_, address, true, ifName);
  } else {
    throw std::invalid_argument("Attempted to bind to multiple fds");
  }
}

void AsyncServerSocket::bind(const SocketAddress& address, const SocketOptionMap& options) {
  bindInternal(address, std::string(), options);
}

void AsyncServerSocket::bind(const SocketAddress& address, const std::string& ifName,
                             const SocketOptionMap& options) {
  bindInternal(address, ifName, options);
}

void AsyncServerSocket::bind(const std::vector<IPAddress>& ipAddresses, uint16_t port,
                             const SocketOptionMap& options) {
  std::vector<std::pair<IPAddress, std::string>> withInterfaces;
  for (const auto& ip : ipAddresses) {
    withInterfaces.emplace_back(ip, std::string());
  }
  bind(withInterfaces, port, options);
}

void AsyncServerSocket::bind(const std::vector<std::pair<IPAddress, std::string>>& ipAddresses, uint16_t port,
                             const SocketOptionMap& options) {
  if (ipAddresses.empty()) {
    throw std::invalid_argument("No ip addresses were provided");
  }
  for (const auto& [ip, ifName] : ipAddresses) {
    SocketAddress address;
    address.setFromIpPort(ip.toFullyQualified().c_str(), port);
    NetworkSocket fd = createSocket(address.getFamily(), options);
    bindSocket(fd, address, false, ifName);
  }
  if (sockets_.empty()) {
    throw std::runtime_error("did not bind any async server socket for port and addresses");
  }
}

void AsyncServerSocket::bind(uint16_t port, const SocketOptionMap& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  char portStr[6];
  std::snprintf(portStr, sizeof(portStr), "%u", static_cast<unsigned>(port));
  addrinfo* res0 = nullptr;
  if (::getaddrinfo(nullptr, portStr, &hints, &res0) != 0) {
    throw std::invalid_argument("Attempted to bind address to socket with bad getaddrinfo");
  }
  auto setupAddress = [&](addrinfo* res) {
    NetworkSocket fd = netops::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd == NetworkSocket() && errno == EAFNOSUPPORT) {
      return;
    }
    if (fd == NetworkSocket()) {
      throwSystemError("error creating async server socket");
    }
    try {
      setupSocket(fd, res->ai_family, options);
    } catch (...) {
      netops::close(fd);
      throw;
    }
    if (res->ai_family == AF_INET6) {
      int one = 1;
      netops::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (netops::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      int err = errno;
      netops::close(fd);
      const char* name = SocketAddress::getFamilyNameFrom(res->ai_addr, "<unknown>");
      throwSystemErrorExplicit(err, fmt::format("failed to bind to async server socket for port {} family {}",
                                                SocketAddress::getPortFrom(res->ai_addr), name));
    }
    applyTransparentTls(fd);
    SocketAddress local;
    local.setFromLocalAddress(fd);
    sockets_.emplace_back(eventBase_, fd, this, local.getFamily());
  };
  try {
    for (addrinfo* res = res0; res; res = res->ai_next) {
      if (res->ai_family == AF_INET6) {
        setupAddress(res);
      }
    }
    if (port == 0 && sockets_.size() == 1) {
      // The kernel chose the port: bind the other families to the same one.
      SocketAddress local;
      local.setFromLocalAddress(sockets_[0].socket_);
      std::snprintf(portStr, sizeof(portStr), "%u", static_cast<unsigned>(local.getPort()));
      ::freeaddrinfo(res0);
      res0 = nullptr;
      if (::getaddrinfo(nullptr, portStr, &hints, &res0) != 0) {
        throw std::invalid_argument("Attempted to bind address to socket with bad getaddrinfo");
      }
    }
    for (addrinfo* res = res0; res; res = res->ai_next) {
      if (res->ai_family != AF_INET6) {
        setupAddress(res);
      }
    }
  } catch (...) {
    if (res0) {
      ::freeaddrinfo(res0);
    }
    throw;
  }
  ::freeaddrinfo(res0);
  if (sockets_.empty()) {
    throw std::runtime_error("did not bind any async server socket for port");
  }
}

void AsyncServerSocket::useExistingSocket(NetworkSocket fd) {
  useExistingSockets({fd});
}

void AsyncServerSocket::useExistingSockets(const std::vector<NetworkSocket>& fds) {
  if (!sockets_.empty()) {
    throw std::invalid_argument("cannot call useExistingSocket() on a AsyncServerSocket that already has a socket");
  }
  for (auto fd : fds) {
    SocketAddress address;
    address.setFromLocalAddress(fd);
    applyTransparentTls(fd);
    setupSocket(fd, address.getFamily(), emptySocketOptionMap);
    sockets_.emplace_back(eventBase_, fd, this, address.getFamily());
    sockets_.back().changeHandlerFD(fd);
  }
}

void AsyncServerSocket::listen(int backlog) {
  for (auto& handler : sockets_) {
    if (netops::listen(handler.socket_, backlog) != 0) {
      throwSystemError("failed to listen on async server socket");
    }
  }
}

void AsyncServerSocket::getAddress(SocketAddress* addressReturn) const {
  CHECK(!sockets_.empty());
  VLOG_IF(2, sockets_.size() > 1) << "Warning: getAddress() called and multiple addresses available ("
                                  << sockets_.size() << "). Returning only the first one.";
  addressReturn->setFromLocalAddress(sockets_[0].socket_);
}

std::vector<SocketAddress> AsyncServerSocket::getAddresses() const {
  CHECK(!sockets_.empty());
  std::vector<SocketAddress> out;
  for (const auto& handler : sockets_) {
    SocketAddress a;
    a.setFromLocalAddress(handler.socket_);
    out.push_back(a);
  }
  return out;
}

std::vector<NetworkSocket> AsyncServerSocket::getNetworkSockets() const {
  std::vector<NetworkSocket> out;
  for (const auto& handler : sockets_) {
    out.push_back(handler.socket_);
  }
  return out;
}

// ---- settings that touch the bound sockets ---------------------------------------

void AsyncServerSocket::setEnableReuseAddr(bool enable) {
  reuseAddrEnabled_ = enable;
  int val = enable ? 1 : 0;
  for (auto& handler : sockets_) {
    if (handler.socket_ == NetworkSocket()) {
      continue;
    }
    if (netops::setsockopt(handler.socket_, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val)) != 0) {
      int err = errno;
      LOG(ERROR) << "failed to set SO_REUSEADDR on async server socket " << err;
      throwSystemErrorExplicit(err, "failed to set SO_REUSEADDR on async server socket");
    }
  }
}

void AsyncServerSocket::setReusePortEnabled(bool enable) {
  reusePortEnabled_ = enable;
  int val = enable ? 1 : 0;
  for (auto& handler : sockets_) {
    if (handler.socket_ == NetworkSocket()) {
      continue;
    }
    if (netops::setsockopt(handler.socket_, SOL_SOCKET, SO_REUSEPORT, &val, sizeof(val)) != 0) {
      int err = errno;
      LOG(ERROR) << "failed to set SO_REUSEPORT on async server socket " << err;
      throwSystemErrorExplicit(err, "failed to set SO_REUSEPORT on async server socket");
    }
  }
}

bool AsyncServerSocket::setZeroCopy(bool enable) {
  zeroCopy_ = enable;
  int val = enable ? 1 : 0;
  bool any = false;
  for (auto& handler : sockets_) {
    if (netops::setsockopt(handler.socket_, SOL_SOCKET, SO_ZEROCOPY, &val, sizeof(val)) == 0) {
      any = true;
    }
  }
  return any;
}

void AsyncServerSocket::setTosReflect(bool enable) {
  if (!enable) {
    tosReflect_ = false;
    return;
  }
  for (auto& handler : sockets_) {
    if (handler.socket_ == NetworkSocket()) {
      continue;
    }
    int one = 1;
    if (netops::setsockopt(handler.socket_, IPPROTO_TCP, TCP_SAVE_SYN, &one, sizeof(one)) != 0) {
      throwSystemError("failed to enable TOS reflect");
    }
    VLOG(10) << "Enabled SYN save for socket " << handler.socket_;
  }
  tosReflect_ = true;
}

void AsyncServerSocket::setListenerTos(uint32_t tos) {
  if (tos == 0) {
    listenerTos_ = 0;
    return;
  }
  for (auto& handler : sockets_) {
    if (handler.socket_ == NetworkSocket()) {
      continue;
    }
    int v = static_cast<int>(tos);
    int rc = handler.addressFamily_ == AF_INET
                 ? netops::setsockopt(handler.socket_, IPPROTO_IP, IP_TOS, &v, sizeof(v))
                 : netops::setsockopt(handler.socket_, IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof(v));
    if (rc != 0) {
      throwSystemError("failed to set TOS for socket");
    }
    VLOG(10) << "Set TOS " << tos << " for for socket " << handler.socket_;
  }
  listenerTos_ = tos;
}

void AsyncServerSocket::setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& wNewSS) {
  auto newSS = wNewSS.lock();
  auto oldSS = shutdownSocketSet_.lock();
  if (newSS == oldSS) {
    return;
  }
  for (auto& handler : sockets_) {
    if (oldSS) {
      oldSS->remove(handler.socket_);
    }
    if (newSS) {
      newSS->add(handler.socket_);
    }
  }
  shutdownSocketSet_ = wNewSS;
}

// ---- accepting -------------------------------------------------------------------

void AsyncServerSocket::addAcceptCallback(AcceptCallback* callback, EventBase* eventBase, uint32_t maxAtOnce) {
  bool runStartAccepting = accepting_ && callbacks_.empty();
  callbacks_.push_back(CallbackInfo{callback, eventBase, nullptr});
  if (eventBase == nullptr) {
    callback->acceptStarted();
  } else {
    RemoteAcceptor* acceptor = nullptr;
    try {
      acceptor = new RemoteAcceptor(callback, connectionEventCallback_);
    } catch (...) {
      callbacks_.pop_back();
      throw;
    }
    acceptor->start(eventBase, maxAtOnce);
    callbacks_.back().consumer = acceptor;
  }
  if (runStartAccepting) {
    startAccepting();
  }
}

void AsyncServerSocket::removeAcceptCallback(AcceptCallback* callback, EventBase* eventBase) {
  auto it = callbacks_.begin();
  for (; it != callbacks_.end(); ++it) {
    if (it->callback == callback && (eventBase == nullptr || it->eventBase == eventBase)) {
      break;
    }
  }
  if (it == callbacks_.end()) {
    throw std::runtime_error("AsyncServerSocket::removeAcceptCallback(): accept callback not found");
  }
  CallbackInfo info = *it;
  uint32_t pos = static_cast<uint32_t>(it - callbacks_.begin());
  callbacks_.erase(it);
  if (pos < callbackIndex_) {
    --callbackIndex_;
  } else if (callbackIndex_ >= callbacks_.size()) {
    callbackIndex_ = 0;
  }
  if (info.consumer) {
    info.consumer->stop(info.eventBase, info.callback);
  } else {
    info.callback->acceptStopped();
  }
  if (accepting_ && callbacks_.empty()) {
    for (auto& handler : sockets_) {
      handler.unregisterHandler();
    }
  }
}

void AsyncServerSocket::startAccepting() {
  accepting_ = true;
  if (callbacks_.empty()) {
    return;
  }
  for (auto& handler : sockets_) {
    if (!handler.registerHandler(EventHandler::READ | EventHandler::PERSIST)) {
      throw std::runtime_error("failed to register for accept events");
    }
  }
}

void AsyncServerSocket::pauseAccepting() {
  accepting_ = false;
  for (auto& handler : sockets_) {
    handler.unregisterHandler();
  }
  if (backoffTimeout_) {
    backoffTimeout_->cancelTimeout();
  }
}

void AsyncServerSocket::stopAccepting(int shutdownFlags) {
  for (auto& handler : sockets_) {
    VLOG(10) << "AsyncServerSocket::stopAccepting " << this << handler.socket_;
  }
  accepting_ = false;
  auto set = shutdownSocketSet_.lock();
  for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
    it->unregisterHandler();
    if (set) {
      set->close(it->socket_);
    } else if (shutdownFlags < 0) {
      netops::close(it->socket_);
    } else {
      netops::shutdown(it->socket_, shutdownFlags);
      pendingCloseSockets_.push_back(it->socket_);
    }
  }
  sockets_.clear();
  backoffTimeout_.reset();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  callbackIndex_ = 0;
  for (auto& info : callbacks) {
    if (info.consumer) {
      info.consumer->stop(info.eventBase, info.callback);
    } else {
      info.callback->acceptStopped();
    }
  }
}

void AsyncServerSocket::reflectTos(NetworkSocket fd, sa_family_t family) {
  uint8_t syn[256] = {};
  socklen_t len = sizeof(syn);
  if (netops::getsockopt(fd, IPPROTO_TCP, TCP_SAVED_SYN, syn, &len) != 0) {
    LOG(ERROR) << "Unable to get SYN packet for accepted socket " << fd;
    return;
  }
  uint32_t w = (uint32_t(syn[0]) << 24) | (uint32_t(syn[1]) << 16) | (uint32_t(syn[2]) << 8) | syn[3];
  int rc = 0;
  if (family == AF_INET) {
    int tos = static_cast<int>((w >> 16) & 0xFC);
    if (tos != 0) {
      rc = netops::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    }
  } else if (family == AF_INET6) {
    int tos = static_cast<int>((w >> 20) & 0xFC);
    if (tos != 0) {
      rc = netops::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    }
  }
  if (rc != 0) {
    LOG(ERROR) << "Unable to set TOS for accepted socket " << fd;
  }
}

void AsyncServerSocket::handlerReady(uint16_t /* events */, NetworkSocket fd, sa_family_t addressFamily) noexcept {
  DestructorGuard dg(this);
  for (uint32_t n = 0; n < maxAcceptAtOnce_; ++n) {
    SocketAddress clientAddr;
    sockaddr_storage addrStorage{};
    addrStorage.ss_family = addressFamily;
    socklen_t addrLen = addressFamily == AF_UNIX ? sizeof(sockaddr_un) : sizeof(addrStorage);
    NetworkSocket clientSocket(::accept4(fd.toFd(), reinterpret_cast<sockaddr*>(&addrStorage), &addrLen,
                                         SOCK_NONBLOCK));
    int acceptErrno = errno;
    try {
      clientAddr.setFromSockaddr(reinterpret_cast<sockaddr*>(&addrStorage), addrLen);
    } catch (const std::exception&) {
      // A failed accept leaves no record worth describing.
    }
    if (clientSocket != NetworkSocket()) {
      if (connectionEventCallback_) {
        connectionEventCallback_->onAccepted(clientSocket, clientAddr);
      }
      if (tosReflect_) {
        reflectTos(clientSocket, addressFamily);
      }
    }

    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAcceptTime_).count());
    lastAcceptTime_ = now;
    if (acceptRate_ < 1.0) {
      acceptRate_ *= 1.0 + acceptRateAdjustSpeed_ * static_cast<double>(elapsed);
      if (acceptRate_ >= 1.0) {
        acceptRate_ = 1.0;
      } else if (static_cast<double>(::rand()) > static_cast<double>(RAND_MAX) * acceptRate_) {
        ++numDroppedConnections_;
        if (clientSocket != NetworkSocket()) {
          netops::close(clientSocket);
          if (connectionEventCallback_) {
            connectionEventCallback_->onDropped(
                clientSocket, clientAddr,
                fmt::format("Server is rate limiting new connections. Current accept rate is {}", acceptRate_));
          }
        }
        continue;
      }
    }

    if (clientSocket == NetworkSocket()) {
      if (acceptErrno == EAGAIN) {
        return;
      }
      if (acceptErrno == EMFILE || acceptErrno == ENFILE) {
        LOG(ERROR) << "accept failed: out of file descriptors; entering accept back-off state";
        enterBackoff();
      }
      // Not fatal: the error goes to a callback and the loop carries on.
      dispatchError("accept() failed", acceptErrno);
      if (connectionEventCallback_) {
        connectionEventCallback_->onAcceptError(acceptErrno);
      }
      return;
    }

    dispatchSocket(clientSocket, std::move(clientAddr));
    if (!accepting_ || callbacks_.empty()) {
      return;
    }
  }
}

const AsyncServerSocket::CallbackInfo& AsyncServerSocket::nextCallback() {
  const CallbackInfo& info = callbacks_[callbackIndex_];
  ++callbackIndex_;
  if (callbackIndex_ >= callbacks_.size()) {
    callbackIndex_ = 0;
  }
  return info;
}

void AsyncServerSocket::dispatchSocket(NetworkSocket fd, SocketAddress&& clientAddr) {
  uint32_t startingIndex = callbackIndex_;
  auto timeBeforeEnqueue = std::chrono::steady_clock::now();
  const CallbackInfo* info = &nextCallback();
  auto deadline = queueTimeout_.count() != 0 ? timeBeforeEnqueue + queueTimeout_
                                             : std::chrono::steady_clock::time_point();
  // One message for every offer: a refused offer leaves it (and the
  // descriptor it owns) untouched, so the descriptor is closed exactly once.
  QueueMessage msg(std::in_place_type<NewConnMessage>, fd, clientAddr, deadline, timeBeforeEnqueue);
  auto releaseFd = [&] { std::get<NewConnMessage>(msg).fd = NetworkSocket(); };
  while (true) {
    if (info->eventBase == nullptr || info->eventBase == eventBase_) {
      releaseFd();
      info->callback->connectionAccepted(fd, clientAddr, AcceptCallback::AcceptInfo{timeBeforeEnqueue});
      return;
    }
    if (info->consumer->tryPut(std::move(msg), maxMessagesInQueue_)) {
      if (connectionEventCallback_) {
        connectionEventCallback_->onQueuedForAcceptor(fd, clientAddr);
      }
      return;
    }
    if (acceptRateAdjustSpeed_ > 0) {
      acceptRate_ *= 0.9;
    }
    if (callbackIndex_ == startingIndex) {
      ++numDroppedConnections_;
      static std::atomic<int64_t> lastLog{-1000000};
      static constexpr const char* kMsg =
          "Failed to dispatch newly accepted socket: all accept callback queues are full";
      if (oncePerSecond(lastLog)) {
        LOG(ERROR) << kMsg;
      }
      releaseFd();
      netops::close(fd);
      if (connectionEventCallback_) {
        connectionEventCallback_->onDropped(fd, clientAddr, kMsg);
      }
      return;
    }
    info = &nextCallback();
  }
}

void AsyncServerSocket::dispatchError(const char* msg, int errnoValue) {
  if (callbacks_.empty()) {
    LOG(ERROR) << msg << errnoValue << " with no accept callback";
    return;
  }
  uint32_t startingIndex = callbackIndex_;
  const CallbackInfo* info = &nextCallback();
  while (true) {
    if (info->eventBase == nullptr || info->eventBase == eventBase_) {
      info->callback->acceptError(exception_wrapper(std::runtime_error(std::string(msg) + std::to_string(errnoValue))));
      return;
    }
    if (info->consumer->tryPut(QueueMessage(std::in_place_type<ErrorMessage>, ErrorMessage{errnoValue, msg}),
                               maxMessagesInQueue_)) {
      return;
    }
    if (callbackIndex_ == startingIndex) {
      static std::atomic<int64_t> lastLog{-1000000};
      if (oncePerSecond(lastLog)) {
        LOG(ERROR) << "failed to dispatch accept error: all accept" << " callback queues are full: error msg:  "
                   << msg << ": " << errnoValue;
      }
      return;
    }
    info = &nextCallback();
  }
}

void AsyncServerSocket::enterBackoff() {
  if (!backoffTimeout_) {
    try {
      backoffTimeout_ = std::make_unique<BackoffTimeout>(this, getEventBase());
    } catch (const std::bad_alloc&) {
      LOG(ERROR) << "failed to allocate AsyncServerSocket backoff" << " timer; unable to temporarly pause accepting";
      if (connectionEventCallback_) {
        connectionEventCallback_->onBackoffFailure();
      }
      return;
    }
  }
  if (!backoffTimeout_->scheduleTimeout(std::chrono::milliseconds(1000), RequestContext::saveContext())) {
    LOG(ERROR) << "failed to schedule AsyncServerSocket backoff timer;" << "unable to temporarly pause accepting";
    if (connectionEventCallback_) {
      connectionEventCallback_->onBackoffFailure();
    }
    return;
  }
  for (auto& handler : sockets_) {
    handler.unregisterHandler();
  }
  if (connectionEventCallback_) {
    connectionEventCallback_->onBackoffBegin();
  }
}

void AsyncServerSocket::backoffTimeoutExpired() {
  if (!callbacks_.empty()) {
    for (auto& handler : sockets_) {
      if (!handler.registerHandler(EventHandler::READ | EventHandler::PERSIST)) {
        // Not fatal: log and try again after another back-off period.
        LOG(ERROR) << "failed to re-enable AsyncServerSocket accepts after backoff; " << "retrying in 1000ms";
        if (!backoffTimeout_->scheduleTimeout(std::chrono::milliseconds(1000))) {
          LOG(ERROR) << "failed to schedule AsyncServerSocket backoff timer;" << "unable to temporarly pause accepting";
        }
        return;
      }
    }
  }
  if (connectionEventCallback_) {
    connectionEventCallback_->onBackoffEnd();
  }
}

} // namespace zelko

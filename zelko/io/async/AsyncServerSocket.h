// The listening socket: binds one or more local addresses, accepts
// connections on its own event loop and hands each one to an accept
// callback, either directly or through a bounded queue to the callback's own
// loop. Running out of descriptors pauses accepting for a second instead of
// spinning; full queues close the connection and count it as dropped.
//   auto server = zelko::AsyncServerSocket::newSocket(&evb);
//   server->bind(0);
//   server->listen(128);
//   server->addAcceptCallback(&acceptor, &workerEvb);
//   server->startAccepting();
// Every call is made on the event loop's thread; destroy through destroy().
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <zelko/ExceptionWrapper.h>
#include <zelko/SocketAddress.h>
#include <zelko/io/ShutdownSocketSet.h>
#include <zelko/io/SocketOptionMap.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/io/async/DelayedDestruction.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventBaseAtomicNotificationQueue.h>
#include <zelko/io/async/EventHandler.h>

namespace zelko {

class AsyncServerSocket : public DelayedDestruction, public AsyncSocketBase {
 public:
  using UniquePtr = std::unique_ptr<AsyncServerSocket, Destructor>;

  static constexpr uint32_t kDefaultMaxAcceptAtOnce = 30;
  static constexpr uint32_t kDefaultCallbackAcceptAtOnce = 5;
  static constexpr uint32_t kDefaultMaxMessagesInQueue = 1024;

  // An optional observer of connection events; called on the thread named.
  class ConnectionEventCallback {
   public:
    virtual ~ConnectionEventCallback() = default;
    virtual void onAccepted(NetworkSocket fd, const SocketAddress& clientAddr) noexcept = 0;
    virtual void onAcceptError(int errnoValue) noexcept = 0;
    virtual void onDropped(NetworkSocket fd, const SocketAddress& clientAddr, const std::string& reason) noexcept = 0;
    virtual void onQueuedForAcceptor(NetworkSocket fd, const SocketAddress& clientAddr) noexcept = 0;
    virtual void onDequeuedByAcceptor(NetworkSocket fd, const SocketAddress& clientAddr) noexcept = 0;
    virtual void onBackoffBegin() noexcept = 0;
    virtual void onBackoffEnd() noexcept = 0;
    virtual void onBackoffFailure() noexcept = 0;
  };

  class AcceptCallback {
   public:
    struct AcceptInfo {
      std::chrono::steady_clock::time_point timeBeforeEnqueue;
    };
    virtual ~AcceptCallback() = default;
    // The callback now owns `fd`.
    virtual void connectionAccepted(NetworkSocket fd, const SocketAddress& clientAddr, AcceptInfo info) noexcept = 0;
    // Defaults to the std::exception form; a wrapper without one is logged.
    virtual void acceptError(exception_wrapper ex) noexcept;
    virtual void acceptError(const std::exception& /* ex */) noexcept {}
    virtual void acceptStarted() noexcept {}
    virtual void acceptStopped() noexcept {}
  };

  explicit AsyncServerSocket(EventBase* evb = nullptr);
  static UniquePtr newSocket(EventBase* evb = nullptr) { return UniquePtr(new AsyncServerSocket(evb)); }

  // Stops accepting, closes every descriptor, then deletes when no guard holds the object.
  void destroy() override;
  EventBase* getEventBase() const override { return eventBase_; }
  void attachEventBase(EventBase* eventBase);
  void detachEventBase();

  // ---- binding (throw std::system_error, std::invalid_argument or std::runtime_error) ----
  virtual void bind(const SocketAddress& address) { bind(address, emptySocketOptionMap); }
  virtual void bind(const SocketAddress& address, const SocketOptionMap& options);
  virtual void bind(const SocketAddress& address, const std::string& ifName) {
    bind(address, ifName, emptySocketOptionMap);
  }
  virtual void bind(const SocketAddress& address, const std::string& ifName, const SocketOptionMap& options);
  virtual void bind(const std::vector<IPAddress>& ipAddresses, uint16_t port) {
    bind(ipAddresses, port, emptySocketOptionMap);
  }
  virtual void bind(const std::vector<IPAddress>& ipAddresses, uint16_t port, const SocketOptionMap& options);
  virtual void bind(const std::vector<std::pair<IPAddress, std::string>>& ipAddresses, uint16_t port) {
    bind(ipAddresses, port, emptySocketOptionMap);
  }
  virtual void bind(const std::vector<std::pair<IPAddress, std::string>>& ipAddresses, uint16_t port,
                    const SocketOptionMap& options);
  virtual void bind(uint16_t port) { bind(port, emptySocketOptionMap); }
  virtual void bind(uint16_t port, const SocketOptionMap& options);
  void useExistingSocket(NetworkSocket fd);
  void useExistingSockets(const std::vector<NetworkSocket>& fds);
  virtual void listen(int backlog);

  void getAddress(SocketAddress* addressReturn) const override;
  std::vector<SocketAddress> getAddresses() const;
  std::vector<NetworkSocket> getNetworkSockets() const;

  // ---- accepting ----
  virtual void addAcceptCallback(AcceptCallback* callback, EventBase* eventBase,
                                 uint32_t maxAtOnce = kDefaultCallbackAcceptAtOnce);
  // Throws std::runtime_error when no registration matches.
  void removeAcceptCallback(AcceptCallback* callback, EventBase* eventBase);
  virtual void startAccepting();
  void pauseAccepting();
  // -1 closes the listening sockets; other values shut them down (closed by destroy()).
  void stopAccepting(int shutdownFlags = -1);
  bool getAccepting() const { return accepting_; }

  // ---- settings ----
  void setMaxAcceptAtOnce(uint32_t n) { maxAcceptAtOnce_ = n; }
  uint32_t getMaxAcceptAtOnce() const { return maxAcceptAtOnce_; }
  void setMaxMessagesInQueue(uint32_t n) { maxMessagesInQueue_ = n; }
  uint32_t getMaxMessagesInQueue() const { return maxMessagesInQueue_; }
  void setAcceptRateAdjustSpeed(double speed) { acceptRateAdjustSpeed_ = speed; }
  double getAcceptRate() const { return acceptRate_; }
  uint64_t getNumDroppedConnections() const { return numDroppedConnections_; }
  void setConnectionEventCallback(ConnectionEventCallback* cb) { connectionEventCallback_ = cb; }
  void setQueueTimeout(std::chrono::nanoseconds timeout) { queueTimeout_ = timeout; }
  void setKeepAliveEnabled(bool enabled) { keepAliveEnabled_ = enabled; }
  void setEnableReuseAddr(bool enable);
  void setReusePortEnabled(bool enable);
  void setIPFreebind(bool enable) { ipFreebind_ = enable; }
  void setCloseOnExec(bool closeOnExec) { closeOnExec_ = closeOnExec; }
  void setFastOpen(bool enabled, uint32_t maxQueueSize) {
    tfoEnabled_ = enabled;
    tfoMaxQueueSize_ = maxQueueSize;
  }
  bool setZeroCopy(bool enable);
  void setTosReflect(bool enable);
  void setListenerTos(uint32_t tos);
  void setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& wNewSS);

  // The accept loop for one readable listening socket.
  virtual void handlerReady(uint16_t events, NetworkSocket fd, sa_family_t addressFamily) noexcept;

 protected:
  ~AsyncServerSocket() override;

 private:
  // An accepted descriptor in flight to an acceptor: closed unless delivered,
  // so a connection discarded with its queue never leaks.
  struct NewConnMessage {
    NewConnMessage(NetworkSocket f, SocketAddress a, std::chrono::steady_clock::time_point d,
                   std::chrono::steady_clock::time_point t)
        : fd(f), clientAddr(std::move(a)), deadline(d), timeBeforeEnqueue(t) {}
    NewConnMessage(NewConnMessage&& o) noexcept
        : fd(std::exchange(o.fd, NetworkSocket())),
          clientAddr(std::move(o.clientAddr)),
          deadline(o.deadline),
          timeBeforeEnqueue(o.timeBeforeEnqueue) {}
    NewConnMessage& operator=(NewConnMessage&&) = delete;
    ~NewConnMessage();
    NetworkSocket fd;
    SocketAddress clientAddr;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point timeBeforeEnqueue;
  };
  struct ErrorMessage {
    int err;
    std::string msg;
  };
  using QueueMessage = std::variant<NewConnMessage, ErrorMessage>;

  class RemoteAcceptor;

  class ServerEventHandler : public EventHandler {
   public:
    ServerEventHandler(EventBase* evb, NetworkSocket socket, AsyncServerSocket* parent, sa_family_t family)
        : EventHandler(evb, socket), eventBase_(evb), socket_(socket), parent_(parent), addressFamily_(family) {}
    ServerEventHandler(const ServerEventHandler& o)
        : ServerEventHandler(o.eventBase_, o.socket_, o.parent_, o.addressFamily_) {}
    ServerEventHandler& operator=(const ServerEventHandler& o) = delete;
    void handlerReady(uint16_t events) noexcept override { parent_->handlerReady(events, socket_, addressFamily_); }

    EventBase* eventBase_;
    NetworkSocket socket_;
    AsyncServerSocket* parent_;
    sa_family_t addressFamily_;
  };

  struct CallbackInfo {
    AcceptCallback* callback;
    EventBase* eventBase;
    RemoteAcceptor* consumer;
  };

  class BackoffTimeout : public AsyncTimeout {
   public:
    BackoffTimeout(AsyncServerSocket* socket, EventBase* evb) : AsyncTimeout(evb), socket_(socket) {}
    void timeoutExpired() noexcept override { socket_->backoffTimeoutExpired(); }

   private:
    AsyncServerSocket* socket_;
  };

  NetworkSocket createSocket(int family, const SocketOptionMap& options);
  void setupSocket(NetworkSocket fd, int family, const SocketOptionMap& options);
  void bindSocket(NetworkSocket fd, const SocketAddress& address, bool isExistingSocket, const std::string& ifName);
  void bindInternal(const SocketAddress& address, const std::string& ifName, const SocketOptionMap& options);
  void applyTransparentTls(NetworkSocket fd);
  const CallbackInfo& nextCallback();
  void dispatchSocket(NetworkSocket fd, SocketAddress&& clientAddr);
  void dispatchError(const char* msg, int errnoValue);
  void enterBackoff();
  void backoffTimeoutExpired();
  void reflectTos(NetworkSocket fd, sa_family_t family);

  EventBase* eventBase_;
  std::vector<ServerEventHandler> sockets_;
  std::vector<NetworkSocket> pendingCloseSockets_;
  bool accepting_{false};
  uint32_t maxAcceptAtOnce_{kDefaultMaxAcceptAtOnce};
  uint32_t maxMessagesInQueue_{kDefaultMaxMessagesInQueue};
  double acceptRateAdjustSpeed_{0};
  double acceptRate_{1};
  std::chrono::steady_clock::time_point lastAcceptTime_;
  uint64_t numDroppedConnections_{0};
  uint32_t callbackIndex_{0};
  std::unique_ptr<BackoffTimeout> backoffTimeout_;
  std::vector<CallbackInfo> callbacks_;
  bool keepAliveEnabled_{true};
  bool reusePortEnabled_{false};
  bool reuseAddrEnabled_{true};
  bool ipFreebind_{false};
  bool closeOnExec_{true};
  bool tfoEnabled_{false};
  bool noTransparentTls_{true};
  uint32_t tfoMaxQueueSize_{0};
  std::weak_ptr<ShutdownSocketSet> shutdownSocketSet_;
  ConnectionEventCallback* connectionEventCallback_{nullptr};
  bool tosReflect_{false};
  uint32_t listenerTos_{0};
  bool zeroCopy_{false};
  std::chrono::nanoseconds queueTimeout_{0};
};

} // namespace zelko

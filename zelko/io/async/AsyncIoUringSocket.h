// A stream transport (TCP, Unix or vsock) that does all of its socket work as
// io_uring submissions on its event base's io_uring back end: the connect,
// every receive (provided buffers, multishot when asked), every send (one
// sendmsg over a whole chain) and the final close. Above it a protocol layer
// cannot tell it from AsyncSocket; it can also take over the descriptor of a
// connected AsyncSocket.
//
//   AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(&evb, {}));
//   sock->connect(&connectCb, SocketAddress("127.0.0.1", port), 5000);
//   sock->setReadCB(&readCb);   // armed once the connect succeeded
//
// The event base must run on an IoUringBackend with at least one provided
// buffer ring (or carry one through IoUringEventBaseLocal). Everything runs in
// the event base's thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelko/Function.h>
#include <zelko/SocketAddress.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/net/NetworkSocket.h>

struct io_uring_sqe;
struct io_uring_cqe;

namespace zelko {

class AsyncSocket;
class IOBuf;
class IoUringBackend;
struct IoUringFdRegistrationRecord;
template <class T>
class SemiFuture;

// Receives the descriptor given up by asyncDetachFd, with the bytes that were
// received but not read.
class AsyncDetachFdCallback {
 public:
  virtual ~AsyncDetachFdCallback() = default;
  virtual void fdDetached(NetworkSocket fd, std::unique_ptr<IOBuf> unread) noexcept = 0;
};

class AsyncIoUringSocket : public AsyncSocketTransport {
 public:
  using UniquePtr = std::unique_ptr<AsyncIoUringSocket, Destructor>;

  enum class State : uint32_t { None = 0, Connecting = 1, Established = 2, Closed = 3, Error = 4, FastOpen = 5 };
  static std::string toString(State s);

  struct Options {
    Options();
    // A 16 KiB buffer (the allocator's size class for it when there is one).
    static std::unique_ptr<IOBuf> defaultAllocateNoBufferPoolBuffer();

    // Buffer for a receive when no provided buffer is available.
    Function<std::unique_ptr<IOBuf>()> allocateNoBufferPoolBuffer;
    // When set, decides per chain whether it goes out with zero-copy.
    std::optional<std::function<bool(const std::unique_ptr<IOBuf>&)>> zeroCopyEnable;
    bool multishotRecv{true};
    bool bundleRecv{false};
  };

  // Throws std::runtime_error "need to take a IoUringBackend event base" or
  // "require a IoUringBackend with a buffer provider".
  AsyncIoUringSocket(EventBase* evb, Options&& options);
  // Adopts a connected descriptor (made blocking; io_uring does the waiting).
  // Throws AsyncSocketException INTERNAL_ERROR after closing it on failure.
  AsyncIoUringSocket(EventBase* evb, NetworkSocket fd, Options&& options);
  // Takes the descriptor and the pre-received bytes of `sock`, which stays
  // with its owner without a descriptor.
  AsyncIoUringSocket(AsyncSocket* sock, Options&& options);
  // Finds an AsyncSocket in `transport` or the transports it wraps; throws
  // std::runtime_error "need to take a AsyncSocket" when there is none.
  AsyncIoUringSocket(AsyncTransport::UniquePtr transport, Options&& options);

  // Can a socket be built on this event base?
  static bool supports(EventBase* evb);
  // Does the event base's own back end offer zero-copy receive?
  static bool supportsZcRx(EventBase* evb);

  // AsyncReader
  void setReadCB(ReadCallback* callback) override;
  ReadCallback* getReadCallback() const override;
  std::unique_ptr<IOBuf> takePreReceivedData() override;

  // AsyncWriter
  void write(WriteCallback* callback, const void* buf, size_t bytes, WriteFlags flags = WriteFlags::NONE) override;
  void writev(WriteCallback* callback, const iovec* vec, size_t count, WriteFlags flags = WriteFlags::NONE) override;
  void writeChain(WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags flags = WriteFlags::NONE) override;
  bool setZeroCopy(bool enable) override;
  bool getZeroCopy() const override;
  void setZeroCopyEnableFunc(std::function<bool(const std::unique_ptr<IOBuf>&)> func) override;

  // AsyncTransport
  void close() override;
  void closeNow() override;
  void closeWithReset() override;
  void shutdownWrite() override;
  void shutdownWriteNow() override;
  bool good() const override;
  bool readable() const override { return good(); }
  bool connecting() const override;
  bool error() const override;
  void attachEventBase(EventBase* evb) override;
  void detachEventBase() override;
  bool isDetachable() const override;
  void setSendTimeout(uint32_t milliseconds) override;
  uint32_t getSendTimeout() const override { return static_cast<uint32_t>(writeTimeoutTime_.count()); }
  void getLocalAddress(SocketAddress* address) const override;
  void getPeerAddress(SocketAddress* address) const override;
  const AsyncTransportCertificate* getPeerCertificate() const override { return peerCert_.get(); }
  void dropPeerCertificate() noexcept override { peerCert_.reset(); }
  const AsyncTransportCertificate* getSelfCertificate() const override { return selfCert_.get(); }
  void dropSelfCertificate() noexcept override { selfCert_.reset(); }
  std::string getApplicationProtocol() const noexcept override { return applicationProtocol_; }
  std::string getSecurityProtocol() const override { return securityProtocol_; }
  bool isEorTrackingEnabled() const override { return false; }
  // Always throws std::runtime_error "AsyncIoUringSocket::setEorTracking not supported".
  void setEorTracking(bool track) override;
  size_t getAppBytesWritten() const override { return getRawBytesWritten(); }
  size_t getRawBytesWritten() const override { return bytesWritten_; }
  size_t getAppBytesReceived() const override { return getRawBytesReceived(); }
  size_t getRawBytesReceived() const override;
  const AsyncTransport* getWrappedTransport() const override { return nullptr; }
  EventBase* getEventBase() const override { return evb_; }

  // AsyncSocketTransport
  int setNoDelay(bool noDelay) override;
  int setSockOpt(int level, int optname, const void* optval, socklen_t optsize) override;
  void setPreReceivedData(std::unique_ptr<IOBuf> data) override;
  void cacheAddresses() override;
  void connect(ConnectCallback* callback, const SocketAddress& address, int timeout, const SocketOptionMap& options,
               const BindAddress& bindAddr, const std::string& ifName) override;
  void connect(ConnectCallback* callback, const SocketAddress& address,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
               const SocketOptionMap& options = emptySocketOptionMap, const BindAddress& bindAddr = anyAddress(),
               const std::string& ifName = std::string());
  bool hangup() const override;
  void cancelConnect() override;
  NetworkSocket getNetworkSocket() const override { return fd_; }
  bool getTFOSucceeded() const override;
  void enableTFO() override;

  // Hands the descriptor to `callback` once the receive in flight has
  // finished; every write fails with "fd detached".
  void asyncDetachFd(AsyncDetachFdCallback* callback);
  // Gives the descriptor up at once; the caller owns it from now on.
  NetworkSocket takeFd();

  State getState() const { return state_; }
  bool usesFixedFile() const { return fdRegistration_ != nullptr; }
  std::chrono::steady_clock::time_point getConnectStartTime() const { return connectStartTime_; }
  std::chrono::steady_clock::time_point getConnectEndTime() const { return connectEndTime_; }

  // Submission entries; defined with the implementation.
  class ReadSqe;
  class WriteSqe;
  class ConnectSqe;
  class FastOpenSqe;
  class CloseSqe;

 protected:
  ~AsyncIoUringSocket() override;

 private:
  friend class ReadSqe;
  friend class WriteSqe;
  friend class ConnectSqe;
  friend class FastOpenSqe;
  friend class CloseSqe;
  class WriteTimeout : public AsyncTimeout {
   public:
    WriteTimeout(AsyncIoUringSocket* socket, EventBase* evb) : AsyncTimeout(evb), socket_(socket) {}
    void timeoutExpired() noexcept override;

   private:
    AsyncIoUringSocket* socket_;
  };
  struct ReadSqeDeleter {
    void operator()(ReadSqe* sqe) const;
  };
  struct SqeDeleter {
    void operator()(ConnectSqe* sqe) const;
    void operator()(FastOpenSqe* sqe) const;
    void operator()(CloseSqe* sqe) const;
  };
  using ReadSqePtr = std::unique_ptr<ReadSqe, ReadSqeDeleter>;

  bool readOpen() const;
  void setFd(NetworkSocket fd);
  void registerFd();
  void unregisterFd();
  void setStateEstablished();
  void allowReads();
  void submitRead(bool now);
  void readEOF();
  void readError();
  void previousReadDone();
  void processWriteQueue();
  void writeDone();
  // Lets go of the active write (cancelled if the kernel has it); returns its
  // callback, not yet told.
  WriteCallback* dropActiveWrite();
  void failWrite(const AsyncSocketException& ex);
  void failAllWrites();
  void startSendTimeout();
  void sendTimeoutExpired();
  bool canZC(const std::unique_ptr<IOBuf>& buf) const;
  void processConnectResult(int res);
  void processConnectTimeout();
  void processFastOpenResult(const io_uring_cqe* cqe) noexcept;
  void closeProcessSubmit(io_uring_sqe* sqe);
  void releaseRegistration(int usedFdAfter);
  void connectFailed(ConnectCallback* callback, const AsyncSocketException& ex);

  EventBase* evb_{nullptr};
  NetworkSocket fd_;
  IoUringBackend* backend_{nullptr};
  Options options_;
  mutable SocketAddress localAddr_;
  mutable SocketAddress peerAddr_;
  IoUringFdRegistrationRecord* fdRegistration_{nullptr};
  int usedFd_{-1};
  uint32_t usedFdFlags_{0};
  std::unique_ptr<CloseSqe, SqeDeleter> closeSqe_;
  State state_{State::None};
  ReadSqePtr readSqe_;
  std::chrono::milliseconds writeTimeoutTime_{0};
  WriteTimeout writeTimeout_;
  WriteSqe* writeSqeActive_{nullptr};
  // Waiting behind the active write, in submission order; owned.
  std::deque<WriteSqe*> writeSqeQueue_;
  uint64_t bytesWritten_{0};
  std::unique_ptr<ConnectSqe, SqeDeleter> connectSqe_;
  ConnectCallback* connectCallback_{nullptr};
  std::chrono::milliseconds connectTimeout_{0};
  std::chrono::steady_clock::time_point connectStartTime_;
  std::chrono::steady_clock::time_point connectEndTime_;
  bool bindAddressNoPort_{true};
  std::string securityProtocol_;
  std::string applicationProtocol_;
  std::shared_ptr<const AsyncTransportCertificate> selfCert_;
  std::shared_ptr<const AsyncTransportCertificate> peerCert_;
  static constexpr uint32_t SHUT_WRITE_PENDING = 0x1;
  static constexpr uint32_t SHUT_WRITE = 0x2;
  static constexpr uint32_t SHUT_READ = 0x4;
  uint32_t shutdownFlags_{0};
  std::unique_ptr<FastOpenSqe, SqeDeleter> fastOpenSqe_;
  bool tfoEnabled_{false};
  bool isDetaching_{false};
  // Completions of the write that was in flight when the socket left its
  // previous event base, replayed on the next one.
  std::unique_ptr<SemiFuture<std::vector<std::pair<int, uint32_t>>>> detachedWriteResults_;
  std::shared_ptr<int> aliveToken_;
};

} // namespace zelko

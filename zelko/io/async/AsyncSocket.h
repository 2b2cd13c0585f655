// The non-blocking stream socket (TCP over IPv4/IPv6, Unix-domain or vsock)
// of one event loop. It connects with a time-out, queues writes and sends
// them in order (optionally with MSG_ZEROCOPY), hands received bytes to a
// read callback, and reports every failure to the pending callbacks in a
// fixed order: connect callback, queued writes, read callback.
//   auto sock = zelko::AsyncSocket::newSocket(&evb);
//   sock->connect(&connectCb, zelko::SocketAddress("127.0.0.1", port), 1000);
//   sock->writeChain(&writeCb, std::move(buf));
//   sock->setReadCB(&readCb);
// Every call is made on the event loop's thread; destroy through destroy().
// On a loop whose back end is io_uring the socket connects, receives and
// sends through io_uring handles instead of readiness events (the mode is
// fixed when the socket is built); its read callback must then take whole
// buffers (isBufferMovable).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <zelko/ConstructorCallbackList.h>
#include <zelko/ObserverContainer.h>
#include <zelko/io/ShutdownSocketSet.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/AsyncSocketObserverInterface.h>
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/IoUringSocketCallbacks.h>
#include <zelko/net/NetOpsDispatcher.h>
#include <zelko/net/TcpInfo.h>

namespace zelko {

class AsyncSocket;
class IoUringConnectHandle;
class IoUringRecvHandle;
class IoUringSendHandle;
using AsyncSocketObserverContainer =
    ObserverContainer<AsyncSocketObserverInterface, AsyncSocket,
                      ObserverContainerBasePolicyDefault<AsyncSocketObserverInterface::Events, 32>>;

class AsyncSocket : public AsyncSocketTransport,
                    public IoUringSendCallback,
                    public IoUringRecvCallback,
                    public IoUringConnectCallback {
 public:
  using UniquePtr = std::unique_ptr<AsyncSocket, Destructor>;

  enum class StateEnum : uint8_t { UNINITIALIZED, CONNECTING, ESTABLISHED, CLOSED, ERROR, FAST_OPEN };

  enum ShutdownFlags : uint8_t { SHUT_WRITE_PENDING = 0x01, SHUT_WRITE = 0x02, SHUT_READ = 0x04 };

  // Told of messages on the socket's error queue (timestamps, errors).
  class ErrMessageCallback {
   public:
    virtual ~ErrMessageCallback() = default;
    virtual void errMessage(const cmsghdr& cmsg) noexcept = 0;
    virtual void errMessageError(const AsyncSocketException& ex) noexcept = 0;
  };

  // A tag identifying one write to the SendMsgParamsCallback.
  struct WriteRequestTag {
    const IOBuf* buf{nullptr};
  };

  // Supplies sendmsg flags and ancillary data for each send.
  class SendMsgParamsCallback {
   public:
    static constexpr size_t maxAncillaryDataSize = 20480;
    virtual ~SendMsgParamsCallback() = default;
    virtual void getAncillaryData(WriteFlags flags, void* data, WriteRequestTag tag, bool byteEventsEnabled) noexcept;
    virtual uint32_t getAncillaryDataSize(WriteFlags flags, WriteRequestTag tag, bool byteEventsEnabled) noexcept;
    virtual void wroteBytes(WriteRequestTag /* tag */) noexcept {}
    virtual int getFlagsImpl(WriteFlags /* flags */, int defaultFlags) noexcept { return defaultFlags; }
    int getDefaultFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept;
    int getFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept {
      return getFlagsImpl(flags, getDefaultFlags(flags, zeroCopyEnabled));
    }
  };

  // Told when the socket moves between event loops.
  class EventBaseChangeCallback {
   public:
    virtual ~EventBaseChangeCallback() = default;
    virtual void onEventBaseAttached(AsyncSocket* socket) = 0;
    virtual void onEventBaseDetached(AsyncSocket* socket) = 0;
  };

  // An observer on the socket's own list, told before any other observer.
  class LegacyLifecycleObserver : public AsyncSocketObserverInterface {
   public:
    struct Config {
      bool wantsByteEvents{false};
      bool wantsPrewrite{false};
    };
    LegacyLifecycleObserver() = default;
    explicit LegacyLifecycleObserver(const Config& config) : config_(config) {}
    const Config& getConfig() const { return config_; }
    virtual void onObserverAttach(AsyncSocket*) noexcept {}
    virtual void onObserverDetach(AsyncSocket*) noexcept {}
    virtual void onDestroy(AsyncSocket*) noexcept {}

   private:
    Config config_;
  };

  // Turns pairs of error-queue messages into byte events.
  class ByteEventHelper {
   public:
    using ByteEvent = AsyncSocketObserverInterface::ByteEvent;
    class Exception : public std::runtime_error {
     public:
      using std::runtime_error::runtime_error;
    };
    // An event once both halves arrived; throws Exception on a broken sequence.
    std::optional<ByteEvent> processCmsg(const cmsghdr& cmsg, uint64_t rawBytesWritten);

    bool byteEventsEnabled{false};
    uint64_t rawBytesWrittenWhenByteEventsEnabled{0};
    std::optional<AsyncSocketException> failure;

   private:
    struct TimestampState {
      // Spelled out: clang asks whether the state is default-constructible
      // before the enclosing class is complete.
      TimestampState() noexcept {}
      bool serrReceived{false};
      uint32_t timestampType{0};
      uint32_t byteOffsetKernel{0};
      bool scmTsReceived{false};
      std::optional<std::chrono::nanoseconds> softwareTimestamp;
      std::optional<std::chrono::nanoseconds> hardwareTimestamp;
    };
    std::optional<TimestampState> pendingState_;
  };

  struct ZeroCopyDrainConfig {
    int64_t checkIntervalMs{1000};
    int64_t maxWaitMs{300000};
    uint16_t lingerSeconds{0};
    bool useLinger{false};
  };

  // The result of one write layer: bytes written (0 would block) or negative with an optional ready exception.
  struct WriteResult {
    explicit WriteResult(int64_t ret) : writeReturn(ret) {}
    WriteResult(int64_t ret, std::unique_ptr<const AsyncSocketException> e)
        : writeReturn(ret), exception(std::move(e)) {}
    int64_t writeReturn;
    std::unique_ptr<const AsyncSocketException> exception;
  };

  // The result of one read: bytes, 0 end of stream, -1 error, -2 would block.
  struct ReadResult {
    explicit ReadResult(ssize_t ret) : readReturn(ret) {}
    ReadResult(ssize_t ret, std::unique_ptr<const AsyncSocketException> e) : readReturn(ret), exception(std::move(e)) {}
    ssize_t readReturn;
    std::unique_ptr<const AsyncSocketException> exception;
  };

  class WriteRequest;

  AsyncSocket();
  explicit AsyncSocket(EventBase* evb);
  AsyncSocket(EventBase* evb, const SocketAddress& address, uint32_t connectTimeout = 0, bool useZeroCopy = false);
  AsyncSocket(EventBase* evb, const std::string& ip, uint16_t port, uint32_t connectTimeout = 0,
              bool useZeroCopy = false);
  // Adopts a connected descriptor; throws AsyncSocketException when close-on-exec cannot be set.
  AsyncSocket(EventBase* evb, NetworkSocket fd, uint32_t zeroCopyBufId = 0, const SocketAddress* peerAddress = nullptr,
              std::optional<std::chrono::steady_clock::time_point> establishedTime = std::nullopt);
  // Takes over the descriptor and transferable state of another socket.
  explicit AsyncSocket(AsyncSocket* oldAsyncSocket);
  explicit AsyncSocket(UniquePtr oldAsyncSocket);

  // Run by every constructor on the new socket, after those of its
  // observer container (AsyncSocketObserverContainer::ConstructorCallbacks).
  using ConstructorCallbacks = ConstructorCallbackList<AsyncSocket, 4>;

  static UniquePtr newSocket(EventBase* evb) { return UniquePtr(new AsyncSocket(evb)); }
  static UniquePtr newSocket(EventBase* evb, NetworkSocket fd, const SocketAddress* peer = nullptr) {
    return UniquePtr(new AsyncSocket(evb, fd, 0, peer));
  }

  void destroy() override;

  EventBase* getEventBase() const override { return eventBase_; }
  NetworkSocket getNetworkSocket() const override { return fd_; }
  // Hands the descriptor out; the socket is left closed without one.
  NetworkSocket detachNetworkSocket();

  // ---- connect ----
  void connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
               const SocketOptionMap& options, const BindAddress& bindAddr, const std::string& ifName) override;
  void connect(ConnectCallback* callback, const SocketAddress& address, int timeout = 0,
               const SocketOptionMap& options = emptySocketOptionMap) {
    connect(callback, address, timeout, options, BindAddress(anyAddress()), std::string());
  }
  void connect(ConnectCallback* callback, const std::string& ip, uint16_t port, int timeout = 0,
               const SocketOptionMap& options = emptySocketOptionMap);
  void cancelConnect() override;
  bool connecting() const override { return state_ == StateEnum::CONNECTING; }
  std::chrono::nanoseconds getConnectTime() const { return connectEndTime_ - connectStartTime_; }
  std::chrono::milliseconds getConnectTimeout() const { return std::chrono::milliseconds(connectTimeout_); }
  std::optional<std::chrono::steady_clock::time_point> getEstablishedTime() const { return establishedTime_; }

  // ---- reads ----
  void setReadCB(ReadCallback* callback) override;
  ReadCallback* getReadCallback() const override { return readCallback_; }
  void setErrMessageCB(ErrMessageCallback* callback);
  ErrMessageCallback* getErrMessageCallback() const { return errMessageCallback_; }
  void setMaxReadsPerEvent(uint16_t maxReads) { maxReadsPerEvent_ = maxReads; }
  uint16_t getMaxReadsPerEvent() const { return maxReadsPerEvent_; }
  std::unique_ptr<IOBuf> takePreReceivedData() override { return std::move(preReceivedData_); }
  void setPreReceivedData(std::unique_ptr<IOBuf> data) override;

  // ---- writes ----
  void write(WriteCallback* callback, const void* buf, size_t bytes, WriteFlags flags = WriteFlags::NONE) override;
  void writev(WriteCallback* callback, const iovec* vec, size_t count, WriteFlags flags = WriteFlags::NONE) override;
  void writeChain(WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags flags = WriteFlags::NONE) override;
  // Appends a caller-built request; nothing is sent now.
  void writeRequest(WriteRequest* req);
  bool hasPendingWrites() const;
  // True when the socket drives its I/O through io_uring handles.
  bool usesIoUring() const { return useIoUring_; }
  void setSendTimeout(uint32_t milliseconds) override;
  uint32_t getSendTimeout() const override { return sendTimeout_; }
  void setBufferCallback(BufferCallback* cb) { bufferCallback_ = cb; }
  void setSendMsgParamCB(SendMsgParamsCallback* cb);
  SendMsgParamsCallback* getSendMsgParamsCB() const { return sendMsgParamsCallback_; }
  void setCloseOnFailedWrite(bool close) { closeOnFailedWrite_ = close; }

  // ---- zero copy ----
  bool setZeroCopy(bool enable) override;
  bool getZeroCopy() const override { return zeroCopyEnabled_; }
  void setZeroCopyEnableFunc(std::function<bool(const std::unique_ptr<IOBuf>&)> func) override;
  void setZeroCopyEnableThreshold(size_t threshold) override;
  void setZeroCopyReenableThreshold(size_t threshold) { zeroCopyReenableThreshold_ = threshold; }
  void setZeroCopyDrainConfig(const ZeroCopyDrainConfig& config) { zeroCopyDrainConfig_ = config; }
  bool isZeroCopyWriteInProgress() const noexcept { return !idZeroCopyBufPtrMap_.empty(); }
  // True when no completion is outstanding (after reading the error queue once).
  bool processZeroCopyWriteInProgress() noexcept;
  // Sends that the kernel reported as copied rather than zero-copied.
  uint64_t getZeroCopyCopiedCount() const { return zeroCopyCopiedCount_; }

  // ---- close ----
  void close() override;
  void closeNow() override;
  void closeWithReset() override;
  void shutdownWrite() override;
  void shutdownWriteNow() override;

  // ---- state ----
  bool good() const override;
  bool readable() const override;
  bool writable() const override;
  bool isPending() const override;
  bool hangup() const override;
  bool error() const override { return state_ == StateEnum::ERROR; }
  StateEnum getState() const { return state_; }
  bool isClosedByPeer() const { return state_ == StateEnum::CLOSED && lastReadStatus_ == 0; }
  bool isClosedBySelf() const { return state_ == StateEnum::CLOSED && lastReadStatus_ != 0; }

  // ---- event base moves ----
  void attachEventBase(EventBase* eventBase) override;
  void detachEventBase() override;
  bool isDetachable() const override;
  void setEventBaseChangeCallback(std::unique_ptr<EventBaseChangeCallback> cb) { evbChangeCallback_ = std::move(cb); }

  // ---- addresses ----
  void getLocalAddress(SocketAddress* address) const override;
  void getPeerAddress(SocketAddress* address) const override;
  void cacheAddresses() override;
  // "<message> (peer=<peer>, local=<local>)"; never throws.
  std::string withAddr(StringPiece message);

  // ---- observers (not owned; each at most once) ----
  void addLifecycleObserver(LegacyLifecycleObserver* observer);
  // False when the observer is not on the list.
  bool removeLifecycleObserver(LegacyLifecycleObserver* observer);
  std::vector<LegacyLifecycleObserver*> getLifecycleObservers() const { return lifecycleObservers_; }
  using Observer = AsyncSocketObserverContainer::Observer;
  void addObserver(Observer* observer) { observerContainer_->addObserver(observer); }
  void addObserver(std::shared_ptr<Observer> observer) { observerContainer_->addObserver(std::move(observer)); }
  bool removeObserver(Observer* observer) { return observerContainer_->removeObserver(observer); }
  bool removeObserver(std::shared_ptr<Observer> observer) { return observerContainer_->removeObserver(std::move(observer)); }
  size_t numObservers() const { return observerContainer_->numObservers(); }

  // ---- byte events ----
  virtual void enableByteEvents();
  const ByteEventHelper* getByteEventHelper() const { return byteEventHelper_.get(); }

  // ---- options ----
  int setNoDelay(bool noDelay) override;
  int setSockOpt(int level, int optname, const void* optval, socklen_t optsize) override;
  virtual int setSockOptVirtual(int level, int optname, const void* optval, socklen_t optlen) {
    return setSockOpt(level, optname, optval, optlen);
  }
  virtual int getSockOptVirtual(int level, int optname, void* optval, socklen_t* optlen);
  int setQuickAck(bool quickack);
  int setSendBufSize(size_t bufsize);
  int setRecvBufSize(size_t bufsize);
  int setCongestionFlavor(const std::string& cname);
  // Throws AsyncSocketException "failed to set tos" when the kernel refuses.
  void setTosOrTrafficClass(int value);
  size_t getSendBufInUse() const;
  size_t getRecvBufInUse() const;
  Expected<TcpInfo, int> getTcpInfo(const TcpInfo::LookupOptions& options);
  void setOverrideNetOpsDispatcher(std::shared_ptr<netops::Dispatcher> dispatcher) {
    netops_.set(std::move(dispatcher));
  }
  const std::shared_ptr<netops::Dispatcher>& getOverrideNetOpsDispatcher() const { return netops_.get(); }
  void setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& wSS);
  void setBindAddressNoPort(bool v) { bindAddressNoPort_ = v; }

  // ---- fast open ----
  void enableTFO() override { tfoEnabled_ = true; }
  bool getTFOAttempted() const { return tfoAttempted_; }
  bool getTFOSucceeded() const override;
  bool getTFOFinished() const { return tfoFinished_; }
  void disableTransparentTls() override { noTransparentTls_ = true; }

  // ---- counters ----
  bool isEorTrackingEnabled() const override { return trackEor_; }
  void setEorTracking(bool track) override { trackEor_ = track; }
  size_t getAppBytesWritten() const override { return appBytesWritten_; }
  size_t getRawBytesWritten() const override { return rawBytesWritten_; }
  size_t getAppBytesReceived() const override { return appBytesReceived_; }
  size_t getRawBytesReceived() const override { return getAppBytesReceived(); }
  size_t getAppBytesBuffered() const override { return totalAppBytesScheduledForWrite_ - appBytesWritten_; }
  size_t getRawBytesBuffered() const override { return getAppBytesBuffered(); }
  size_t getAllocatedBytesBuffered() const override { return allocatedBytesBuffered_; }

  // One queued write. Subclasses may be queued with writeRequest().
  class WriteRequest {
   public:
    WriteRequest(AsyncSocket* socket, WriteCallback* callback, bool started = false)
        : socket_(socket),
          callback_(callback),
          callbackStarted_(started),
          releaseIOBufCallback_(callback ? callback->getReleaseIOBufCallback() : nullptr) {}
    virtual void start() {}
    virtual void destroy() = 0;
    virtual WriteResult performWrite() = 0;
    virtual void consume() = 0;
    virtual bool isComplete() = 0;

    WriteRequest* getNext() const { return next_; }
    WriteCallback* getCallback() const { return callback_; }
    uint32_t getTotalBytesWritten() const { return totalBytesWritten_; }
    void append(WriteRequest* next) { next_ = next; }
    void fail(const char* fn, const AsyncSocketException& ex) { socket_->failWrite(fn, ex); }
    bool isCallbackStarted() const { return callbackStarted_; }
    void markCallbackStarted() { callbackStarted_ = true; }

   protected:
    virtual ~WriteRequest() = default;

    AsyncSocket* socket_;
    WriteRequest* next_{nullptr};
    WriteCallback* callback_;
    bool callbackStarted_;
    ReleaseIOBufCallback* releaseIOBufCallback_;
    uint32_t totalBytesWritten_{0};
  };

 protected:
  ~AsyncSocket() override;

  // ---- hooks for derived sockets ----
  virtual void scheduleConnectTimeout();
  virtual void handleConnect() noexcept;
  virtual void handleNetworkSocketAttached() {}
  virtual void invokeConnectErr(const AsyncSocketException& ex);
  virtual void invokeConnectSuccess();
  virtual void checkForImmediateRead() noexcept;
  virtual void handleInitialReadWrite() noexcept;
  virtual void prepareReadBuffer(void** buf, size_t* buflen);
  virtual void prepareReadBuffers(std::vector<iovec>& iovs);
  virtual size_t handleErrMessages() noexcept;
  virtual void handleRead() noexcept;
  virtual void handleWrite() noexcept;
  virtual ReadResult performReadMsg(msghdr& msg, ReadCallback::ReadMode mode);
  virtual WriteResult performWrite(const iovec* vec, uint32_t count, WriteFlags flags, uint32_t* countWritten,
                                   uint32_t* partialWritten, WriteRequestTag tag);
  virtual WriteResult sendSocketMessage(const iovec* vec, size_t count, WriteFlags flags, WriteRequestTag tag);
  virtual WriteResult sendSocketMessage(NetworkSocket fd, msghdr* msg, int msgFlags);
  virtual ssize_t tfoSendMsg(NetworkSocket fd, msghdr* msg, int msgFlags);

  int socketConnect(const sockaddr* addr, socklen_t len);
  void registerForConnectEvents();
  void applyOptions(const SocketOptionMap& options, SocketOptionKey::ApplyPos pos);
  void setCloseOnExec();
  void invalidState(ConnectCallback* callback);
  void invalidState(ReadCallback* callback);
  void invalidState(ErrMessageCallback* callback);
  void invalidState(WriteCallback* callback);
  void scheduleInitialReadWrite() noexcept;
  bool updateEventRegistration();
  bool updateEventRegistration(uint16_t enable, uint16_t disable);
  void timeoutExpired() noexcept;
  void ioReady(uint16_t events) noexcept;

  void startFail();
  void finishFail();
  void finishFail(const AsyncSocketException& ex);
  void invokeAllErrors(const AsyncSocketException& ex);
  void fail(const char* fn, const AsyncSocketException& ex);
  void failConnect(const char* fn, const AsyncSocketException& ex);
  void failRead(const char* fn, const AsyncSocketException& ex);
  void failErrMessageRead(const char* fn, const AsyncSocketException& ex);
  void failByteEvents(const AsyncSocketException& ex);
  void ensureByteEventHelper() {
    if (!byteEventHelper_) {
      byteEventHelper_ = std::make_unique<ByteEventHelper>();
    }
  }
  bool byteEventsOn() const {
    return byteEventHelper_ && byteEventHelper_->byteEventsEnabled && !byteEventHelper_->failure;
  }
  void failWrite(const char* fn, WriteCallback* callback, size_t bytesWritten, const AsyncSocketException& ex);
  void failWrite(const char* fn, const AsyncSocketException& ex);
  void failAllWrites(const AsyncSocketException& ex);
  void doClose();
  void closeNetworkSocket();

  // Completion steps of the write path, shared by the readiness loop and
  // the io_uring send handle.
  void sendPartial(size_t bytes) noexcept override;
  void sendDone(size_t bytes) noexcept override;
  void sendErr(int err) noexcept override;
  void releaseIOBuf(std::unique_ptr<IOBuf> buf, ReleaseIOBufCallback* callback) noexcept override;
  void detachIOBuf(const IOBuf& buf) noexcept override;
  void detachIOBuf(const IOBuf* buf) { detachIOBuf(*buf); }
  // Receive completion steps (io_uring receive handle).
  void recvSuccess(std::unique_ptr<IOBuf> data) noexcept override;
  void recvEOF() noexcept override;
  void recvErr(int err, std::unique_ptr<const AsyncSocketException> ex) noexcept override;
  // io_uring connect handle.
  void connectSuccess() noexcept override;
  void connectTimeout() noexcept override;

  // Keeps a derived socket on readiness events even on an io_uring loop:
  // for sockets whose own read and send layers (TLS records, passed
  // descriptors) the io_uring handles would bypass. Call from the derived
  // constructor, before any I/O.
  void useReadinessMode();
  // Puts the descriptor back into blocking mode after a connect in the
  // io_uring mode; false (errno set) when the system refuses.
  bool restoreBlockingAfterConnect();
  void cancelConnectHandle();
  void ensureRecvHandle();
  // True after a takeover into the readiness mode until the bytes the old
  // io_uring receive still collects have arrived: they are older than
  // anything left in the kernel, so the descriptor is not read before them.
  bool awaitingHandedOverData() const { return handOverToken_ != nullptr; }

  netops::DispatcherContainer netops_;

  StateEnum state_{StateEnum::UNINITIALIZED};
  uint8_t shutdownFlags_{0};
  uint16_t eventFlags_{0};
  NetworkSocket fd_;
  mutable SocketAddress peerAddr_;
  mutable SocketAddress localAddr_;
  uint32_t sendTimeout_{0};
  uint16_t maxReadsPerEvent_{16};
  int8_t lastReadStatus_{-3};
  EventBase* eventBase_{nullptr};
  ReadCallback* readCallback_{nullptr};
  ConnectCallback* connectCallback_{nullptr};
  ErrMessageCallback* errMessageCallback_{nullptr};
  SendMsgParamsCallback* sendMsgParamsCallback_;
  WriteRequest* writeReqHead_{nullptr};
  WriteRequest* writeReqTail_{nullptr};
  std::unique_ptr<IOBuf> preReceivedData_;
  uint64_t appBytesReceived_{0};
  uint64_t appBytesWritten_{0};
  uint64_t rawBytesWritten_{0};
  uint64_t totalAppBytesScheduledForWrite_{0};
  uint64_t allocatedBytesBuffered_{0};
  bool closeOnFailedWrite_{true};
  bool zeroCopyEnabled_{false};
  bool zeroCopyWanted_{false};
  bool useIoUring_{false};
  bool cloneIouRecvHandle_{false};
  std::unique_ptr<IoUringConnectHandle> iouConnectHandle_;
  std::unique_ptr<IoUringSendHandle, DelayedDestruction::Destructor> iouSendHandle_;
  std::unique_ptr<IoUringRecvHandle, DelayedDestruction::Destructor> iouRecvHandle_;

 private:
  void takeOverReceivedData(IoUringRecvHandle& handle);
  void onHandedOverData(std::unique_ptr<IOBuf> data);
  // Set while awaitingHandedOverData(); the arrival holds it weakly, so a
  // socket destroyed first is not touched.
  std::shared_ptr<bool> handOverToken_;

  // The fields and handlers every constructor starts from; no observer
  // container and no constructor callbacks yet.
  struct BareTag {};
  AsyncSocket(EventBase* evb, BareTag);
  class WriteTimeout : public AsyncTimeout {
   public:
    WriteTimeout(AsyncSocket* socket, EventBase* evb) : AsyncTimeout(evb), socket_(socket) {}
    void timeoutExpired() noexcept override { socket_->timeoutExpired(); }

   private:
    AsyncSocket* socket_;
  };

  class IoHandler : public EventHandler {
   public:
    IoHandler(AsyncSocket* socket, EventBase* evb) : EventHandler(evb, NetworkSocket()), socket_(socket) {}
    void handlerReady(uint16_t events) noexcept override { socket_->ioReady(events); }

   private:
    AsyncSocket* socket_;
  };

  class ImmediateReadCB : public EventBase::LoopCallback {
   public:
    explicit ImmediateReadCB(AsyncSocket* socket) : socket_(socket) {}
    void runLoopCallback() noexcept override {
      DestructorGuard dg(socket_);
      socket_->checkForImmediateRead();
    }

   private:
    AsyncSocket* socket_;
  };

  class BytesWriteRequest;
  struct IOBufInfo {
    uint32_t pendingCount{0};
    ReleaseIOBufCallback* releaseCallback{nullptr};
    std::unique_ptr<IOBuf> buf;
  };

  enum class ReadPass { NotHandled, Continue, Done };

  void init();
  void applyTransparentSwitches();
  template <class F>
  void notifyObservers(F&& f) {
    // A copy: an observer may remove itself from inside its notification.
    auto observers = lifecycleObservers_;
    for (auto* o : observers) {
      f(o);
    }
  }
  // The legacy list first, then the container's observers.
  template <class F>
  void notifyAll(F&& f) {
    notifyObservers([&](LegacyLifecycleObserver* o) { f(static_cast<AsyncSocketObserverInterface*>(o)); });
    observerContainer_->invokeInterfaceMethodAllObservers(
        [&](AsyncSocketObserverInterface* o, AsyncSocket*) { f(o); });
  }
  template <class Deliver>
  void failInvalidState(const AsyncSocketException& ex, Deliver&& deliver);
  void writeImpl(WriteCallback* callback, const iovec* vec, size_t count, std::unique_ptr<IOBuf>&& buf,
                 size_t totalBytes, WriteFlags flags);
  ReadPass processNormalRead() noexcept;
  void cacheLocalAddress() const;
  void cachePeerAddress() const;

  bool isZeroCopyRequest(WriteFlags flags) const { return isSet(flags, WriteFlags::ZERO_COPY) && zeroCopyEnabled_; }
  void adjustZeroCopyFlags(WriteFlags& flags);
  bool zeroCopyPolicyWants(const std::unique_ptr<IOBuf>& buf, size_t totalLength) const;
  void addZeroCopyBuf(std::unique_ptr<IOBuf>&& buf, ReleaseIOBufCallback* cb);
  void addZeroCopyBuf(const IOBuf* ptr);
  void setZeroCopyBuf(std::unique_ptr<IOBuf>&& buf, ReleaseIOBufCallback* cb);
  bool containsZeroCopyBuf(const IOBuf* ptr) const { return idZeroCopyBufInfoMap_.count(ptr) != 0; }
  void releaseZeroCopyBuf(uint32_t id);
  bool isZeroCopyMsg(const cmsghdr& cmsg) const;
  void processZeroCopyMsg(const cmsghdr& cmsg);
  void drainZeroCopyQueue();
  void scheduleZeroCopyDrain();
  void zeroCopyDrainCheck() noexcept;
  void forceReleaseZeroCopyBufs();
  void drainErrorQueue() noexcept;

  std::unique_ptr<WriteTimeout> writeTimeout_;
  std::unique_ptr<IoHandler> ioHandler_;
  ImmediateReadCB immediateReadHandler_{this};
  std::weak_ptr<ShutdownSocketSet> shutdownSocketSet_;
  std::vector<LegacyLifecycleObserver*> lifecycleObservers_;
  std::unique_ptr<AsyncSocketObserverContainer> observerContainer_;
  std::unique_ptr<ByteEventHelper> byteEventHelper_;
  BufferCallback* bufferCallback_{nullptr};
  std::unique_ptr<EventBaseChangeCallback> evbChangeCallback_;

  std::chrono::steady_clock::time_point connectStartTime_{};
  std::chrono::steady_clock::time_point connectEndTime_{};
  std::optional<std::chrono::steady_clock::time_point> establishedTime_;
  int64_t connectTimeout_{0};

  bool tfoAttempted_{false};
  bool tfoEnabled_{false};
  bool tfoFinished_{false};
  bool bindAddressNoPort_{true};
  bool noTransparentTls_{false};
  bool noTSocks_{false};
  bool trackEor_{false};
  std::optional<int> tosOrTrafficClass_;

  std::variant<std::monostate, std::function<bool(const std::unique_ptr<IOBuf>&)>, size_t> zeroCopyEnablePolicy_;
  uint32_t zeroCopyBufId_{0};
  size_t zeroCopyReenableThreshold_{0};
  size_t zeroCopyReenableCounter_{0};
  uint64_t zeroCopyCopiedCount_{0};
  ZeroCopyDrainConfig zeroCopyDrainConfig_;
  std::chrono::steady_clock::time_point zeroCopyDrainDeadline_{};
  std::unordered_map<uint32_t, const IOBuf*> idZeroCopyBufPtrMap_;
  std::unordered_map<const IOBuf*, IOBufInfo> idZeroCopyBufInfoMap_;
};

std::ostream& operator<<(std::ostream& os, AsyncSocket::StateEnum state);

} // namespace zelko

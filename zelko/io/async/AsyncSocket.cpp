#include <zelko/io/async/AsyncSocket.h>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/futures/Future.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/IoUringConnectHandle.h>
#include <zelko/io/async/IoUringRecvHandle.h>
#include <zelko/io/async/IoUringSendHandle.h>
#include <zelko/io/async/Request.h>
#include <zelko/net/TcpFastOpen.h>

#ifndef SO_EE_ORIGIN_ZEROCOPY
#define SO_EE_ORIGIN_ZEROCOPY 5
#endif
#ifndef SO_EE_CODE_ZEROCOPY_COPIED
#define SO_EE_CODE_ZEROCOPY_COPIED 1
#endif
#ifndef MSG_ZEROCOPY
#define MSG_ZEROCOPY 0x4000000
#endif
#ifndef SO_ZEROCOPY
#define SO_ZEROCOPY 60
#endif

namespace zelko {

namespace {

constexpr uint16_t kRead = EventHandler::READ;
constexpr uint16_t kWrite = EventHandler::WRITE;
// sendmsg takes at most this many iovecs; longer chains go out in several calls.
constexpr size_t kMaxIovecsPerSend = 1024;

const AsyncSocketException& socketClosedLocallyEx() {
  static const auto* ex =
      new AsyncSocketException(AsyncSocketException::END_OF_FILE, "socket closed locally");
  return *ex;
}

const AsyncSocketException& socketShutdownForWritesEx() {
  static const auto* ex =
      new AsyncSocketException(AsyncSocketException::END_OF_FILE, "socket shutdown for writes");
  return *ex;
}

AsyncSocket::SendMsgParamsCallback* defaultSendMsgParamsCallback() {
  static auto* cb = new AsyncSocket::SendMsgParamsCallback();
  return cb;
}

} // namespace

std::ostream& operator<<(std::ostream& os, AsyncSocket::StateEnum state) {
  return os << static_cast<int>(state);
}

// ---- send parameters ---------------------------------------------------------

int AsyncSocket::SendMsgParamsCallback::getDefaultFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept {
  int msgFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  if (isSet(flags, WriteFlags::MORE_FOLLOWS)) {
    msgFlags |= MSG_MORE;
  }
  if (isSet(flags, WriteFlags::END_OF_RECORD)) {
    msgFlags |= MSG_EOR;
  }
  if (zeroCopyEnabled && isSet(flags, WriteFlags::ZERO_COPY)) {
    msgFlags |= MSG_ZEROCOPY;
  }
  return msgFlags;
}

uint32_t AsyncSocket::SendMsgParamsCallback::getAncillaryDataSize(WriteFlags flags, WriteRequestTag,
                                                                  bool byteEventsEnabled) noexcept {
  if (byteEventsEnabled && (isSet(flags, WriteFlags::TX_TIMESTAMP) || isSet(flags, WriteFlags::ACK_TIMESTAMP) ||
                            isSet(flags, WriteFlags::SCHED_TIMESTAMP))) {
    return CMSG_SPACE(sizeof(uint32_t));
  }
  return 0;
}

void AsyncSocket::SendMsgParamsCallback::getAncillaryData(WriteFlags flags, void* data, WriteRequestTag tag,
                                                          bool byteEventsEnabled) noexcept {
  if (getAncillaryDataSize(flags, tag, byteEventsEnabled) == 0) {
    return;
  }
  CHECK(data != nullptr) << "'data' Must be non NULL";
  msghdr msg{};
  msg.msg_control = data;
  msg.msg_controllen = CMSG_SPACE(sizeof(uint32_t));
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  CHECK(cmsg != nullptr) << "'cmsg' Must be non NULL";
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SO_TIMESTAMPING;
  cmsg->cmsg_len = CMSG_LEN(sizeof(uint32_t));
  uint32_t sofFlags = 0;
  if (isSet(flags, WriteFlags::TX_TIMESTAMP)) {
    sofFlags |= 2; // SOF_TIMESTAMPING_TX_SOFTWARE
  }
  if (isSet(flags, WriteFlags::ACK_TIMESTAMP)) {
    sofFlags |= 512; // SOF_TIMESTAMPING_TX_ACK
  }
  if (isSet(flags, WriteFlags::SCHED_TIMESTAMP)) {
    sofFlags |= 256; // SOF_TIMESTAMPING_TX_SCHED
  }
  std::memcpy(CMSG_DATA(cmsg), &sofFlags, sizeof(sofFlags));
}

// ---- the queued write of write/writev/writeChain ------------------------------

class AsyncSocket::BytesWriteRequest : public AsyncSocket::WriteRequest {
 public:
  BytesWriteRequest(AsyncSocket* socket, WriteCallback* callback, bool started, const iovec* ops, size_t opCount,
                    uint32_t partialWritten, int64_t bytesWritten, std::unique_ptr<IOBuf>&& ioBuf, WriteFlags flags)
      : WriteRequest(socket, callback, started),
        iovecs_(ops, ops + opCount),
        flags_(flags),
        usedZeroCopy_(isSet(flags, WriteFlags::ZERO_COPY) && socket->zeroCopyEnabled_),
        ioBuf_(std::move(ioBuf)),
        partialBytes_(partialWritten),
        lastWriteBytes_(bytesWritten) {}

  void destroy() override {
    CHECK(socket_ != nullptr) << "'socket_' Must be non NULL";
    if (ioBuf_) {
      if (socket_->containsZeroCopyBuf(ioBuf_.get())) {
        socket_->setZeroCopyBuf(std::move(ioBuf_), releaseIOBufCallback_);
      } else {
        socket_->releaseIOBuf(std::move(ioBuf_), releaseIOBufCallback_);
      }
    }
    delete this;
  }

  WriteResult performWrite() override {
    WriteFlags flags = flags_;
    if (next_ != nullptr) {
      flags = flags | WriteFlags::MORE_FOLLOWS;
    }
    socket_->adjustZeroCopyFlags(flags);
    auto r = socket_->performWrite(iovecs_.data() + index_, static_cast<uint32_t>(iovecs_.size() - index_), flags,
                                   &iovecsWritten_, &partialBytes_, WriteRequestTag{ioBuf_.get()});
    lastWriteBytes_ = r.writeReturn > 0 ? r.writeReturn : 0;
    if (r.writeReturn > 0 && ioBuf_) {
      if (socket_->isZeroCopyRequest(flags)) {
        usedZeroCopy_ = true;
        if (isComplete()) {
          socket_->addZeroCopyBuf(std::move(ioBuf_), releaseIOBufCallback_);
        } else {
          socket_->addZeroCopyBuf(ioBuf_.get());
        }
      } else if (isComplete() && usedZeroCopy_ && socket_->containsZeroCopyBuf(ioBuf_.get())) {
        socket_->setZeroCopyBuf(std::move(ioBuf_), releaseIOBufCallback_);
      }
    }
    return r;
  }

  bool isComplete() override { return iovecsWritten_ == iovecs_.size() - index_; }

  void consume() override {
    index_ += iovecsWritten_;
    if (index_ < iovecs_.size()) {
      iovec& cur = iovecs_[index_];
      cur.iov_base = static_cast<uint8_t*>(cur.iov_base) + partialBytes_;
      cur.iov_len -= partialBytes_;
    }
    totalBytesWritten_ += static_cast<uint32_t>(lastWriteBytes_);
    iovecsWritten_ = 0;
    partialBytes_ = 0;
  }

 private:
  std::vector<iovec> iovecs_;
  size_t index_{0};
  WriteFlags flags_;
  bool usedZeroCopy_;
  std::unique_ptr<IOBuf> ioBuf_;
  uint32_t iovecsWritten_{0};
  uint32_t partialBytes_;
  int64_t lastWriteBytes_;
};

// ---- construction ------------------------------------------------------------

AsyncSocket::AsyncSocket() : AsyncSocket(static_cast<EventBase*>(nullptr)) {}

AsyncSocket::AsyncSocket(EventBase* evb, BareTag)
    : eventBase_(evb), sendMsgParamsCallback_(defaultSendMsgParamsCallback()) {
  writeTimeout_ = std::make_unique<WriteTimeout>(this, evb);
  ioHandler_ = std::make_unique<IoHandler>(this, evb);
}

AsyncSocket::AsyncSocket(EventBase* evb) : AsyncSocket(evb, BareTag{}) {
  observerContainer_ = std::make_unique<AsyncSocketObserverContainer>(this);  // runs the container's callbacks
  ConstructorCallbacks::invoke(this);
  VLOG(5) << "new AsyncSocket(" << this << ", evb=" << evb << ")";
  init();
}

AsyncSocket::AsyncSocket(EventBase* evb, const SocketAddress& address, uint32_t connectTimeout, bool useZeroCopy)
    : AsyncSocket(evb) {
  setZeroCopy(useZeroCopy);
  connect(nullptr, address, static_cast<int>(connectTimeout), emptySocketOptionMap, BindAddress(anyAddress()),
          std::string());
}

AsyncSocket::AsyncSocket(EventBase* evb, const std::string& ip, uint16_t port, uint32_t connectTimeout,
                         bool useZeroCopy)
    : AsyncSocket(evb) {
  setZeroCopy(useZeroCopy);
  connect(nullptr, ip, port, static_cast<int>(connectTimeout), emptySocketOptionMap);
}

AsyncSocket::AsyncSocket(EventBase* evb, NetworkSocket fd, uint32_t zeroCopyBufId, const SocketAddress* peerAddress,
                         std::optional<std::chrono::steady_clock::time_point> establishedTime)
    : AsyncSocket(evb) {
  VLOG(5) << "new AsyncSocket(" << this << ", evb=" << evb << ", fd=" << fd << ", zeroCopyBufId=" << zeroCopyBufId
          << ")";
  state_ = StateEnum::ESTABLISHED;
  fd_ = fd;
  zeroCopyBufId_ = zeroCopyBufId;
  if (peerAddress) {
    peerAddr_ = *peerAddress;
  }
  establishedTime_ = establishedTime;
  ioHandler_->changeHandlerFD(fd_);
  if (useIoUring_) {
    // init() ran before the descriptor was known.
    iouSendHandle_ = IoUringSendHandle::create(eventBase_, fd_, peerAddr_, this);
  }
  applyTransparentSwitches();
  setCloseOnExec();
}

// Bare start: the container comes from the old socket, so neither a
// throw-away container nor an early round of callbacks is made.
AsyncSocket::AsyncSocket(AsyncSocket* old) : AsyncSocket(old->getEventBase(), BareTag{}) {
  zeroCopyBufId_ = old->zeroCopyBufId_;
  state_ = old->state_;
  peerAddr_ = old->peerAddr_;
  appBytesWritten_ = old->appBytesWritten_;
  rawBytesWritten_ = old->rawBytesWritten_;
  connectStartTime_ = old->connectStartTime_;
  connectEndTime_ = old->connectEndTime_;
  establishedTime_ = old->establishedTime_;
  tfoAttempted_ = old->tfoAttempted_;
  tfoEnabled_ = old->tfoEnabled_;
  tfoFinished_ = old->tfoFinished_;
  preReceivedData_ = std::move(old->preReceivedData_);
  byteEventHelper_ = std::move(old->byteEventHelper_);
  observerContainer_ = std::make_unique<AsyncSocketObserverContainer>(this, std::move(*old->observerContainer_));
  ConstructorCallbacks::invoke(this);
  if (old->useIoUring_ && old->iouRecvHandle_) {
    iouRecvHandle_ = std::move(old->iouRecvHandle_);
    iouRecvHandle_->detachEventBase();
    cloneIouRecvHandle_ = true;
  }
  fd_ = old->detachNetworkSocket();
  // Only now: closing the old socket has failed the writes still queued in it.
  old->iouSendHandle_.reset();
  ioHandler_->changeHandlerFD(fd_);
  if (old != this && old->isZeroCopyWriteInProgress()) {
    for (auto& [ptr, info] : old->idZeroCopyBufInfoMap_) {
      if (info.buf) {
        size_t cap = info.buf->computeChainCapacity();
        old->allocatedBytesBuffered_ -= cap;
        allocatedBytesBuffered_ += cap;
      }
    }
    idZeroCopyBufPtrMap_ = std::move(old->idZeroCopyBufPtrMap_);
    idZeroCopyBufInfoMap_ = std::move(old->idZeroCopyBufInfoMap_);
    old->idZeroCopyBufPtrMap_.clear();
    old->idZeroCopyBufInfoMap_.clear();
  }
  VLOG(5) << "move AsyncSocket(" << old << "->" << this << ", evb=" << eventBase_ << ", fd=" << fd_
          << ", zeroCopyBufId=" << zeroCopyBufId_ << ")";
  init();
  applyTransparentSwitches();
  if (fd_ != NetworkSocket()) {
    setCloseOnExec();
  }
  old->notifyObservers([&](LegacyLifecycleObserver* o) { o->onMove(old, this); });
}

AsyncSocket::AsyncSocket(UniquePtr old) : AsyncSocket(old.get()) {}

AsyncSocket::~AsyncSocket() {
  VLOG(7) << "actual destruction of AsyncSocket(this=" << this << ", evb=" << eventBase_ << ", fd=" << fd_
          << ", state=" << state_ << ")";
  notifyObservers([&](LegacyLifecycleObserver* o) { o->onDestroy(this); });
  observerContainer_.reset(); // its observers hear onDestroyed
  immediateReadHandler_.cancelLoopCallback();
  if (iouRecvHandle_) {
    iouRecvHandle_->cancel();
    iouRecvHandle_.reset();
  }
  cancelConnectHandle();
  iouSendHandle_.reset();
  for (auto& [ptr, info] : idZeroCopyBufInfoMap_) {
    info.buf.reset();
  }
}

void AsyncSocket::init() {
  if (eventBase_) {
    useIoUring_ = dynamic_cast<IoUringBackend*>(eventBase_->getBackend()) != nullptr;
  }
  eventFlags_ = 0;
  sendTimeout_ = 0;
  maxReadsPerEvent_ = 16;
  connectCallback_ = nullptr;
  errMessageCallback_ = nullptr;
  readCallback_ = nullptr;
  writeReqHead_ = nullptr;
  writeReqTail_ = nullptr;
  shutdownSocketSet_.reset();
  appBytesReceived_ = 0;
  totalAppBytesScheduledForWrite_ = 0;
  sendMsgParamsCallback_ = defaultSendMsgParamsCallback();
  if (useIoUring_ && state_ == StateEnum::ESTABLISHED) {
    iouSendHandle_ = IoUringSendHandle::create(eventBase_, fd_, peerAddr_, this);
  }
}

void AsyncSocket::useReadinessMode() {
  CHECK(!iouConnectHandle_ && !(iouSendHandle_ && iouSendHandle_->hasWrites()));
  if (iouRecvHandle_) {
    // Taken over from an io_uring socket: the handle itself has no reader on
    // this path, but what it already received must not be lost.
    takeOverReceivedData(*iouRecvHandle_);
    iouRecvHandle_->cancel();
    iouRecvHandle_.reset();
    cloneIouRecvHandle_ = false;
  }
  useIoUring_ = false;
  iouSendHandle_.reset();
}

void AsyncSocket::takeOverReceivedData(IoUringRecvHandle& handle) {
  if (auto data = handle.takeQueuedData()) {
    setPreReceivedData(std::move(data));
  }
  auto pending = handle.takePendingRead();
  if (!pending) {
    return;
  }
  handOverToken_ = std::make_shared<bool>(true);
  std::weak_ptr<bool> alive = handOverToken_;
  std::move(*pending).via(eventBase_).thenTry([this, alive](Try<std::unique_ptr<IOBuf>>&& t) {
    if (!alive.lock()) {
      return;
    }
    // A collection that broke off still releases the descriptor.
    onHandedOverData(t.hasValue() ? std::move(t).value() : nullptr);
  });
}

void AsyncSocket::onHandedOverData(std::unique_ptr<IOBuf> data) {
  DestructorGuard dg(this);
  handOverToken_.reset();
  if (data && !data->empty()) {
    setPreReceivedData(std::move(data));
  }
  // Reads waited with their readiness registration held back; whoever waits
  // (a read callback, a handshake) is served now.
  if ((eventFlags_ & kRead) && fd_ != NetworkSocket()) {
    if (!updateEventRegistration()) {
      return;
    }
    handleRead();
  }
}

bool AsyncSocket::hasPendingWrites() const {
  if (useIoUring_) {
    return iouSendHandle_ && iouSendHandle_->hasWrites();
  }
  return writeReqHead_ != nullptr;
}

bool AsyncSocket::restoreBlockingAfterConnect() {
  return netops_->set_socket_blocking(fd_) == 0;
}

void AsyncSocket::cancelConnectHandle() {
  if (!iouConnectHandle_) {
    return;
  }
  if (iouConnectHandle_->cancel()) {
    // The kernel still holds the poll: the handle frees itself when the
    // cancelled completion arrives.
    (void)iouConnectHandle_.release();
  } else {
    iouConnectHandle_.reset();
  }
}

void AsyncSocket::ensureRecvHandle() {
  if (!iouRecvHandle_) {
    iouRecvHandle_ = IoUringRecvHandle::create(eventBase_, fd_, peerAddr_, this);
    CHECK(iouRecvHandle_);
  } else if (cloneIouRecvHandle_) {
    iouRecvHandle_ = IoUringRecvHandle::clone(eventBase_, fd_, peerAddr_, this, std::move(iouRecvHandle_));
    CHECK(iouRecvHandle_);
    cloneIouRecvHandle_ = false;
  }
}

void AsyncSocket::applyTransparentSwitches() {
  if (fd_ == NetworkSocket()) {
    return;
  }
  if (noTransparentTls_) {
    VLOG(5) << "Disabling TTLS for fd " << fd_;
    char one = 1;
    netops_->setsockopt(fd_, SOL_SOCKET, 206, &one, sizeof(one));
  }
  if (noTSocks_) {
    VLOG(5) << "Disabling TSOCKS for fd " << fd_;
    netops_->setsockopt(fd_, SOL_SOCKET, 201, nullptr, 0);
  }
}

void AsyncSocket::setCloseOnExec() {
  if (netops_->set_socket_close_on_exec(fd_) != 0) {
    int err = errno;
    throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("failed to set close-on-exec flag"),
                               err);
  }
}

void AsyncSocket::destroy() {
  VLOG(5) << "AsyncSocket::destroy(this=" << this << ", evb=" << eventBase_ << ", fd=" << fd_
          << ", state=" << state_;
  closeNow();
  DelayedDestruction::destroy();
}

NetworkSocket AsyncSocket::detachNetworkSocket() {
  VLOG(6) << "AsyncSocket::detachFd(this=" << this << ", fd=" << fd_ << ", evb=" << eventBase_
          << ", state=" << state_ << ", events=" << std::hex << eventFlags_ << std::dec << ")";
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onFdDetach(this); });
  if (auto set = shutdownSocketSet_.lock()) {
    set->remove(fd_);
  }
  NetworkSocket fd = fd_;
  fd_ = NetworkSocket();
  closeNow();
  ioHandler_->changeHandlerFD(NetworkSocket());
  return fd;
}

void AsyncSocket::setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& wNewSS) {
  auto newSS = wNewSS.lock();
  auto oldSS = shutdownSocketSet_.lock();
  if (newSS == oldSS) {
    return;
  }
  if (oldSS && fd_ != NetworkSocket()) {
    oldSS->remove(fd_);
  }
  if (newSS && fd_ != NetworkSocket()) {
    newSS->add(fd_);
  }
  shutdownSocketSet_ = wNewSS;
}

// ---- event registration -----------------------------------------------------------

bool AsyncSocket::updateEventRegistration() {
  VLOG(5) << "AsyncSocket::updateEventRegistration(this=" << this << ", fd=" << fd_ << ", evb=" << eventBase_
          << ", state=" << state_ << ", events=" << std::hex << eventFlags_ << std::dec;
  if (useIoUring_) {
    if (iouSendHandle_) {
      iouSendHandle_->update(eventFlags_);
    }
    if (iouRecvHandle_) {
      iouRecvHandle_->update(eventFlags_);
    }
    return true;
  }
  uint16_t wanted = eventFlags_;
  if (awaitingHandedOverData()) {
    wanted &= ~kRead; // the arrival of the handed-over bytes wakes the reader
  }
  if (wanted == 0) {
    ioHandler_->unregisterHandler();
    return true;
  }
  if (!ioHandler_->registerHandler(wanted | EventHandler::PERSIST)) {
    eventFlags_ = 0;
    AsyncSocketException ex(AsyncSocketException::INTERNAL_ERROR,
                            withAddr("failed to update AsyncSocket event registration"));
    fail("updateEventRegistration", ex);
    return false;
  }
  return true;
}

bool AsyncSocket::updateEventRegistration(uint16_t enable, uint16_t disable) {
  uint16_t oldFlags = eventFlags_;
  eventFlags_ |= enable;
  eventFlags_ &= ~disable;
  if (eventFlags_ == oldFlags) {
    return true;
  }
  return updateEventRegistration();
}

void AsyncSocket::scheduleInitialReadWrite() noexcept {
  if (!good()) {
    return;
  }
  DestructorGuard dg(this);
  eventBase_->runInLoop([this, dg] {
    if (good()) {
      handleInitialReadWrite();
    }
  });
}

// ---- connect ----------------------------------------------------------------

void AsyncSocket::connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
                          const SocketOptionMap& options, const BindAddress& bindAddr, const std::string& ifName) {
  DestructorGuard dg(this);
  peerAddr_ = address;
  if (state_ != StateEnum::UNINITIALIZED) {
    if (auto* fd = std::get_if<NetworkSocket>(&bindAddr)) {
      netops_->close(*fd);
    }
    invalidState(callback);
    return;
  }
  connectTimeout_ = timeout;
  connectStartTime_ = connectEndTime_ = std::chrono::steady_clock::now();
  state_ = StateEnum::CONNECTING;
  connectCallback_ = callback;
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): connect attempt";
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onConnectAttempt(this); });

  try {
    if (auto* boundFd = std::get_if<NetworkSocket>(&bindAddr)) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      if (netops_->getpeername(*boundFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        netops_->close(*boundFd);
        throw AsyncSocketException(AsyncSocketException::INVALID_STATE, withAddr("boundFd is already connected"));
      }
      fd_ = *boundFd;
    } else {
      int family = address.getFamily();
      fd_ = netops_->socket(family, SOCK_STREAM, 0);
      if (fd_ == NetworkSocket()) {
        int err = errno;
        throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("failed to create socket"), err);
      }
    }
    applyTransparentSwitches();
    notifyAll([&](AsyncSocketObserverInterface* o) { o->onFdAttach(this); });
    handleNetworkSocketAttached();
    if (auto set = shutdownSocketSet_.lock()) {
      set->add(fd_);
    }
    ioHandler_->changeHandlerFD(fd_);
    setCloseOnExec();
    if (netops_->set_socket_non_blocking(fd_) != 0) {
      int err = errno;
      throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                 withAddr("failed to put socket in non-blocking mode"), err);
    }
    if (tosOrTrafficClass_) {
      setTosOrTrafficClass(*tosOrTrafficClass_);
    }
    if (address.getFamily() != AF_UNIX) {
      (void)setNoDelay(true);
      setZeroCopy(zeroCopyWanted_);
    }
    applyOptions(options, SocketOptionKey::ApplyPos::PRE_BIND);
    VLOG(5) << "AsyncSocket::connect(this=" << this << ", evb=" << eventBase_ << ", fd=" << fd_
            << ", host=" << address.describe();
    if (!ifName.empty()) {
      if (netops_->setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, ifName.data(),
                              static_cast<socklen_t>(ifName.size())) != 0) {
        int err = errno;
        doClose();
        throw AsyncSocketException(AsyncSocketException::NOT_OPEN, "failed to bind to device: " + ifName, err);
      }
    }
    if (auto* bindAddress = std::get_if<SocketAddress>(&bindAddr); bindAddress && !(*bindAddress == anyAddress())) {
      int one = 1;
      if (bindAddress->isFamilyInet() && bindAddress->getPort() != 0) {
        if (netops_->setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
          int err = errno;
          doClose();
          throw AsyncSocketException(AsyncSocketException::NOT_OPEN,
                                     "failed to setsockopt SO_REUSEADDR prior to bind on " + bindAddress->describe(),
                                     err);
        }
      } else if (bindAddress->isFamilyInet() && bindAddressNoPort_) {
        if (netops_->setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
          int err = errno;
          doClose();
          throw AsyncSocketException(
              AsyncSocketException::NOT_OPEN,
              "failed to setsockopt IP_BIND_ADDRESS_NO_PORT prior to bind on " + bindAddress->describe(), err);
        }
      }
      sockaddr_storage ss;
      socklen_t len = bindAddress->getAddress(&ss);
      if (netops_->bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int err = errno;
        doClose();
        throw AsyncSocketException(AsyncSocketException::NOT_OPEN,
                                   "failed to bind to async socket: " + bindAddress->describe(), err);
      }
    }
    applyOptions(options, SocketOptionKey::ApplyPos::POST_BIND);
    if (connectCallback_) {
      connectCallback_->preConnect(fd_);
    }
    sockaddr_storage addrStorage;
    socklen_t addrLen = address.getAddress(&addrStorage);
    if (useIoUring_ && !iouSendHandle_) {
      iouSendHandle_ = IoUringSendHandle::create(eventBase_, fd_, address, this);
    }
    if (tfoEnabled_) {
      state_ = StateEnum::FAST_OPEN;
      tfoAttempted_ = true;
    } else if (socketConnect(reinterpret_cast<sockaddr*>(&addrStorage), addrLen) < 0) {
      return;
    }
  } catch (const AsyncSocketException& ex) {
    failConnect("connect", ex);
    return;
  } catch (const std::exception& ex) {
    VLOG(4) << "AsyncSocket::connect(this=" << this << ", fd=" << fd_ << "): unexpected " << typeid(ex).name()
            << " exception: " << ex.what();
    failConnect("connect", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                withAddr(std::string("unexpected exception: ") + ex.what())));
    return;
  }

  VLOG(8) << "AsyncSocket::connect succeeded immediately; this=" << this;
  if (state_ != StateEnum::FAST_OPEN) {
    state_ = StateEnum::ESTABLISHED;
    if (useIoUring_ && !restoreBlockingAfterConnect()) {
      int err = errno;
      failConnect("connect", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                  withAddr("failed to restore socket in blocking mode"), err));
      return;
    }
  }
  invokeConnectSuccess();
}

void AsyncSocket::connect(ConnectCallback* callback, const std::string& ip, uint16_t port, int timeout,
                          const SocketOptionMap& options) {
  DestructorGuard dg(this);
  connectCallback_ = callback;
  SocketAddress address;
  try {
    address = SocketAddress(ip, port);
  } catch (const std::exception& ex) {
    failConnect("connect", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, ex.what()));
    return;
  }
  connect(callback, address, timeout, options, BindAddress(anyAddress()), std::string());
}

int AsyncSocket::socketConnect(const sockaddr* addr, socklen_t len) {
  int rv = netops_->connect(fd_, addr, len);
  if (rv >= 0) {
    return rv;
  }
  if (errno == EINPROGRESS) {
    if (useIoUring_) {
      iouConnectHandle_ = IoUringConnectHandle::create(eventBase_, fd_, this,
                                                       std::chrono::milliseconds(std::max<int64_t>(connectTimeout_, 0)));
    } else {
      scheduleConnectTimeout();
      registerForConnectEvents();
    }
    return rv;
  }
  int err = errno;
  throw AsyncSocketException(AsyncSocketException::NOT_OPEN, "connect failed (immediately)", err);
}

void AsyncSocket::scheduleConnectTimeout() {
  if (connectTimeout_ > 0) {
    if (!writeTimeout_->scheduleTimeout(std::chrono::milliseconds(connectTimeout_), RequestContext::saveContext())) {
      throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                 withAddr("failed to schedule AsyncSocket connect timeout"));
    }
  }
}

void AsyncSocket::registerForConnectEvents() {
  eventFlags_ = kWrite;
  if (!ioHandler_->registerHandler(eventFlags_)) {
    throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                               withAddr("failed to register AsyncSocket connect handler"));
  }
}

void AsyncSocket::applyOptions(const SocketOptionMap& options, SocketOptionKey::ApplyPos pos) {
  int result = applySocketOptions(fd_, options, pos);
  if (result != 0) {
    throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("failed to set socket option"),
                               result);
  }
}

void AsyncSocket::cancelConnect() {
  connectCallback_ = nullptr;
  if (state_ == StateEnum::CONNECTING || state_ == StateEnum::FAST_OPEN) {
    closeNow();
  }
}

void AsyncSocket::handleConnect() noexcept {
  VLOG(5) << "AsyncSocket::handleConnect() this=" << this << ", fd=" << fd_ << ", state=" << state_;
  if (!useIoUring_) {
    writeTimeout_->cancelTimeout();
    eventFlags_ = 0;
  }
  int error = 0;
  socklen_t len = sizeof(error);
  if (netops_->getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    int err = errno;
    AsyncSocketException ex(AsyncSocketException::INTERNAL_ERROR,
                            withAddr("error calling getsockopt() after connect"), err);
    VLOG(4) << "AsyncSocket::handleConnect(this=" << this << ", fd=" << fd_ << " host=" << peerAddr_.describe()
            << ") exception:" << ex.what();
    failConnect("handleConnect", ex);
    return;
  }
  if (error != 0) {
    AsyncSocketException ex(AsyncSocketException::NOT_OPEN, "connect failed", error);
    VLOG(2) << "AsyncSocket::handleConnect(this=" << this << ", fd=" << fd_ << " host=" << peerAddr_.describe()
            << ") exception: " << ex.what();
    failConnect("handleConnect", ex);
    return;
  }
  state_ = StateEnum::ESTABLISHED;
  if (useIoUring_ && !restoreBlockingAfterConnect()) {
    int err = errno;
    failConnect("handleConnect", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                      withAddr("failed to restore socket in blocking mode"), err));
    return;
  }
  if ((shutdownFlags_ & SHUT_WRITE_PENDING) && !hasPendingWrites()) {
    netops_->shutdown(fd_, SHUT_WR);
    shutdownFlags_ |= SHUT_WRITE;
  }
  VLOG(7) << "AsyncSocket " << this << ": fd " << fd_ << "successfully connected; state=" << state_;
  EventBase* originalEventBase = eventBase_;
  invokeConnectSuccess();
  if (eventBase_ != originalEventBase) {
    return;
  }
  handleInitialReadWrite();
}

void AsyncSocket::connectSuccess() noexcept {
  DestructorGuard dg(this);
  iouConnectHandle_.reset();
  handleConnect();
}

void AsyncSocket::connectTimeout() noexcept {
  DestructorGuard dg(this);
  cancelConnectHandle();
  timeoutExpired();
}

void AsyncSocket::invokeConnectErr(const AsyncSocketException& ex) {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): connect err invoked with ex: " << ex.what();
  connectEndTime_ = std::chrono::steady_clock::now();
  if (state_ == StateEnum::CONNECTING || state_ == StateEnum::ERROR) {
    notifyAll([&](AsyncSocketObserverInterface* o) { o->onConnectError(this, ex); });
  }
  if (connectCallback_) {
    ConnectCallback* callback = connectCallback_;
    connectCallback_ = nullptr;
    callback->connectErr(ex);
  }
}

void AsyncSocket::invokeConnectSuccess() {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): connect success invoked";
  connectEndTime_ = std::chrono::steady_clock::now();
  establishedTime_ = connectEndTime_;
  bool wantsByteEvents = false;
  notifyObservers([&](LegacyLifecycleObserver* o) { wantsByteEvents |= o->getConfig().wantsByteEvents; });
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onConnectSuccess(this); });
  if (wantsByteEvents) {
    enableByteEvents();
  }
  if (connectCallback_) {
    ConnectCallback* callback = connectCallback_;
    connectCallback_ = nullptr;
    callback->connectSuccess();
  }
}

// A call in the wrong state: on a finished socket only the caller hears of
// it; on a live one the whole socket fails, the caller first.
template <class Deliver>
void AsyncSocket::failInvalidState(const AsyncSocketException& ex, Deliver&& deliver) {
  if (state_ == StateEnum::CLOSED || state_ == StateEnum::ERROR) {
    deliver();
    return;
  }
  startFail();
  deliver();
  finishFail(ex);
}

void AsyncSocket::invalidState(ConnectCallback* callback) {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): connect() called in invalid state " << state_;
  AsyncSocketException ex(AsyncSocketException::ALREADY_OPEN, "connect() called with socket in invalid state");
  connectEndTime_ = std::chrono::steady_clock::now();
  if (state_ == StateEnum::CONNECTING || state_ == StateEnum::ERROR) {
    notifyAll([&](AsyncSocketObserverInterface* o) { o->onConnectError(this, ex); });
  }
  failInvalidState(ex, [&] {
    if (callback) {
      callback->connectErr(ex);
    }
  });
}

void AsyncSocket::invalidState(ReadCallback* callback) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): setReadCallback(" << callback
          << ") called in invalid state " << state_;
  AsyncSocketException ex(AsyncSocketException::NOT_OPEN, "setReadCallback() called with socket in invalid state");
  failInvalidState(ex, [&] {
    if (callback) {
      callback->readErr(ex);
    }
  });
}

void AsyncSocket::invalidState(ErrMessageCallback* callback) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): setErrMessageCB(" << callback
          << ") called in invalid state " << state_;
  AsyncSocketException ex(AsyncSocketException::NOT_OPEN, "setErrMessageCB() called with socket in invalid state");
  failInvalidState(ex, [&] {
    if (callback) {
      callback->errMessageError(ex);
    }
  });
}

void AsyncSocket::invalidState(WriteCallback* callback) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << "): write() called in invalid state " << state_;
  AsyncSocketException ex(AsyncSocketException::NOT_OPEN, withAddr("write() called with socket in invalid state"));
  failInvalidState(ex, [&] {
    if (callback) {
      callback->writeErr(0, ex);
    }
  });
}

// ---- close, shutdown and failure ------------------------------------------------

void AsyncSocket::close() {
  VLOG(5) << "AsyncSocket::close(): this=" << this << ", fd_=" << fd_ << ", state=" << state_
          << ", shutdownFlags=" << std::hex << int(shutdownFlags_) << std::dec;
  if (hasPendingWrites() && (state_ == StateEnum::CONNECTING || state_ == StateEnum::ESTABLISHED)) {
    DestructorGuard dg(this);
    shutdownFlags_ |= (SHUT_READ | SHUT_WRITE_PENDING);
    if (readCallback_) {
      if (!updateEventRegistration(0, kRead)) {
        return;
      }
      ReadCallback* callback = readCallback_;
      readCallback_ = nullptr;
      callback->readEOF();
    }
    return;
  }
  closeNow();
}

void AsyncSocket::closeNow() {
  VLOG(5) << "AsyncSocket::closeNow(): this=" << this << ", fd_=" << fd_ << ", state=" << state_
          << ", shutdownFlags=" << std::hex << int(shutdownFlags_) << std::dec;
  DestructorGuard dg(this);
  if (iouRecvHandle_) {
    iouRecvHandle_->cancel();
    iouRecvHandle_.reset();
  }
  switch (state_) {
    case StateEnum::CONNECTING:
    case StateEnum::ESTABLISHED:
    case StateEnum::FAST_OPEN: {
      shutdownFlags_ |= (SHUT_READ | SHUT_WRITE);
      state_ = StateEnum::CLOSED;
      writeTimeout_->cancelTimeout();
      if (eventFlags_ != 0) {
        eventFlags_ = 0;
        if (!updateEventRegistration()) {
          return;
        }
      }
      immediateReadHandler_.cancelLoopCallback();
      if (fd_ != NetworkSocket()) {
        ioHandler_->changeHandlerFD(NetworkSocket());
        doClose();
      }
      invokeConnectErr(socketClosedLocallyEx());
      cancelConnectHandle();
      failAllWrites(socketClosedLocallyEx());
      if (readCallback_) {
        ReadCallback* callback = readCallback_;
        readCallback_ = nullptr;
        callback->readEOF();
      }
      return;
    }
    case StateEnum::CLOSED:
    case StateEnum::ERROR:
      return;
    case StateEnum::UNINITIALIZED:
      shutdownFlags_ |= (SHUT_READ | SHUT_WRITE);
      state_ = StateEnum::CLOSED;
      return;
  }
  LOG(ERROR) << "AsyncSocket::closeNow() (this=" << this << ", fd=" << fd_ << ") called in unknown state "
             << state_;
}

void AsyncSocket::closeWithReset() {
  if (fd_ != NetworkSocket()) {
    linger optLinger = {1, 0};
    if (netops_->setsockopt(fd_, SOL_SOCKET, SO_LINGER, &optLinger, sizeof(optLinger)) != 0) {
      VLOG(2) << "AsyncSocket::closeWithReset(): error setting SO_LINGER "
              << "on " << fd_ << ": errno=" << errno;
    }
  }
  closeNow();
}

void AsyncSocket::shutdownWrite() {
  VLOG(5) << "AsyncSocket::shutdownWrite(): this=" << this << ", state=" << state_ << ", shutdownFlags=" << std::hex
          << int(shutdownFlags_) << std::dec;
  if (!hasPendingWrites()) {
    shutdownWriteNow();
    return;
  }
  shutdownFlags_ |= SHUT_WRITE_PENDING;
}

void AsyncSocket::shutdownWriteNow() {
  VLOG(5) << "AsyncSocket::shutdownWriteNow(): this=" << this << ", fd=" << fd_ << ", state=" << state_
          << ", shutdownFlags=" << std::hex << int(shutdownFlags_) << std::dec;
  if (shutdownFlags_ & SHUT_WRITE) {
    return;
  }
  if (shutdownFlags_ & SHUT_READ) {
    closeNow();
    return;
  }
  DestructorGuard dg(this);
  switch (state_) {
    case StateEnum::UNINITIALIZED:
      shutdownFlags_ |= SHUT_WRITE_PENDING;
      return;
    case StateEnum::CONNECTING:
      shutdownFlags_ |= SHUT_WRITE_PENDING;
      failAllWrites(socketShutdownForWritesEx());
      return;
    case StateEnum::ESTABLISHED:
      shutdownFlags_ |= SHUT_WRITE;
      writeTimeout_->cancelTimeout();
      if (!updateEventRegistration(0, kWrite)) {
        return;
      }
      netops_->shutdown(fd_, SHUT_WR);
      failAllWrites(socketShutdownForWritesEx());
      return;
    case StateEnum::FAST_OPEN:
      shutdownFlags_ |= SHUT_WRITE;
      failAllWrites(socketShutdownForWritesEx());
      return;
    case StateEnum::CLOSED:
    case StateEnum::ERROR:
      VLOG(4) << "AsyncSocket::shutdownWriteNow() (this=" << this << ", fd=" << fd_ << ") in unexpected state "
              << state_ << " with SHUT_WRITE not set (" << std::hex << int(shutdownFlags_) << std::dec << ")";
      return;
  }
  LOG(ERROR) << "AsyncSocket::shutdownWriteNow() (this=" << this << ", fd=" << fd_ << ") called in unknown state "
             << state_;
}

void AsyncSocket::doClose() {
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onClose(this); });
  if (iouRecvHandle_) {
    // An armed receive holds the socket open in the kernel: without the
    // cancel the peer would not see the close until the socket is destroyed.
    iouRecvHandle_->cancel();
    iouRecvHandle_.reset();
  }
  if (fd_ == NetworkSocket()) {
    return;
  }
  drainZeroCopyQueue();
  if (isZeroCopyWriteInProgress()) {
    // Keep the descriptor open so the kernel can still report the completions.
    zeroCopyDrainDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(zeroCopyDrainConfig_.maxWaitMs);
    scheduleZeroCopyDrain();
    return;
  }
  closeNetworkSocket();
}

void AsyncSocket::closeNetworkSocket() {
  if (fd_ == NetworkSocket()) {
    return;
  }
  if (auto set = shutdownSocketSet_.lock()) {
    set->close(fd_);
  } else {
    netops_->close(fd_);
  }
  fd_ = NetworkSocket();
}

void AsyncSocket::startFail() {
  state_ = StateEnum::ERROR;
  shutdownFlags_ |= (SHUT_READ | SHUT_WRITE);
  immediateReadHandler_.cancelLoopCallback();
  if (eventFlags_ != 0) {
    eventFlags_ = 0;
    if (iouSendHandle_) {
      iouSendHandle_->update(0);
    }
    if (iouRecvHandle_) {
      iouRecvHandle_->update(0);
    }
    ioHandler_->unregisterHandler();
  }
  writeTimeout_->cancelTimeout();
  if (fd_ != NetworkSocket()) {
    ioHandler_->changeHandlerFD(NetworkSocket());
    doClose();
  }
}

void AsyncSocket::invokeAllErrors(const AsyncSocketException& ex) {
  invokeConnectErr(ex);
  failAllWrites(ex);
  if (readCallback_) {
    ReadCallback* callback = readCallback_;
    readCallback_ = nullptr;
    callback->readErr(ex);
  }
}

void AsyncSocket::finishFail() {
  finishFail(AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("socket closing after error")));
}

void AsyncSocket::finishFail(const AsyncSocketException& ex) {
  invokeAllErrors(ex);
}

void AsyncSocket::fail(const char* fn, const AsyncSocketException& ex) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed in " << fn << "(): " << ex.what();
  startFail();
  invokeAllErrors(ex);
}

void AsyncSocket::failConnect(const char* fn, const AsyncSocketException& ex) {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed while connecting in " << fn << "(): " << ex.what();
  startFail();
  invokeConnectErr(ex);
  finishFail(ex);
}

void AsyncSocket::failRead(const char* fn, const AsyncSocketException& ex) {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed while reading in " << fn << "(): " << ex.what();
  startFail();
  if (readCallback_) {
    ReadCallback* callback = readCallback_;
    readCallback_ = nullptr;
    callback->readErr(ex);
  }
  finishFail(ex);
}

void AsyncSocket::failErrMessageRead(const char* fn, const AsyncSocketException& ex) {
  VLOG(5) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed while reading message in " << fn << "(): " << ex.what();
  startFail();
  if (errMessageCallback_) {
    ErrMessageCallback* callback = errMessageCallback_;
    errMessageCallback_ = nullptr;
    callback->errMessageError(ex);
  }
  finishFail(ex);
}

void AsyncSocket::failWrite(const char* fn, WriteCallback* callback, size_t bytesWritten,
                            const AsyncSocketException& ex) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed while writing in " << fn << "(): " << ex.what();
  if (closeOnFailedWrite_) {
    startFail();
  }
  if (callback) {
    callback->writeErr(bytesWritten, ex);
  }
  if (closeOnFailedWrite_) {
    finishFail(ex);
  }
}

void AsyncSocket::failWrite(const char* fn, const AsyncSocketException& ex) {
  VLOG(4) << "AsyncSocket(this=" << this << ", fd=" << fd_ << ", state=" << state_
          << " host=" << peerAddr_.describe() << "): failed while writing in " << fn << "(): " << ex.what();
  // The head request is the one that failed: it hears first, then the rest.
  startFail();
  if (iouSendHandle_) {
    iouSendHandle_->failWrite(ex);
  }
  if (writeReqHead_ != nullptr) {
    WriteRequest* req = writeReqHead_;
    writeReqHead_ = req->getNext();
    if (writeReqHead_ == nullptr) {
      writeReqTail_ = nullptr;
    }
    WriteCallback* callback = req->getCallback();
    uint32_t bytesWritten = req->getTotalBytesWritten();
    req->destroy();
    if (callback) {
      callback->writeErr(bytesWritten, ex);
    }
  }
  finishFail(ex);
}

void AsyncSocket::failAllWrites(const AsyncSocketException& ex) {
  if (iouSendHandle_) {
    iouSendHandle_->failAllWrites(ex);
  }
  while (writeReqHead_ != nullptr) {
    WriteRequest* req = writeReqHead_;
    writeReqHead_ = req->getNext();
    if (writeReqHead_ == nullptr) {
      writeReqTail_ = nullptr;
    }
    WriteCallback* callback = req->getCallback();
    uint32_t bytesWritten = req->getTotalBytesWritten();
    req->destroy();
    if (callback) {
      callback->writeErr(bytesWritten, ex);
    }
  }
  totalAppBytesScheduledForWrite_ = appBytesWritten_;
}

void AsyncSocket::timeoutExpired() noexcept {
  VLOG(7) << "AsyncSocket " << this << ", fd " << fd_ << ": timeout expired: "
          << "state=" << state_ << ", events=" << std::hex << eventFlags_ << std::dec;
  DestructorGuard dg(this);
  if (state_ != StateEnum::CONNECTING) {
    failWrite("timeoutExpired", AsyncSocketException(AsyncSocketException::TIMED_OUT,
                                                     fmt::format("write timed out after {}ms", sendTimeout_)));
  } else if (connectCallback_) {
    failConnect("timeoutExpired", AsyncSocketException(AsyncSocketException::TIMED_OUT,
                                                       fmt::format("connect timed out after {}ms", connectTimeout_)));
  } else {
    failWrite("timeoutExpired",
              AsyncSocketException(AsyncSocketException::TIMED_OUT, "write timed out during connection"));
  }
}

// ---- state, options, addresses -------------------------------------------------------

bool AsyncSocket::good() const {
  return (state_ == StateEnum::CONNECTING || state_ == StateEnum::FAST_OPEN || state_ == StateEnum::ESTABLISHED) &&
         shutdownFlags_ == 0 && eventBase_ != nullptr;
}

bool AsyncSocket::readable() const {
  if (fd_ == NetworkSocket()) {
    return false;
  }
  if (preReceivedData_ && !preReceivedData_->empty()) {
    return true;
  }
  netops::PollDescriptor fds[1] = {{fd_, POLLIN, 0}};
  return netops::poll(fds, 1, 0) == 1;
}

bool AsyncSocket::writable() const {
  if (fd_ == NetworkSocket()) {
    return false;
  }
  netops::PollDescriptor fds[1] = {{fd_, POLLOUT, 0}};
  return netops::poll(fds, 1, 0) == 1;
}

bool AsyncSocket::isPending() const {
  return ioHandler_->isPending();
}

bool AsyncSocket::hangup() const {
  if (fd_ == NetworkSocket()) {
    return false;
  }
  netops::PollDescriptor fds[1] = {{fd_, POLLRDHUP | POLLHUP, 0}};
  if (netops::poll(fds, 1, 0) != 1) {
    return false;
  }
  return (fds[0].revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool AsyncSocket::getTFOSucceeded() const {
  return fd_ != NetworkSocket() && tfoFinished_ && detail::tfo_succeeded(fd_);
}

void AsyncSocket::attachEventBase(EventBase* eventBase) {
  VLOG(5) << "AsyncSocket::attachEventBase(this=" << this << ", fd=" << fd_ << ", old evb=" << eventBase_
          << ", new evb=" << eventBase << ", state=" << state_ << ", events=" << std::hex << eventFlags_ << std::dec
          << ")";
  CHECK(eventBase_ == nullptr);
  eventBase_ = eventBase;
  if (useIoUring_) {
    if ((eventFlags_ & kRead) && iouRecvHandle_ && readCallback_) {
      iouRecvHandle_ = IoUringRecvHandle::clone(eventBase, fd_, peerAddr_, this, std::move(iouRecvHandle_));
    } else if (iouRecvHandle_) {
      // Still bound to no loop: the next read callback continues it here.
      cloneIouRecvHandle_ = true;
    }
    if (iouSendHandle_) {
      iouSendHandle_ = IoUringSendHandle::clone(eventBase, std::move(iouSendHandle_));
    }
  }
  ioHandler_->attachEventBase(eventBase);
  writeTimeout_->attachEventBase(eventBase);
  updateEventRegistration();
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onEvbAttach(this, eventBase); });
  if (evbChangeCallback_) {
    evbChangeCallback_->onEventBaseAttached(this);
  }
}

void AsyncSocket::detachEventBase() {
  VLOG(5) << "AsyncSocket::detachEventBase(this=" << this << ", fd=" << fd_ << ", old evb=" << eventBase_
          << ", state=" << state_ << ", events=" << std::hex << eventFlags_ << std::dec << ")";
  EventBase* oldEvb = eventBase_;
  notifyAll([&](AsyncSocketObserverInterface* o) { o->onEvbDetach(this, oldEvb); });
  eventBase_ = nullptr;
  if (useIoUring_) {
    if (iouRecvHandle_) {
      iouRecvHandle_->detachEventBase();
    }
    if (iouSendHandle_) {
      iouSendHandle_->update(0);
      iouSendHandle_->detachEventBase();
    }
  }
  ioHandler_->unregisterHandler();
  ioHandler_->detachEventBase();
  writeTimeout_->detachEventBase();
  immediateReadHandler_.cancelLoopCallback();
  if (evbChangeCallback_) {
    evbChangeCallback_->onEventBaseDetached(this);
  }
}

bool AsyncSocket::isDetachable() const {
  // On an io_uring loop the connect timeout is the connect handle's own
  // timer; handed-over bytes arrive through a continuation on this loop.
  return !writeTimeout_->isScheduled() && !(iouConnectHandle_ && iouConnectHandle_->isScheduled()) &&
         !isZeroCopyWriteInProgress() && !awaitingHandedOverData();
}

void AsyncSocket::cacheLocalAddress() const {
  if (localAddr_.getFamily() == AF_UNSPEC && fd_ != NetworkSocket()) {
    localAddr_.setFromLocalAddress(fd_);
  }
}

void AsyncSocket::cachePeerAddress() const {
  if (peerAddr_.getFamily() == AF_UNSPEC && fd_ != NetworkSocket()) {
    peerAddr_.setFromPeerAddress(fd_);
  }
}

void AsyncSocket::getLocalAddress(SocketAddress* address) const {
  cacheLocalAddress();
  *address = localAddr_;
}

void AsyncSocket::getPeerAddress(SocketAddress* address) const {
  cachePeerAddress();
  *address = peerAddr_;
}

void AsyncSocket::cacheAddresses() {
  if (fd_ == NetworkSocket()) {
    return;
  }
  try {
    cacheLocalAddress();
    cachePeerAddress();
  } catch (const std::system_error& e) {
    if (e.code() != std::error_code(ENOTCONN, std::system_category())) {
      VLOG(2) << "Error caching addresses: " << e.code().value() << ", " << e.code().message();
    }
  }
}

std::string AsyncSocket::withAddr(StringPiece message) {
  SocketAddress peer, local;
  try {
    getPeerAddress(&peer);
  } catch (...) {
  }
  try {
    getLocalAddress(&local);
  } catch (...) {
  }
  return fmt::format("{} (peer={}{})", std::string_view(message.begin(), message.size()), peer.describe(),
                     fmt::format(", local={}", local.describe()));
}

namespace {
int setIntOption(netops::DispatcherContainer& ops, NetworkSocket fd, int level, int opt, int value) {
  return ops->setsockopt(fd, level, opt, &value, sizeof(value));
}
} // namespace

int AsyncSocket::setNoDelay(bool noDelay) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setNoDelay() called on non-open socket " << this << "(state=" << state_ << ")";
    return EINVAL;
  }
  if (setIntOption(netops_, fd_, IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0) != 0) {
    int err = errno;
    VLOG(2) << "failed to update TCP_NODELAY option on AsyncSocket " << this << " (fd=" << fd_
            << ", state=" << state_ << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int AsyncSocket::setQuickAck(bool quickack) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setQuickAck() called on non-open socket " << this << "(state=" << state_ << ")";
    return EINVAL;
  }
  if (setIntOption(netops_, fd_, IPPROTO_TCP, TCP_QUICKACK, quickack ? 1 : 0) != 0) {
    int err = errno;
    VLOG(2) << "failed to update TCP_QUICKACK option on AsyncSocket" << this << "(fd=" << fd_
            << ", state=" << state_ << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int AsyncSocket::setSendBufSize(size_t bufsize) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setSendBufSize() called on non-open socket " << this << "(state=" << state_ << ")";
    return EINVAL;
  }
  if (setIntOption(netops_, fd_, SOL_SOCKET, SO_SNDBUF, static_cast<int>(bufsize)) != 0) {
    int err = errno;
    VLOG(2) << "failed to update SO_SNDBUF option on AsyncSocket" << this << "(fd=" << fd_ << ", state=" << state_
            << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int AsyncSocket::setRecvBufSize(size_t bufsize) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setRecvBufSize() called on non-open socket " << this << "(state=" << state_ << ")";
    return EINVAL;
  }
  if (setIntOption(netops_, fd_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bufsize)) != 0) {
    int err = errno;
    VLOG(2) << "failed to update SO_RCVBUF option on AsyncSocket" << this << "(fd=" << fd_ << ", state=" << state_
            << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int AsyncSocket::setCongestionFlavor(const std::string& cname) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setCongestionFlavor() called on non-open " << "socket " << this << "(state=" << state_
            << ")";
    return EINVAL;
  }
  if (netops_->setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, cname.c_str(),
                          static_cast<socklen_t>(cname.length() + 1)) != 0) {
    int err = errno;
    VLOG(2) << "failed to update TCP_CONGESTION option on AsyncSocket " << this << "(fd=" << fd_
            << ", state=" << state_ << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int AsyncSocket::setSockOpt(int level, int optname, const void* optval, socklen_t optsize) {
  return netops_->setsockopt(fd_, level, optname, optval, optsize);
}

int AsyncSocket::getSockOptVirtual(int level, int optname, void* optval, socklen_t* optlen) {
  return netops_->getsockopt(fd_, level, optname, optval, optlen);
}

void AsyncSocket::setTosOrTrafficClass(int value) {
  cachePeerAddress();
  tosOrTrafficClass_ = value;
  int rc = peerAddr_.getFamily() == AF_INET6 ? setIntOption(netops_, fd_, IPPROTO_IPV6, IPV6_TCLASS, value)
                                             : setIntOption(netops_, fd_, IPPROTO_IP, IP_TOS, value);
  if (rc != 0) {
    int err = errno;
    throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("failed to set tos"), err);
  }
}

size_t AsyncSocket::getSendBufInUse() const {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::getSendBufInUse() called on non-open socket " << this << "(state=" << state_ << ")";
    return 0;
  }
  int used = 0;
  if (::ioctl(fd_.toFd(), SIOCOUTQ, &used) != 0) {
    VLOG(2) << "Failed to get the tx used bytes on Socket: " << fd_ << errnoStr(errno);
    return 0;
  }
  return static_cast<size_t>(used);
}

size_t AsyncSocket::getRecvBufInUse() const {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::getRecvBufInUse() called on non-open socket " << this << "(state=" << state_ << ")";
    return 0;
  }
  int used = 0;
  if (::ioctl(fd_.toFd(), SIOCINQ, &used) != 0) {
    VLOG(2) << "Failed to get the rx used bytes on Socket: " << fd_ << errnoStr(errno);
    return 0;
  }
  return static_cast<size_t>(used);
}

Expected<TcpInfo, int> AsyncSocket::getTcpInfo(const TcpInfo::LookupOptions& options) {
  return TcpInfoDispatcher::getInstance()->initFromFd(fd_, options, *netops::Dispatcher::getDefaultInstance(),
                                                      *TcpInfo::IoctlDispatcher::getDefaultInstance());
}

void AsyncSocket::addLifecycleObserver(LegacyLifecycleObserver* observer) {
  CHECK(std::find(lifecycleObservers_.begin(), lifecycleObservers_.end(), observer) == lifecycleObservers_.end());
  lifecycleObservers_.push_back(observer);
  observer->onObserverAttach(this);
  if (observer->getConfig().wantsByteEvents) {
    if (byteEventHelper_ && byteEventHelper_->failure) {
      observer->onByteEventsUnavailable(this, *byteEventHelper_->failure);
    } else if (byteEventHelper_ && byteEventHelper_->byteEventsEnabled) {
      observer->onByteEventsEnabled(this);
    } else if (state_ == StateEnum::ESTABLISHED) {
      enableByteEvents();
    }
  }
}

bool AsyncSocket::removeLifecycleObserver(LegacyLifecycleObserver* observer) {
  auto it = std::find(lifecycleObservers_.begin(), lifecycleObservers_.end(), observer);
  if (it == lifecycleObservers_.end()) {
    return false;
  }
  observer->onObserverDetach(this);
  lifecycleObservers_.erase(std::find(lifecycleObservers_.begin(), lifecycleObservers_.end(), observer));
  return true;
}

void AsyncSocket::setPreReceivedData(std::unique_ptr<IOBuf> data) {
  if (preReceivedData_) {
    preReceivedData_->appendToChain(std::move(data));
  } else {
    preReceivedData_ = std::move(data);
  }
}

void AsyncSocket::setSendMsgParamCB(SendMsgParamsCallback* cb) {
  sendMsgParamsCallback_ = cb ? cb : defaultSendMsgParamsCallback();
}

// ---- writes ---------------------------------------------------------------------

// Zero copy needs a chain the socket can hold until the kernel reports the
// send complete; the caller's raw buffers of write()/writev() are copied.
void AsyncSocket::write(WriteCallback* callback, const void* buf, size_t bytes, WriteFlags flags) {
  flags = flags & ~WriteFlags::ZERO_COPY;
  iovec op;
  op.iov_base = const_cast<void*>(buf);
  op.iov_len = bytes;
  writeImpl(callback, &op, 1, nullptr, bytes, flags);
}

void AsyncSocket::writev(WriteCallback* callback, const iovec* vec, size_t count, WriteFlags flags) {
  flags = flags & ~WriteFlags::ZERO_COPY;
  size_t totalBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    totalBytes += vec[i].iov_len;
  }
  writeImpl(callback, vec, count, nullptr, totalBytes, flags);
}

void AsyncSocket::writeChain(WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags flags) {
  adjustZeroCopyFlags(flags);
  if (!buf) {
    writeImpl(callback, nullptr, 0, std::move(buf), 0, flags);
    return;
  }
  size_t count = buf->countChainElements();
  constexpr size_t kSmallSizeMax = 64;
  iovec stackVec[kSmallSizeMax];
  std::vector<iovec> heapVec;
  iovec* vec = stackVec;
  if (count > kSmallSizeMax) {
    heapVec.resize(count);
    vec = heapVec.data();
  }
  auto res = buf->fillIov(vec, count);
  if (!isSet(flags, WriteFlags::ZERO_COPY) && zeroCopyEnabled_ && zeroCopyPolicyWants(buf, res.totalLength)) {
    flags = flags | WriteFlags::ZERO_COPY;
  }
  writeImpl(callback, vec, res.numIovecs, std::move(buf), res.totalLength, flags);
}

void AsyncSocket::writeRequest(WriteRequest* req) {
  if (writeReqTail_ == nullptr) {
    writeReqHead_ = writeReqTail_ = req;
    req->start();
  } else {
    writeReqTail_->append(req);
    writeReqTail_ = req;
  }
}

void AsyncSocket::writeImpl(WriteCallback* callback, const iovec* vec, size_t count, std::unique_ptr<IOBuf>&& buf,
                            size_t totalBytes, WriteFlags flags) {
  VLOG(6) << "AsyncSocket::writev() this=" << this << ", fd=" << fd_ << ", callback=" << callback
          << ", count=" << count << ", state=" << state_;
  DestructorGuard dg(this);
  std::unique_ptr<IOBuf> ioBuf(std::move(buf));
  ReleaseIOBufCallback* releaseCb = callback ? callback->getReleaseIOBufCallback() : nullptr;

  totalAppBytesScheduledForWrite_ += totalBytes;
  if (ioBuf) {
    allocatedBytesBuffered_ += ioBuf->computeChainCapacity();
  }

  if (shutdownFlags_ & (SHUT_WRITE | SHUT_WRITE_PENDING)) {
    releaseIOBuf(std::move(ioBuf), releaseCb);
    invalidState(callback);
    return;
  }

  uint32_t countWritten = 0;
  uint32_t partialWritten = 0;
  int64_t bytesWritten = 0;
  bool mustRegister = false;
  bool started = false;
  bool wholeToHandle = false;
  if ((state_ == StateEnum::ESTABLISHED || state_ == StateEnum::FAST_OPEN) && !connecting()) {
    if (!hasPendingWrites()) {
      if (callback) {
        callback->writeStarting();
      }
      started = true;
      if (useIoUring_ && isZeroCopyRequest(flags)) {
        if (state_ != StateEnum::FAST_OPEN) {
          // The kernel keeps reading the buffers until its notification:
          // the send handle owns the whole write.
          wholeToHandle = true;
          mustRegister = true;
        } else {
          flags = flags & ~WriteFlags::ZERO_COPY;
        }
      }
    }
    if (started && !wholeToHandle) {
      auto writeResult = performWrite(vec, static_cast<uint32_t>(count), flags, &countWritten, &partialWritten,
                                      WriteRequestTag{ioBuf.get()});
      bytesWritten = writeResult.writeReturn;
      if (bytesWritten < 0) {
        int err = errno;
        releaseIOBuf(std::move(ioBuf), releaseCb);
        if (writeResult.exception) {
          failWrite("writeImpl", callback, 0, *writeResult.exception);
        } else {
          failWrite("writeImpl", callback, 0,
                    AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("writev failed"), err));
        }
        return;
      }
      if (countWritten == count) {
        if (countWritten && isZeroCopyRequest(flags) && ioBuf) {
          addZeroCopyBuf(std::move(ioBuf), releaseCb);
        } else {
          releaseIOBuf(std::move(ioBuf), releaseCb);
        }
        if (callback) {
          callback->writeSuccess();
        }
        return;
      }
      if (bytesWritten > 0 && isZeroCopyRequest(flags) && ioBuf) {
        addZeroCopyBuf(ioBuf.get());
      }
      mustRegister = !connecting();
    }
  } else if (!connecting()) {
    releaseIOBuf(std::move(ioBuf), releaseCb);
    invalidState(callback);
    return;
  }

  if (useIoUring_) {
    if (count == countWritten) {
      // Nothing to send (an empty write queued behind others): the send
      // handle takes no empty writes, so it is done at once.
      releaseIOBuf(std::move(ioBuf), releaseCb);
      if (callback) {
        callback->writeSuccess();
      }
      return;
    }
    if (!iouSendHandle_) {
      // Only a socket that never had a descriptor lacks one.
      releaseIOBuf(std::move(ioBuf), releaseCb);
      invalidState(callback);
      return;
    }
    if (ioBuf) {
      for (uint32_t i = 0; i < countWritten && ioBuf; ++i) {
        std::unique_ptr<IOBuf> rest = ioBuf->pop();
        releaseIOBuf(std::move(ioBuf), releaseCb);
        ioBuf = std::move(rest);
      }
    }
    try {
      iouSendHandle_->write(WriteCallbackWithState{callback, started}, vec + countWritten, count - countWritten,
                            partialWritten, static_cast<size_t>(bytesWritten), std::move(ioBuf), flags);
    } catch (const std::exception& ex) {
      AsyncSocketException tex(AsyncSocketException::INTERNAL_ERROR,
                               withAddr(std::string("failed to append new WriteRequest: ") + ex.what()));
      failWrite("writeImpl", callback, static_cast<size_t>(bytesWritten), tex);
      return;
    }
  } else {
  BytesWriteRequest* req = nullptr;
  try {
    req = new BytesWriteRequest(this, callback, started, vec + countWritten, count - countWritten, partialWritten,
                                bytesWritten, std::move(ioBuf), flags);
  } catch (const std::exception& ex) {
    AsyncSocketException tex(AsyncSocketException::INTERNAL_ERROR,
                             withAddr(std::string("failed to append new WriteRequest: ") + ex.what()));
    failWrite("writeImpl", callback, static_cast<size_t>(bytesWritten), tex);
    return;
  }
  req->consume();
  if (writeReqTail_ == nullptr) {
    writeReqHead_ = writeReqTail_ = req;
  } else {
    writeReqTail_->append(req);
    writeReqTail_ = req;
  }
  }
  if (bufferCallback_) {
    bufferCallback_->onEgressBuffered();
  }
  if (mustRegister) {
    if (!updateEventRegistration(kWrite, 0)) {
      return;
    }
    if (sendTimeout_ > 0) {
      if (!writeTimeout_->scheduleTimeout(std::chrono::milliseconds(sendTimeout_), RequestContext::saveContext())) {
        failWrite("writeImpl", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                    withAddr("failed to schedule send timeout")));
      }
    }
  }
}

AsyncSocket::WriteResult AsyncSocket::performWrite(const iovec* vec, uint32_t count, WriteFlags flags,
                                                   uint32_t* countWritten, uint32_t* partialWritten,
                                                   WriteRequestTag tag) {
  auto r = sendSocketMessage(vec, count, flags, tag);
  if (r.writeReturn < 0) {
    *countWritten = 0;
    *partialWritten = 0;
    if (!r.exception && errno == EAGAIN) {
      return WriteResult(0);
    }
    return r;
  }
  appBytesWritten_ += static_cast<uint64_t>(r.writeReturn);
  uint64_t n = static_cast<uint64_t>(r.writeReturn);
  for (uint32_t i = 0; i < count; ++i) {
    if (vec[i].iov_len > n) {
      *countWritten = i;
      *partialWritten = static_cast<uint32_t>(n);
      return r;
    }
    n -= vec[i].iov_len;
  }
  *countWritten = count;
  *partialWritten = 0;
  return r;
}

AsyncSocket::WriteResult AsyncSocket::sendSocketMessage(const iovec* vec, size_t count, WriteFlags flags,
                                                        WriteRequestTag tag) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  msg.msg_iovlen = std::min(count, kMaxIovecsPerSend);
  const bool byteEventsOn = this->byteEventsOn();
  uint64_t prewriteRawBytesWritten = rawBytesWritten_;
  uint32_t ancillarySize = sendMsgParamsCallback_->getAncillaryDataSize(flags, tag, byteEventsOn);
  CHECK_LE(ancillarySize, SendMsgParamsCallback::maxAncillaryDataSize)
      << "AsyncSocket::SendMsgParamsCallback::maxAncillaryDataSize >= msg.msg_controllen";
  // Control data is usually a few dozen bytes. The largest size allowed goes on the heap:
  // writes can run on small stacks (a TLS handshake parked as an OpenSSL async job writes
  // from its 32 KB job stack), and 20 KB of it spent here overflowed that stack.
  constexpr size_t kInlineAncillarySize = 512;
  alignas(cmsghdr) char inlineCtrl[kInlineAncillarySize];
  std::unique_ptr<char[]> heapCtrl;
  char* ctrl = inlineCtrl;
  if (ancillarySize > kInlineAncillarySize) {
    // operator new[] aligns at least as strictly as cmsghdr needs.
    heapCtrl = std::make_unique<char[]>(ancillarySize);
    ctrl = heapCtrl.get();
  }
  if (ancillarySize > 0) {
    std::memset(ctrl, 0, ancillarySize);
    msg.msg_control = ctrl;
    msg.msg_controllen = ancillarySize;
    sendMsgParamsCallback_->getAncillaryData(flags, ctrl, tag, byteEventsOn);
  }
  int msgFlags = sendMsgParamsCallback_->getFlags(flags, zeroCopyEnabled_);
  auto r = sendSocketMessage(fd_, &msg, msgFlags);
  if (r.writeReturn < 0 && zeroCopyEnabled_ && errno == ENOBUFS) {
    // The kernel ran out of room for pinned pages: copy for a while.
    zeroCopyEnabled_ = false;
    zeroCopyReenableCounter_ = zeroCopyReenableThreshold_;
    msgFlags = sendMsgParamsCallback_->getFlags(flags, false);
    r = sendSocketMessage(fd_, &msg, msgFlags);
  }
  if (r.writeReturn > 0 && ancillarySize > 0) {
    sendMsgParamsCallback_->wroteBytes(tag);
  }
  if (r.writeReturn > 0 && isSet(flags, WriteFlags::WRITE_TIMESTAMP) && byteEventsOn) {
    CHECK_GT(rawBytesWritten_, prewriteRawBytesWritten);
    ByteEventHelper::ByteEvent ev;
    ev.type = ByteEventHelper::ByteEvent::Type::Written;
    ev.offset = rawBytesWritten_ - 1;
    ev.time = std::chrono::steady_clock::now();
    ev.rawBytesWritten = static_cast<uint64_t>(r.writeReturn);
    uint64_t tried = 0;
    for (size_t i = 0; i < count; ++i) {
      tried += vec[i].iov_len;
    }
    ev.rawBytesTriedToWrite = tried;
    ev.writeFlags = flags;
    notifyObservers([&](LegacyLifecycleObserver* o) {
      if (o->getConfig().wantsByteEvents) {
        o->onByteEvent(this, ev);
      }
    });
  }
  return r;
}

AsyncSocket::WriteResult AsyncSocket::sendSocketMessage(NetworkSocket fd, msghdr* msg, int msgFlags) {
  ssize_t n;
  if (state_ != StateEnum::FAST_OPEN) {
    n = netops_->sendmsg(fd, msg, msgFlags);
  } else {
    sockaddr_storage addr;
    socklen_t len = peerAddr_.getAddress(&addr);
    msg->msg_name = &addr;
    msg->msg_namelen = len;
    n = tfoSendMsg(fd_, msg, msgFlags);
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    if (n >= 0) {
      tfoFinished_ = true;
      state_ = StateEnum::ESTABLISHED;
      if (useIoUring_ && !restoreBlockingAfterConnect()) {
        int err = errno;
        return WriteResult(-1, std::make_unique<AsyncSocketException>(
                                   AsyncSocketException::INTERNAL_ERROR, "failed to restore socket in blocking mode", err));
      }
      if (good()) {
        DestructorGuard dg(this);
        eventBase_->runInLoop([this, dg] {
          if (good()) {
            handleInitialReadWrite();
          }
        });
      }
    } else if (errno == EINPROGRESS) {
      VLOG(4) << "TFO falling back to connecting";
      state_ = StateEnum::CONNECTING;
      try {
        if (useIoUring_) {
          iouConnectHandle_ = IoUringConnectHandle::create(
              eventBase_, fd_, this, std::chrono::milliseconds(std::max<int64_t>(connectTimeout_, 0)));
        } else {
          scheduleConnectTimeout();
          registerForConnectEvents();
        }
      } catch (const AsyncSocketException& ex) {
        return WriteResult(-1, std::make_unique<AsyncSocketException>(ex));
      }
      errno = EAGAIN;
      return WriteResult(-1);
    } else if (errno == EOPNOTSUPP) {
      VLOG(4) << "TFO not supported";
      state_ = StateEnum::CONNECTING;
      try {
        sockaddr_storage a;
        socklen_t l = peerAddr_.getAddress(&a);
        if (socketConnect(reinterpret_cast<sockaddr*>(&a), l) == 0) {
          state_ = StateEnum::ESTABLISHED;
          if (useIoUring_ && !restoreBlockingAfterConnect()) {
            int err = errno;
            return WriteResult(-1, std::make_unique<AsyncSocketException>(
                                       AsyncSocketException::INTERNAL_ERROR,
                                       "failed to restore socket in blocking mode", err));
          }
          scheduleInitialReadWrite();
        }
      } catch (const AsyncSocketException& ex) {
        return WriteResult(-1, std::make_unique<AsyncSocketException>(ex));
      }
      errno = EAGAIN;
      return WriteResult(-1);
    } else if (errno == EAGAIN) {
      return WriteResult(
          -1, std::make_unique<AsyncSocketException>(AsyncSocketException::UNKNOWN, "No more free local ports"));
    }
  }
  if (n > 0) {
    rawBytesWritten_ += static_cast<uint64_t>(n);
  }
  return WriteResult(n);
}

ssize_t AsyncSocket::tfoSendMsg(NetworkSocket fd, msghdr* msg, int msgFlags) {
  return detail::tfo_sendmsg(fd, msg, msgFlags);
}

void AsyncSocket::handleWrite() noexcept {
  VLOG(5) << "AsyncSocket::handleWrite() this=" << this << ", fd=" << fd_ << ", state=" << state_;
  DestructorGuard dg(this);
  if (state_ == StateEnum::CONNECTING) {
    handleConnect();
    return;
  }
  if (state_ != StateEnum::ESTABLISHED) {
    return;
  }
  if (isZeroCopyWriteInProgress()) {
    handleErrMessages();
  }
  EventBase* originalEventBase = eventBase_;
  while (writeReqHead_ != nullptr && eventBase_ == originalEventBase) {
    WriteRequest* req = writeReqHead_;
    if (!req->isCallbackStarted()) {
      req->markCallbackStarted();
      if (req->getCallback()) {
        req->getCallback()->writeStarting();
      }
    }
    auto writeResult = req->performWrite();
    if (writeResult.writeReturn < 0) {
      if (writeResult.exception) {
        failWrite("handleWrite", *writeResult.exception);
      } else {
        int err = errno;
        failWrite("handleWrite",
                  AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("writev() failed"), err));
      }
      return;
    }
    if (!req->isComplete()) {
      req->consume();
      if (req->getTotalBytesWritten() > 0 || writeResult.writeReturn == 0) {
        // Partial or nothing: wait for the next writable event.
      }
      if (!updateEventRegistration(kWrite, 0)) {
        return;
      }
      if (sendTimeout_ > 0 && writeResult.writeReturn > 0) {
        if (!writeTimeout_->scheduleTimeout(std::chrono::milliseconds(sendTimeout_),
                                            RequestContext::saveContext())) {
          failWrite("handleWrite", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                        withAddr("failed to reschedule send timeout in handleWrite")));
        }
      }
      return;
    }
    req->consume();
    writeReqHead_ = req->getNext();
    if (writeReqHead_ == nullptr) {
      writeReqTail_ = nullptr;
    }
    WriteCallback* callback = req->getCallback();
    req->destroy();
    if (writeReqHead_ == nullptr) {
      sendDone(0);
      if (eventBase_ != originalEventBase || fd_ == NetworkSocket()) {
        if (callback) {
          callback->writeSuccess();
        }
        return;
      }
    } else if (writeReqHead_) {
      writeReqHead_->start();
    }
    if (callback) {
      callback->writeSuccess();
    }
  }
  if (writeReqHead_ == nullptr && bufferCallback_) {
    bufferCallback_->onEgressBufferCleared();
  }
}

void AsyncSocket::sendPartial(size_t bytes) noexcept {
  DestructorGuard dg(this);
  appBytesWritten_ += bytes;
  rawBytesWritten_ += bytes;
  if (bufferCallback_) {
    bufferCallback_->onEgressBuffered();
  }
  if (!useIoUring_ && !(eventFlags_ & kWrite)) {
    if (!updateEventRegistration(kWrite, 0)) {
      return;
    }
  }
  if (sendTimeout_ > 0) {
    if (!writeTimeout_->scheduleTimeout(std::chrono::milliseconds(sendTimeout_), RequestContext::saveContext())) {
      failWrite("sendPartial", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                    withAddr("failed to reschedule write timeout")));
    }
  }
}

void AsyncSocket::sendErr(int err) noexcept {
  DestructorGuard dg(this);
  failWrite("sendErr",
            AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("async sendmsg() failed"), err));
}

void AsyncSocket::sendDone(size_t bytes) noexcept {
  DestructorGuard dg(this);
  appBytesWritten_ += bytes;
  rawBytesWritten_ += bytes;
  // The queue drained: stop watching for writability and finish a pending shutdown.
  if (!updateEventRegistration(0, kWrite)) {
    return;
  }
  writeTimeout_->cancelTimeout();
  if (shutdownFlags_ & SHUT_WRITE_PENDING) {
    shutdownFlags_ |= SHUT_WRITE;
    if (shutdownFlags_ & SHUT_READ) {
      state_ = StateEnum::CLOSED;
      if (fd_ != NetworkSocket()) {
        ioHandler_->changeHandlerFD(NetworkSocket());
        doClose();
      }
    } else {
      netops_->shutdown(fd_, SHUT_WR);
    }
  }
  // The readiness loop tells the buffer callback itself once its loop ends.
  if (useIoUring_ && !hasPendingWrites() && bufferCallback_) {
    bufferCallback_->onEgressBufferCleared();
  }
}

void AsyncSocket::setSendTimeout(uint32_t milliseconds) {
  sendTimeout_ = milliseconds;
  DestructorGuard dg(this);
  if ((eventFlags_ & kWrite) && state_ != StateEnum::CONNECTING) {
    if (sendTimeout_ > 0) {
      if (!writeTimeout_->scheduleTimeout(std::chrono::milliseconds(sendTimeout_), RequestContext::saveContext())) {
        failWrite("setSendTimeout", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                         withAddr("failed to reschedule send timeout in setSendTimeout")));
      }
    } else {
      writeTimeout_->cancelTimeout();
    }
  }
}

void AsyncSocket::releaseIOBuf(std::unique_ptr<IOBuf> buf, ReleaseIOBufCallback* callback) noexcept {
  if (!buf) {
    return;
  }
  detachIOBuf(*buf);
  if (callback) {
    callback->releaseIOBuf(std::move(buf));
  }
}

void AsyncSocket::detachIOBuf(const IOBuf& buf) noexcept {
  allocatedBytesBuffered_ -= buf.computeChainCapacity();
}

// ---- reads --------------------------------------------------------------------

void AsyncSocket::setReadCB(ReadCallback* callback) {
  VLOG(6) << "AsyncSocket::setReadCallback() this=" << this << ", fd=" << fd_ << ", callback=" << callback
          << ", state=" << state_;
  if (callback == readCallback_) {
    return;
  }
  if (callback == nullptr) {
    immediateReadHandler_.cancelLoopCallback();
  }
  DestructorGuard dg(this);
  if (shutdownFlags_ & SHUT_READ) {
    if (callback != nullptr) {
      invalidState(callback);
    } else {
      readCallback_ = nullptr;
    }
    return;
  }
  switch (state_) {
    case StateEnum::CONNECTING:
    case StateEnum::FAST_OPEN:
      readCallback_ = callback;
      return;
    case StateEnum::ESTABLISHED: {
      readCallback_ = callback;
      uint16_t oldFlags = eventFlags_;
      if (readCallback_) {
        eventFlags_ |= kRead;
        if (useIoUring_) {
          ensureRecvHandle();
        }
      } else {
        eventFlags_ &= ~kRead;
      }
      if (eventFlags_ != oldFlags) {
        (void)updateEventRegistration();
      }
      if (readCallback_) {
        checkForImmediateRead();
      }
      return;
    }
    default:
      invalidState(callback);
      return;
  }
}

void AsyncSocket::setErrMessageCB(ErrMessageCallback* callback) {
  CHECK(!useIoUring_);
  VLOG(6) << "AsyncSocket::setErrMessageCB() this=" << this << ", fd=" << fd_ << ", callback=" << callback
          << ", state=" << state_;
  if (callback) {
    try {
      cacheLocalAddress();
    } catch (const std::exception&) {
    }
    if (localAddr_.getFamily() == AF_UNIX) {
      LOG(ERROR) << "Failed to set ErrMessageCallback=" << callback
                 << " for Unix Doamin Socket where MSG_ERRQUEUE is unsupported," << " fd=" << fd_;
      return;
    }
  }
  if (callback == errMessageCallback_) {
    return;
  }
  DestructorGuard dg(this);
  if (callback == nullptr) {
    errMessageCallback_ = nullptr;
    return;
  }
  switch (state_) {
    case StateEnum::CONNECTING:
    case StateEnum::FAST_OPEN:
    case StateEnum::ESTABLISHED:
      errMessageCallback_ = callback;
      return;
    default:
      invalidState(callback);
  }
}

void AsyncSocket::ioReady(uint16_t events) noexcept {
  VLOG(7) << "AsyncSocket::ioRead() this=" << this << ", fd=" << fd_ << ", events=" << std::hex << events
          << std::dec;
  DestructorGuard dg(this);
  EventBase* originalEventBase = eventBase_;
  if (isZeroCopyWriteInProgress() || errMessageCallback_ || byteEventsOn()) {
    handleErrMessages();
    if (eventBase_ != originalEventBase) {
      return;
    }
  }
  uint16_t relevant = events & (kRead | kWrite);
  if (relevant == kRead) {
    handleRead();
  } else if (relevant == kWrite) {
    handleWrite();
  } else if (relevant == (kRead | kWrite)) {
    handleWrite();
    if (eventBase_ != originalEventBase) {
      return;
    }
    if (readCallback_) {
      handleRead();
    }
  } else {
    VLOG(4) << "AsyncSocket::ioRead() called with unexpected events " << std::hex << events << std::dec
            << "(this=" << this << ")";
    abort();
  }
}

void AsyncSocket::handleRead() noexcept {
  VLOG(5) << "AsyncSocket::handleRead() this=" << this << ", fd=" << fd_ << ", state=" << state_;
  DestructorGuard dg(this);
  EventBase* originalEventBase = eventBase_;
  uint16_t numReads = 0;
  while (readCallback_ && eventBase_ == originalEventBase) {
    if (maxReadsPerEvent_ != 0 && numReads >= maxReadsPerEvent_) {
      if (good()) {
        eventBase_->runInLoop(&immediateReadHandler_, false, RequestContext::saveContext());
      }
      return;
    }
    ++numReads;
    if (processNormalRead() == ReadPass::Done) {
      return;
    }
  }
}

AsyncSocket::ReadPass AsyncSocket::processNormalRead() noexcept {
  ReadCallback* startCallback = readCallback_;
  auto mode = readCallback_->getReadMode();
  std::vector<iovec> iovs;
  void* buf = nullptr;
  size_t buflen = 0;
  std::unique_ptr<IOBuf> movable;
  try {
    if (mode == ReadCallback::ReadMode::BufferVector) {
      prepareReadBuffers(iovs);
      VLOG(5) << "prepareReadBuffers() bufs=" << iovs.data() << ", num=" << iovs.size();
    } else if (readCallback_->isBufferMovable()) {
      movable = IOBuf::create(readCallback_->maxBufferSize());
      buf = movable->writableData();
      buflen = movable->capacity();
    } else {
      prepareReadBuffer(&buf, &buflen);
      VLOG(5) << "prepareReadBuffer() buf=" << buf << ", buflen=" << buflen;
    }
  } catch (const AsyncSocketException& ex) {
    failRead("processNormalRead", ex);
    return ReadPass::Done;
  } catch (const std::exception& ex) {
    failRead("processNormalRead",
             AsyncSocketException(AsyncSocketException::INVALID_ARGUMENTS,
                                  std::string("ReadCallback::getReadBuffer() threw exception: ") + ex.what()));
    return ReadPass::Done;
  } catch (...) {
    failRead("processNormalRead", AsyncSocketException(AsyncSocketException::INVALID_ARGUMENTS,
                                                       "ReadCallback::getReadBuffer() threw non-exception type"));
    return ReadPass::Done;
  }
  // One buffer needs no vector: the hot path of small reads allocates nothing.
  iovec single{buf, buflen};
  msghdr msg{};
  if (mode != ReadCallback::ReadMode::BufferVector) {
    if (buf == nullptr || buflen == 0) {
      failRead("processNormalRead", AsyncSocketException(AsyncSocketException::INVALID_ARGUMENTS,
                                                         "ReadCallback::getReadBuffer() returned empty buffer"));
      return ReadPass::Done;
    }
    msg.msg_iov = &single;
    msg.msg_iovlen = 1;
  } else if (iovs.empty()) {
    failRead("processNormalRead", AsyncSocketException(AsyncSocketException::INVALID_ARGUMENTS,
                                                       "ReadCallback::getReadBuffer() returned empty buffer"));
    return ReadPass::Done;
  } else {
    msg.msg_iov = iovs.data();
    msg.msg_iovlen = iovs.size();
  }
  auto r = performReadMsg(msg, mode);
  VLOG(4) << "this=" << this << ", AsyncSocket::handleRead() got " << r.readReturn << " bytes";
  if (r.readReturn == -2 || r.readReturn == -4) {
    return ReadPass::Done;
  }
  if (r.readReturn == -1) {
    recvErr(errno, std::move(r.exception));
    return ReadPass::Done;
  }
  if (r.readReturn == 0) {
    recvEOF();
    return ReadPass::Done;
  }
  if (readCallback_ != startCallback) {
    return ReadPass::Done;
  }
  size_t n = static_cast<size_t>(r.readReturn);
  if (movable) {
    movable->append(n);
    readCallback_->readBufferAvailable(std::move(movable));
  } else {
    readCallback_->readDataAvailable(n);
  }
  if (mode == ReadCallback::ReadMode::BufferVector) {
    return ReadPass::Continue;
  }
  return n < buflen ? ReadPass::Done : ReadPass::Continue;
}

AsyncSocket::ReadResult AsyncSocket::performReadMsg(msghdr& msg, ReadCallback::ReadMode) {
  VLOG(5) << "AsyncSocket::performReadMsg() this=" << this << ", iovs=" << msg.msg_iov
          << ", num=" << msg.msg_iovlen;
  if (msg.msg_iovlen == 0) {
    return ReadResult(-1);
  }
  if (preReceivedData_ && !preReceivedData_->empty()) {
    VLOG(5) << "AsyncSocket::performReadMsg() this=" << this << ", reading pre-received data";
    size_t total = 0;
    for (size_t i = 0; i < msg.msg_iovlen && preReceivedData_; ++i) {
      auto* dst = static_cast<uint8_t*>(msg.msg_iov[i].iov_base);
      size_t room = msg.msg_iov[i].iov_len;
      while (room > 0 && preReceivedData_) {
        size_t take = std::min(room, preReceivedData_->length());
        std::memcpy(dst, preReceivedData_->data(), take);
        preReceivedData_->trimStart(take);
        dst += take;
        room -= take;
        total += take;
        if (preReceivedData_->length() == 0) {
          preReceivedData_ = preReceivedData_->pop();
        }
      }
    }
    appBytesReceived_ += total;
    return ReadResult(static_cast<ssize_t>(total));
  }
  if (awaitingHandedOverData()) {
    errno = EAGAIN;
    return ReadResult(-2);
  }
  ssize_t n;
  if (msg.msg_iovlen > 1) {
    n = netops::recvmsg(fd_, &msg, 0);
  } else {
    n = netops_->recv(fd_, msg.msg_iov[0].iov_base, msg.msg_iov[0].iov_len, MSG_DONTWAIT);
  }
  if (n >= 0) {
    appBytesReceived_ += static_cast<uint64_t>(n);
    return ReadResult(n);
  }
  return ReadResult(errno == EAGAIN ? -2 : -1);
}

void AsyncSocket::prepareReadBuffer(void** buf, size_t* buflen) {
  CHECK(readCallback_);
  readCallback_->getReadBuffer(buf, buflen);
}

void AsyncSocket::prepareReadBuffers(std::vector<iovec>& iovs) {
  CHECK(readCallback_);
  readCallback_->getReadBuffers(iovs);
}

void AsyncSocket::checkForImmediateRead() noexcept {
  // Data handed in before reading started is delivered now; anything in the
  // kernel waits for its readiness event (or for the io_uring receive).
  EventBase* originalEventBase = eventBase_;
  ReadCallback* callback = readCallback_;
  if (iouRecvHandle_) {
    CHECK(callback->isBufferMovable()) << "native io_uring recv requires a movable ReadCallback";
  }
  if (preReceivedData_ && !preReceivedData_->empty()) {
    if (iouRecvHandle_) {
      auto data = std::move(preReceivedData_);
      appBytesReceived_ += data->computeChainDataLength();
      callback->readBufferAvailable(std::move(data));
    } else {
      handleRead();
    }
  }
  if (iouRecvHandle_ && readCallback_ == callback && eventBase_ == originalEventBase && callback) {
    iouRecvHandle_->submit();
    iouRecvHandle_->drainCompletedReads();
  }
}

void AsyncSocket::handleInitialReadWrite() noexcept {
  DestructorGuard dg(this);
  if (readCallback_ == nullptr) {
    (void)updateEventRegistration(0, kRead);
  } else if (!(eventFlags_ & kRead)) {
    if (useIoUring_) {
      ensureRecvHandle();
    }
    if (!updateEventRegistration(kRead, 0)) {
      return;
    }
    checkForImmediateRead();
  }
  if (writeReqHead_ != nullptr && !(eventFlags_ & kWrite)) {
    handleWrite();
  } else if (iouSendHandle_ && iouSendHandle_->hasWrites()) {
    (void)updateEventRegistration(kWrite, 0);
  } else if (writeReqHead_ == nullptr) {
    (void)updateEventRegistration(0, kWrite);
  }
}

void AsyncSocket::recvSuccess(std::unique_ptr<IOBuf> data) noexcept {
  DestructorGuard dg(this);
  // The handle delivers only while reading is enabled, which follows
  // readCallback_; a late chunk after the callback went is dropped.
  if (!readCallback_) {
    return;
  }
  if (preReceivedData_ && !preReceivedData_->empty()) {
    preReceivedData_->appendToChain(std::move(data));
    data = std::move(preReceivedData_);
  }
  appBytesReceived_ += data->computeChainDataLength();
  readCallback_->readBufferAvailable(std::move(data));
}

void AsyncSocket::recvEOF() noexcept {
  DestructorGuard dg(this);
  lastReadStatus_ = 0;
  shutdownFlags_ |= SHUT_READ;
  if (!updateEventRegistration(0, kRead)) {
    return;
  }
  if (readCallback_) {
    ReadCallback* callback = readCallback_;
    readCallback_ = nullptr;
    callback->readEOF();
  }
}

void AsyncSocket::recvErr(int err, std::unique_ptr<const AsyncSocketException> ex) noexcept {
  DestructorGuard dg(this);
  lastReadStatus_ = -1;
  if (ex) {
    failRead("recvErr", *ex);
  } else {
    failRead("recvErr", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, withAddr("recv() failed"), err));
  }
}

// ---- byte events --------------------------------------------------------------------

void AsyncSocket::enableByteEvents() {
  if (!byteEventHelper_) {
    byteEventHelper_ = std::make_unique<ByteEventHelper>();
  }
  if (byteEventHelper_->byteEventsEnabled || byteEventHelper_->failure) {
    return;
  }
  try {
    if (useIoUring_) {
      throw AsyncSocketException(AsyncSocketException::NOT_SUPPORTED,
                                 withAddr("failed to enable byte events: EVB is using io_uring"));
    }
    if (fd_ == NetworkSocket() || !good()) {
      throw AsyncSocketException(AsyncSocketException::INVALID_STATE,
                                 withAddr("failed to enable byte events: socket is not open or not in a good state"));
    }
    SocketAddress local;
    try {
      local.setFromLocalAddress(fd_);
    } catch (const std::system_error&) {
      throw AsyncSocketException(AsyncSocketException::INVALID_STATE,
                                 withAddr("failed to enable byte events: socket is not open or not in a good state"));
    }
    if (!local.isFamilyInet()) {
      throw AsyncSocketException(AsyncSocketException::NOT_SUPPORTED,
                                 withAddr("failed to enable byte events: socket type not supported"));
    }
    int existing = 0;
    socklen_t len = sizeof(existing);
    int rc = getSockOptVirtual(SOL_SOCKET, SO_TIMESTAMPING, &existing, &len);
    int e = errno;
    if (rc != 0) {
      throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                 withAddr("failed to enable byte events: timestamps may not be supported for this "
                                          "socket type or socket be closed"),
                                 e);
    }
    if (existing != 0) {
      throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                 withAddr("failed to enable byte events: timestamps may have already been enabled"), e);
    }
    const TcpInfo::LookupOptions memOnly{false, true};
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto before = getTcpInfo(memOnly);
      int flags = 0x48D0; // software, raw hardware, OPT_ID, OPT_TSONLY, OPT_TX_SWHW
      int setRc = setSockOptVirtual(SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
      auto after = getTcpInfo(memOnly);
      if (setRc != 0) {
        throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                   withAddr("failed to enable byte events: setsockopt failed"), e);
      }
      if (before.hasError() || after.hasError()) {
        throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                   withAddr("failed to enable byte events: getTcpInfo failed"), e);
      }
      if (before.value().bytesSent() == after.value().bytesSent() &&
          before.value().sendBufInUseBytes() == after.value().sendBufInUseBytes() &&
          after.value().sendBufInUseBytes().has_value()) {
        byteEventHelper_->byteEventsEnabled = true;
        byteEventHelper_->rawBytesWrittenWhenByteEventsEnabled =
            getRawBytesWritten() - *after.value().sendBufInUseBytes();
        notifyObservers([&](LegacyLifecycleObserver* o) {
          if (o->getConfig().wantsByteEvents) {
            o->onByteEventsEnabled(this);
          }
        });
        return;
      }
      int zero = 0;
      if (setSockOptVirtual(SOL_SOCKET, SO_TIMESTAMPING, &zero, sizeof(zero)) != 0) {
        throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                   withAddr("error when enabling byte events: failed to disable byte events after "
                                            "byte sent counters not matching"),
                                   e);
      }
    }
    throw AsyncSocketException(
        AsyncSocketException::INTERNAL_ERROR,
        withAddr("failed to enable byte events: could not account for bytes in flight in kernel byte offset"), e);
  } catch (const AsyncSocketException& ex) {
    failByteEvents(ex);
  }
}

void AsyncSocket::failByteEvents(const AsyncSocketException& ex) {
  CHECK(byteEventHelper_) << "failByteEvents called without ByteEventHelper";
  byteEventHelper_->failure = ex;
  notifyObservers([&](LegacyLifecycleObserver* o) {
    if (o->getConfig().wantsByteEvents) {
      o->onByteEventsUnavailable(this, ex);
    }
  });
}

std::optional<AsyncSocket::ByteEventHelper::ByteEvent> AsyncSocket::ByteEventHelper::processCmsg(
    const cmsghdr& cmsg, uint64_t rawBytesWritten) {
  if (!byteEventsEnabled || failure) {
    return std::nullopt;
  }
  if (!pendingState_) {
    pendingState_.emplace();
  }
  auto& state = *pendingState_;
  constexpr int kSolPacket = 263;
  constexpr int kPacketTxTimestamp = 16;
  if ((cmsg.cmsg_level == SOL_IP && cmsg.cmsg_type == IP_RECVERR) ||
      (cmsg.cmsg_level == SOL_IPV6 && cmsg.cmsg_type == IPV6_RECVERR) ||
      (cmsg.cmsg_level == kSolPacket && cmsg.cmsg_type == kPacketTxTimestamp)) {
    const auto* serr = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(&cmsg));
    if (serr->ee_errno != ENOMSG || serr->ee_origin != SO_EE_ORIGIN_TIMESTAMPING) {
      return std::nullopt;
    }
    if (state.serrReceived) {
      throw Exception("already have serr event");
    }
    state.serrReceived = true;
    state.timestampType = serr->ee_info;
    state.byteOffsetKernel = serr->ee_data;
  } else if (cmsg.cmsg_level == SOL_SOCKET && cmsg.cmsg_type == SO_TIMESTAMPING) {
    if (state.scmTsReceived) {
      throw Exception("already have scmTs event");
    }
    state.scmTsReceived = true;
    timespec ts[3];
    std::memcpy(ts, CMSG_DATA(&cmsg), sizeof(ts));
    auto toNs = [](const timespec& t) -> std::optional<std::chrono::nanoseconds> {
      if (t.tv_sec == 0 && t.tv_nsec == 0) {
        return std::nullopt;
      }
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    state.softwareTimestamp = toNs(ts[0]);
    state.hardwareTimestamp = toNs(ts[2]);
  } else {
    return std::nullopt;
  }
  if (!state.serrReceived || !state.scmTsReceived) {
    return std::nullopt;
  }
  TimestampState complete = state;
  pendingState_.reset();
  if (complete.timestampType >= 3) {
    return std::nullopt;
  }
  constexpr uint64_t kWrap = uint64_t(1) << 32;
  uint64_t offset = rawBytesWrittenWhenByteEventsEnabled + ((rawBytesWritten & ~(kWrap - 1)) + complete.byteOffsetKernel);
  if (offset > rawBytesWritten) {
    CHECK_GE(offset, kWrap) << "rawBytesWritten=" << rawBytesWritten
                            << " completeState.byteOffsetKernel=" << complete.byteOffsetKernel
                            << " rawBytesWrittenWhenByteEventsEnabled=" << rawBytesWrittenWhenByteEventsEnabled;
    offset -= kWrap;
  }
  ByteEvent ev;
  ev.type = complete.timestampType == 0   ? ByteEvent::Type::Transmitted
            : complete.timestampType == 1 ? ByteEvent::Type::Scheduled
                                          : ByteEvent::Type::Acknowledged;
  ev.offset = offset;
  ev.time = std::chrono::steady_clock::now();
  ev.softwareTimestamp = complete.softwareTimestamp;
  ev.hardwareTimestamp = complete.hardwareTimestamp;
  return ev;
}

// ---- error queue and zero copy ----------------------------------------------------

size_t AsyncSocket::handleErrMessages() noexcept {
  VLOG(5) << "AsyncSocket::handleErrMessages() this=" << this << ", fd=" << fd_ << ", state=" << state_;
  if (errMessageCallback_ == nullptr && idZeroCopyBufPtrMap_.empty() && !byteEventsOn()) {
    VLOG(7) << "AsyncSocket::handleErrMessages(): no err message callback installed and ByteEvents not enabled - "
               "exiting.";
    return 0;
  }
  uint8_t data;
  iovec entry = {&data, 1};
  alignas(cmsghdr) char ctrl[1024];
  msghdr msg{};
  msg.msg_iov = &entry;
  msg.msg_iovlen = 1;
  size_t count = 0;
  while (fd_ != NetworkSocket()) {
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    ssize_t ret = netops_->recvmsg(fd_, &msg, MSG_ERRQUEUE);
    VLOG(5) << "AsyncSocket::handleErrMessages(): recvmsg returned " << ret;
    if (ret < 0) {
      if (errno != EAGAIN) {
        int err = errno;
        LOG(ERROR) << "::recvmsg exited with code " << ret << ", errno: " << err << ", fd: " << fd_;
        failErrMessageRead("handleErrMessages", AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                                     withAddr("recvmsg() failed"), err));
      }
      return count;
    }
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr && cmsg->cmsg_len != 0;
         cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      ++count;
      if (isZeroCopyMsg(*cmsg)) {
        processZeroCopyMsg(*cmsg);
        continue;
      }
      if (byteEventHelper_) {
        try {
          if (auto ev = byteEventHelper_->processCmsg(*cmsg, getRawBytesWritten())) {
            notifyObservers([&](LegacyLifecycleObserver* o) {
              if (o->getConfig().wantsByteEvents) {
                o->onByteEvent(this, *ev);
              }
            });
          }
        } catch (const ByteEventHelper::Exception& e) {
          failByteEvents(AsyncSocketException(
              AsyncSocketException::INTERNAL_ERROR,
              std::string("AsyncSocket::handleErrMessages(), internal exception during ByteEvent processing: ") +
                  e.what()));
        }
      }
      if (errMessageCallback_) {
        errMessageCallback_->errMessage(*cmsg);
      }
    }
  }
  return count;
}

void AsyncSocket::drainErrorQueue() noexcept {
  if (errMessageCallback_) {
    return;
  }
  uint8_t data;
  iovec entry = {&data, 1};
  while (fd_ != NetworkSocket()) {
    alignas(cmsghdr) char ctrl[1024];
    msghdr msg{};
    msg.msg_iov = &entry;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    if (netops_->recvmsg(fd_, &msg, MSG_ERRQUEUE) < 0) {
      return;
    }
  }
}

bool AsyncSocket::setZeroCopy(bool enable) {
  zeroCopyWanted_ = enable;
  if (useIoUring_) {
    zeroCopyEnabled_ = enable;
    return true;
  }
  if (fd_ == NetworkSocket()) {
    return false;
  }
  if (enable == zeroCopyEnabled_) {
    return true;
  }
  int val = enable ? 1 : 0;
  int ret = netops_->setsockopt(fd_, SOL_SOCKET, SO_ZEROCOPY, &val, sizeof(val));
  if (!enable) {
    zeroCopyEnabled_ = false;
    return true;
  }
  if (ret == 0) {
    zeroCopyEnabled_ = true;
    return true;
  }
  socklen_t len = sizeof(val);
  if (netops_->getsockopt(fd_, SOL_SOCKET, SO_ZEROCOPY, &val, &len) != 0) {
    return false;
  }
  zeroCopyEnabled_ = val != 0;
  return true;
}

void AsyncSocket::setZeroCopyEnableFunc(std::function<bool(const std::unique_ptr<IOBuf>&)> func) {
  zeroCopyEnablePolicy_ = std::move(func);
}

void AsyncSocket::setZeroCopyEnableThreshold(size_t threshold) {
  zeroCopyEnablePolicy_ = threshold;
}

bool AsyncSocket::zeroCopyPolicyWants(const std::unique_ptr<IOBuf>& buf, size_t totalLength) const {
  if (auto* f = std::get_if<std::function<bool(const std::unique_ptr<IOBuf>&)>>(&zeroCopyEnablePolicy_)) {
    return *f ? (*f)(buf) : false;
  }
  if (auto* t = std::get_if<size_t>(&zeroCopyEnablePolicy_)) {
    return *t != 0 && totalLength >= *t;
  }
  return false;
}

void AsyncSocket::adjustZeroCopyFlags(WriteFlags& flags) {
  if (zeroCopyEnabled_) {
    return;
  }
  if (zeroCopyReenableCounter_ > 0) {
    if (--zeroCopyReenableCounter_ == 0) {
      zeroCopyEnabled_ = true;
      return;
    }
  }
  flags = flags & ~WriteFlags::ZERO_COPY;
}

void AsyncSocket::addZeroCopyBuf(std::unique_ptr<IOBuf>&& buf, ReleaseIOBufCallback* cb) {
  uint32_t id = zeroCopyBufId_++;
  const IOBuf* ptr = buf.get();
  idZeroCopyBufPtrMap_[id] = ptr;
  auto& info = idZeroCopyBufInfoMap_[ptr];
  info.pendingCount++;
  CHECK(info.buf.get() == nullptr);
  info.buf = std::move(buf);
  info.releaseCallback = cb;
}

void AsyncSocket::addZeroCopyBuf(const IOBuf* ptr) {
  uint32_t id = zeroCopyBufId_++;
  idZeroCopyBufPtrMap_[id] = ptr;
  idZeroCopyBufInfoMap_[ptr].pendingCount++;
}

void AsyncSocket::setZeroCopyBuf(std::unique_ptr<IOBuf>&& buf, ReleaseIOBufCallback* cb) {
  auto iter = idZeroCopyBufInfoMap_.find(buf.get());
  CHECK(iter != idZeroCopyBufInfoMap_.end());
  auto& info = iter->second;
  CHECK(info.buf.get() == nullptr);
  info.buf = std::move(buf);
  info.releaseCallback = cb;
}

void AsyncSocket::releaseZeroCopyBuf(uint32_t id) {
  auto iter = idZeroCopyBufPtrMap_.find(id);
  CHECK(iter != idZeroCopyBufPtrMap_.end());
  auto iter1 = idZeroCopyBufInfoMap_.find(iter->second);
  CHECK(iter1 != idZeroCopyBufInfoMap_.end());
  if (--iter1->second.pendingCount == 0) {
    auto buf = std::move(iter1->second.buf);
    auto* cb = iter1->second.releaseCallback;
    idZeroCopyBufInfoMap_.erase(iter1);
    releaseIOBuf(std::move(buf), cb);
  }
  idZeroCopyBufPtrMap_.erase(iter);
  if (idZeroCopyBufPtrMap_.empty() && (state_ == StateEnum::CLOSED || state_ == StateEnum::ERROR) &&
      fd_ != NetworkSocket()) {
    closeNetworkSocket();
  }
}

bool AsyncSocket::isZeroCopyMsg(const cmsghdr& cmsg) const {
  if ((cmsg.cmsg_level == SOL_IP && cmsg.cmsg_type == IP_RECVERR) ||
      (cmsg.cmsg_level == SOL_IPV6 && cmsg.cmsg_type == IPV6_RECVERR)) {
    const auto* serr = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(&cmsg));
    return serr->ee_errno == 0 && serr->ee_origin == SO_EE_ORIGIN_ZEROCOPY;
  }
  return false;
}

void AsyncSocket::processZeroCopyMsg(const cmsghdr& cmsg) {
  const auto* serr = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(&cmsg));
  uint32_t lo = serr->ee_info;
  uint32_t hi = serr->ee_data;
  if (serr->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) {
    zeroCopyCopiedCount_ += static_cast<uint32_t>(hi - lo) + 1;
    if (zeroCopyEnabled_) {
      VLOG(2) << "AsyncSocket::processZeroCopyMsg(): setting "
              << "zeroCopyEnabled_ = false due to SO_EE_CODE_ZEROCOPY_COPIED "
              << "on " << fd_;
      zeroCopyEnabled_ = false;
    }
  }
  for (uint32_t id = lo;; ++id) {
    if (idZeroCopyBufPtrMap_.count(id)) {
      releaseZeroCopyBuf(id);
    }
    if (id == hi) {
      break;
    }
  }
}

bool AsyncSocket::processZeroCopyWriteInProgress() noexcept {
  if (!isZeroCopyWriteInProgress()) {
    return true;
  }
  handleErrMessages();
  return !isZeroCopyWriteInProgress();
}

void AsyncSocket::drainZeroCopyQueue() {
  if (!isZeroCopyWriteInProgress()) {
    return;
  }
  handleErrMessages();
  if (isZeroCopyWriteInProgress() && zeroCopyDrainConfig_.useLinger) {
    linger l{1, zeroCopyDrainConfig_.lingerSeconds};
    if (netops_->setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0) {
      VLOG(2) << "AsyncSocket::drainZeroCopyQueue(): error setting SO_LINGER "
              << "on " << fd_ << ": errno=" << errno;
    }
  }
}

void AsyncSocket::scheduleZeroCopyDrain() {
  if (!isZeroCopyWriteInProgress()) {
    return;
  }
  CHECK(eventBase_ != nullptr) << "'eventBase_' Must be non NULL";
  // The guard keeps the socket (and so the descriptor) alive until the drain ends.
  DestructorGuard dg(this);
  eventBase_->scheduleAt([this, dg] { zeroCopyDrainCheck(); },
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(zeroCopyDrainConfig_.checkIntervalMs));
}

void AsyncSocket::zeroCopyDrainCheck() noexcept {
  DestructorGuard dg(this);
  handleErrMessages();
  if (!isZeroCopyWriteInProgress()) {
    return;
  }
  if (std::chrono::steady_clock::now() < zeroCopyDrainDeadline_) {
    scheduleZeroCopyDrain();
  } else {
    forceReleaseZeroCopyBufs();
  }
}

void AsyncSocket::forceReleaseZeroCopyBufs() {
  LOG(ERROR) << "AsyncSocket::forceReleaseZeroCopyBufs(this=" << this << ", fd=" << fd_ << "): giving up after "
             << zeroCopyDrainConfig_.maxWaitMs << "ms waiting for " << idZeroCopyBufPtrMap_.size()
             << " MSG_ZEROCOPY completion(s); releasing " << idZeroCopyBufInfoMap_.size()
             << " buffer(s) the kernel may still reference";
  while (!idZeroCopyBufPtrMap_.empty()) {
    releaseZeroCopyBuf(idZeroCopyBufPtrMap_.begin()->first);
  }
  closeNetworkSocket();
}

} // namespace zelko

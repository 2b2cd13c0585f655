#include <zelko/io/async/AsyncIoUringSocket.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/futures/Future.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/IoUringEventBaseLocal.h>
#include <zelko/io/async/Request.h>
#include <zelko/io/async/detail/AsyncIoUringSocketEntries.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>
#include <zelko/io/async/detail/IoUringCompat.h>
#include <zelko/memory/Malloc.h>
#include <zelko/net/TcpFastOpen.h>

namespace zelko {

namespace {

using Ex = AsyncSocketException;
// Longest a receive for a callback that copies out of our buffer may be.
constexpr size_t kMaxCopyingRecv = 2048;

using detail::appendChain;
using detail::findIoUringBackend;

uint64_t elapsedUs(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// Frees a fixed-file slot once the kernel has passed every submission made
// before it (a no-op completes after them).
class UnregisterFdSqe : public IoSqeBase {
 public:
  UnregisterFdSqe(IoUringBackend* backend, IoUringFdRegistrationRecord* record) : backend_(backend), record_(record) {}
  void processSubmit(io_uring_sqe* sqe) noexcept override { io_uring_prep_nop(sqe); }
  void callback(const io_uring_cqe* /* cqe */) noexcept override {
    auto start = std::chrono::steady_clock::now();
    if (!backend_->fdRegistry().free(record_)) {
      LOG(ERROR) << "Bad fd unregister";
    }
    auto us = elapsedUs(start);
    if (us > 1000) {
      LOG(INFO) << "unregistering fd took " << us << "us";
    }
    delete this;
  }
  void callbackCancelled(const io_uring_cqe* cqe) noexcept override { callback(cqe); }

 private:
  IoUringBackend* backend_;
  IoUringFdRegistrationRecord* record_;
};

} // namespace

void AsyncIoUringSocket::ReadSqeDeleter::operator()(ReadSqe* sqe) const {
  sqe->destroy();
}
void AsyncIoUringSocket::SqeDeleter::operator()(ConnectSqe* sqe) const {
  delete sqe;
}
void AsyncIoUringSocket::SqeDeleter::operator()(FastOpenSqe* sqe) const {
  delete sqe;
}
void AsyncIoUringSocket::SqeDeleter::operator()(CloseSqe* sqe) const {
  delete sqe;
}

// ---- state, construction and close -----------------------------------------------

std::string AsyncIoUringSocket::toString(State s) {
  switch (s) {
    case State::None:
      return "None";
    case State::Connecting:
      return "Connecting";
    case State::Established:
      return "Established";
    case State::Closed:
      return "Closed";
    case State::Error:
      return "Error";
    case State::FastOpen:
      return "FastOpen";
  }
  return "Unknown val=" + std::to_string(static_cast<uint32_t>(s));
}

AsyncIoUringSocket::Options::Options() : allocateNoBufferPoolBuffer(&defaultAllocateNoBufferPoolBuffer) {}

std::unique_ptr<IOBuf> AsyncIoUringSocket::Options::defaultAllocateNoBufferPoolBuffer() {
  size_t size = goodMallocSize(16384);
  VLOG(2) << "UseProvidedBuffers slow path starting with " << size << " bytes ";
  return IOBuf::create(size);
}

AsyncIoUringSocket::AsyncIoUringSocket(EventBase* evb, Options&& options)
    : evb_(evb), options_(std::move(options)), writeTimeout_(this, evb) {
  closeSqe_.reset(new CloseSqe(this));
  backend_ = findIoUringBackend(evb);
  if (!backend_) {
    throw std::runtime_error("need to take a IoUringBackend event base");
  }
  if (!backend_->hasBufferProvider()) {
    throw std::runtime_error("require a IoUringBackend with a buffer provider");
  }
  readSqe_.reset(new ReadSqe(this));
}

AsyncIoUringSocket::AsyncIoUringSocket(EventBase* evb, NetworkSocket fd, Options&& options)
    : AsyncIoUringSocket(evb, std::move(options)) {
  setFd(fd);
  state_ = State::Established;
}

AsyncIoUringSocket::AsyncIoUringSocket(AsyncSocket* sock, Options&& options)
    : AsyncIoUringSocket(sock->getEventBase(), std::move(options)) {
  setPreReceivedData(sock->takePreReceivedData());
  setFd(sock->detachNetworkSocket());
  state_ = State::Established;
}

namespace {
AsyncSocket* findAsyncSocket(AsyncTransport* transport) {
  const AsyncTransport* t = transport;
  while (t) {
    if (auto* s = dynamic_cast<const AsyncSocket*>(t)) {
      return const_cast<AsyncSocket*>(s);
    }
    t = t->getWrappedTransport();
  }
  throw std::runtime_error("need to take a AsyncSocket");
}
} // namespace

AsyncIoUringSocket::AsyncIoUringSocket(AsyncTransport::UniquePtr transport, Options&& options)
    : AsyncIoUringSocket(findAsyncSocket(transport.get()), std::move(options)) {}

bool AsyncIoUringSocket::supports(EventBase* evb) {
  auto* backend = dynamic_cast<IoUringBackend*>(evb->getBackend());
  if (!backend) {
    backend = IoUringEventBaseLocal::try_get(evb);
  }
  return backend && backend->hasBufferProvider();
}

bool AsyncIoUringSocket::supportsZcRx(EventBase* evb) {
  auto* backend = dynamic_cast<IoUringBackend*>(evb->getBackend());
  return backend && backend->zcBufferPool();
}

void AsyncIoUringSocket::setFd(NetworkSocket fd) {
  fd_ = fd;
  try {
    int flags = ::fcntl(fd.toFd(), F_GETFL);
    if (flags < 0) {
      throw AsyncSocketException(Ex::INTERNAL_ERROR, "get flags", errno);
    }
    if (::fcntl(fd.toFd(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      throw AsyncSocketException(Ex::INTERNAL_ERROR, "set flags", errno);
    }
    registerFd();
  } catch (const std::exception& e) {
    LOG(ERROR) << "unable to setFd " << fd << " : " << e.what();
    ::close(fd.toFd());
    fd_ = NetworkSocket();
    usedFd_ = -1;
    throw;
  }
  if (readSqe_) {
    try {
      SocketAddress peer;
      getPeerAddress(&peer);
      readSqe_->nonLoopbackPeer_ = !peer.isLoopbackAddress();
    } catch (const std::exception& e) {
      VLOG(2) << "Error getting peer address in setFd: " << e.what();
    }
  }
}

void AsyncIoUringSocket::registerFd() {
  auto start = std::chrono::steady_clock::now();
  fdRegistration_ = backend_->fdRegistry().alloc(fd_.toFd());
  auto us = elapsedUs(start);
  if (us > 1000) {
    LOG(INFO) << "registering fd took " << us << "us";
  }
  if (fdRegistration_) {
    usedFd_ = static_cast<int>(fdRegistration_->idx);
    usedFdFlags_ = IOSQE_FIXED_FILE;
  } else {
    usedFd_ = fd_.toFd();
    VLOG(1) << "unable to register fd: " << fd_;
  }
}

void AsyncIoUringSocket::releaseRegistration(int usedFdAfter) {
  if (fdRegistration_ && backend_) {
    backend_->submitNextLoop(*new UnregisterFdSqe(backend_, fdRegistration_));
  }
  fdRegistration_ = nullptr;
  usedFd_ = usedFdAfter;
  usedFdFlags_ = 0;
}

void AsyncIoUringSocket::unregisterFd() {
  releaseRegistration(fd_.toFd());
}

void AsyncIoUringSocket::setStateEstablished() {
  state_ = State::Established;
  allowReads();
  processWriteQueue();
}

void AsyncIoUringSocket::allowReads() {
  if (readSqe_ && readSqe_->cb_ && !readSqe_->inFlight()) {
    setReadCB(readSqe_->cb_);
  }
}

void AsyncIoUringSocket::close() {
  closeNow();
}

void AsyncIoUringSocket::closeNow() {
  DestructorGuard dg(this);
  VLOG(2) << "AsyncIoUringSocket::closeNow() this=" << this << " fd_=" << fd_ << " reg=" << fdRegistration_
          << " evb_=" << evb_;
  if (fdRegistration_) {
    ::shutdown(fd_.toFd(), SHUT_RDWR);
  }
  state_ = State::Closed;
  if (evb_ && backend_) {
    // A receive or send still with the kernel holds the file open: cancel
    // them first, or the peer would never see the connection end.
    if (readSqe_ && readSqe_->inFlight() && !readSqe_->cancelled()) {
      backend_->cancel(readSqe_.get());
    }
    if (writeSqeActive_) {
      failWrite(AsyncSocketException(Ex::INVALID_STATE, "socket in err state"));
    }
    if (closeSqe_) {
      // Straight to the kernel: the peer should see the end (or the reset)
      // without waiting for the next loop turn.
      backend_->submitNow(*closeSqe_.release());
    }
    if (readSqe_) {
      auto* cb = readSqe_->cb_;
      readSqe_->setReadCallback(nullptr, false);
      if (cb) {
        cb->readEOF();
      }
    }
    failAllWrites();
  } else if (fd_ != NetworkSocket()) {
    ::close(fd_.toFd());
    fd_ = NetworkSocket();
    releaseRegistration(-1);
  }
}

void AsyncIoUringSocket::closeProcessSubmit(io_uring_sqe* sqe) {
  if (fd_ == NetworkSocket()) {
    io_uring_prep_nop(sqe);
  } else {
    io_uring_prep_close(sqe, fd_.toFd());
  }
  fd_ = NetworkSocket();
  releaseRegistration(-1);
}

void AsyncIoUringSocket::closeWithReset() {
  if (fd_ != NetworkSocket()) {
    linger l{1, 0};
    if (setSockOpt(SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0) {
      VLOG(2) << "AsyncIoUringSocket::closeWithReset(): error setting SO_LINGER on " << fd_ << ": errno=" << errno;
    }
  }
  closeNow();
}

void AsyncIoUringSocket::shutdownWrite() {
  if (shutdownFlags_ & SHUT_WRITE) {
    return;
  }
  if (!writeSqeActive_ && writeSqeQueue_.empty()) {
    shutdownWriteNow();
  } else {
    shutdownFlags_ |= SHUT_WRITE_PENDING;
  }
}

void AsyncIoUringSocket::shutdownWriteNow() {
  if (shutdownFlags_ & SHUT_WRITE) {
    return;
  }
  if (::shutdown(fd_.toFd(), SHUT_WR) == 0) {
    shutdownFlags_ &= ~SHUT_WRITE_PENDING;
    shutdownFlags_ |= SHUT_WRITE;
  }
}

bool AsyncIoUringSocket::good() const {
  VLOG(2) << "AsyncIoUringSocket::good(this=" << this << ") state=" << toString(state_) << " evb_=" << evb_
          << " shutdownFlags_=" << shutdownFlags_ << " backend_=" << backend_;
  if (!evb_ || !backend_ || shutdownFlags_ != 0) {
    return false;
  }
  return state_ == State::Connecting || state_ == State::Established || state_ == State::FastOpen;
}

bool AsyncIoUringSocket::readOpen() const {
  if (!evb_ || !backend_ || (shutdownFlags_ & SHUT_READ)) {
    return false;
  }
  return state_ == State::Connecting || state_ == State::Established || state_ == State::FastOpen;
}

bool AsyncIoUringSocket::connecting() const {
  return connectSqe_ && connectSqe_->inFlight();
}

bool AsyncIoUringSocket::error() const {
  VLOG(2) << "AsyncIoUringSocket::error(this=" << this << ") state=" << toString(state_);
  return state_ == State::Error;
}

bool AsyncIoUringSocket::hangup() const {
  if (fd_ == NetworkSocket()) {
    return false;
  }
  pollfd p{fd_.toFd(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  return (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void AsyncIoUringSocket::setEorTracking(bool /* track */) {
  throw std::runtime_error("AsyncIoUringSocket::setEorTracking not supported");
}

size_t AsyncIoUringSocket::getRawBytesReceived() const {
  return readSqe_ ? readSqe_->bytesReceived_ : 0;
}

bool AsyncIoUringSocket::getTFOSucceeded() const {
  return detail::tfo_succeeded(fd_);
}

void AsyncIoUringSocket::enableTFO() {
  VLOG(5) << "AsyncIoUringSocket::enableTFO()";
  tfoEnabled_ = true;
}

int AsyncIoUringSocket::setSockOpt(int level, int optname, const void* optval, socklen_t optsize) {
  return ::setsockopt(fd_.toFd(), level, optname, optval, optsize);
}

int AsyncIoUringSocket::setNoDelay(bool noDelay) {
  if (fd_ == NetworkSocket()) {
    VLOG(4) << "AsyncSocket::setNoDelay() called on non-open socket " << this;
    return EINVAL;
  }
  int value = noDelay ? 1 : 0;
  if (setSockOpt(IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
    int err = errno;
    VLOG(2) << "failed to update TCP_NODELAY option on AsyncSocket " << this << " (fd=" << fd_
            << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

void AsyncIoUringSocket::getLocalAddress(SocketAddress* address) const {
  if (localAddr_.empty()) {
    localAddr_.setFromLocalAddress(fd_);
  }
  *address = localAddr_;
}

void AsyncIoUringSocket::getPeerAddress(SocketAddress* address) const {
  if (peerAddr_.empty()) {
    peerAddr_.setFromPeerAddress(fd_);
  }
  *address = peerAddr_;
}

void AsyncIoUringSocket::cacheAddresses() {
  try {
    SocketAddress scratch;
    getLocalAddress(&scratch);
    getPeerAddress(&scratch);
  } catch (const std::system_error& e) {
    VLOG(2) << "Error caching addresses: " << e.code().value() << ", " << e.code().message();
  }
}

AsyncIoUringSocket::~AsyncIoUringSocket() {
  VLOG(3) << "~AsyncIoUringSocket() " << this;
  closeNow();
  if (readSqe_ && readSqe_->inFlight()) {
    VLOG(3) << "cancel reading " << this;
    readSqe_->setReadCallback(nullptr, false);
    readSqe_->oldEventBaseRead_.reset();
    readSqe_->parent_ = nullptr;
    readSqe_->setEventBase(nullptr);
    if (backend_ && !readSqe_->cancelled()) {
      backend_->cancel(readSqe_.get());
    }
    // The back end finishes it: its last completion destroys it.
    (void)readSqe_.release();
  }
  if (closeSqe_ && closeSqe_->inFlight()) {
    LOG_EVERY_N(WARNING, 100) << " closeSqe_ still in flight";
    (void)closeSqe_.release();
  }
  if (connectSqe_ && connectSqe_->inFlight()) {
    VLOG(3) << "cancel connect " << this;
    connectSqe_->cancelTimeout();
    backend_->cancel(connectSqe_.release());
  }
  if (fastOpenSqe_ && fastOpenSqe_->inFlight()) {
    VLOG(3) << "cancel fastopen " << this;
    backend_->cancel(fastOpenSqe_.release());
  }
  VLOG(2) << "~AsyncIoUringSocket() " << this << " have active " << writeSqeActive_
          << " queue=" << writeSqeQueue_.size();
  if (writeSqeActive_) {
    if (writeSqeActive_->inFlight() && !writeSqeActive_->replayPending_ && backend_) {
      writeSqeActive_->parent_ = nullptr;
      backend_->cancel(writeSqeActive_);
    } else {
      delete writeSqeActive_;
    }
    writeSqeActive_ = nullptr;
  }
  for (auto* w : writeSqeQueue_) {
    CHECK(!w->inFlight());
    delete w;
  }
  writeSqeQueue_.clear();
}

// ---- read path ------------------------------------------------------------------

void AsyncIoUringSocket::setReadCB(ReadCallback* callback) {
  DestructorGuard dg(this);
  bool submitNow = state_ != State::Connecting && state_ != State::FastOpen && !isDetaching_;
  VLOG(4) << "setReadCB state=" << toString(state_) << " isDetaching_=" << isDetaching_;
  readSqe_->setReadCallback(callback, submitNow);
}

AsyncReader::ReadCallback* AsyncIoUringSocket::getReadCallback() const {
  return readSqe_ ? readSqe_->cb_ : nullptr;
}

std::unique_ptr<IOBuf> AsyncIoUringSocket::takePreReceivedData() {
  return std::move(readSqe_->preReceivedData_);
}

void AsyncIoUringSocket::setPreReceivedData(std::unique_ptr<IOBuf> data) {
  appendChain(std::move(data), readSqe_->preReceivedData_);
}

void AsyncIoUringSocket::submitRead(bool now) {
  VLOG(9) << "AsyncIoUringSocket::submitRead " << now << " sqe=" << readSqe_.get();
  if (!backend_ || readSqe_->inFlight() || readSqe_->waitingForOldEventBaseRead()) {
    return;
  }
  if (now) {
    backend_->submitNow(*readSqe_);
  } else {
    backend_->submitSoon(*readSqe_);
  }
}

void AsyncIoUringSocket::readEOF() {
  shutdownFlags_ |= SHUT_READ;
}

void AsyncIoUringSocket::readError() {
  VLOG(4) << " AsyncIoUringSocket::readError() this=" << this;
  state_ = State::Error;
  shutdownFlags_ |= SHUT_WRITE | SHUT_READ;
}

void AsyncIoUringSocket::previousReadDone() {
  VLOG(4) << "AsyncIoUringSocket::previousReadDone( " << this << ") cb=" << readSqe_->cb_
          << " in flight=" << readSqe_->inFlight();
  if (readSqe_->cb_ && !readSqe_->inFlight()) {
    setReadCB(readSqe_->cb_);
  }
}

void AsyncIoUringSocket::ReadSqe::invalidState(ReadCallback* cb) {
  VLOG(4) << "AsyncSocket(this=" << this << "): setReadCallback(" << cb << ") called in invalid state ";
  if (cb) {
    cb->readErr(AsyncSocketException(Ex::NOT_OPEN, "setReadCallback() called  io_uring with socket in invalid state"));
  }
}

void AsyncIoUringSocket::ReadSqe::setReadCallback(ReadCallback* cb, bool submitNow) {
  DestructorGuard dg(this);
  VLOG(5) << "AsyncIoUringSocket::setReadCB() this=" << this << " cb=" << cb << " cbWas=" << cb_
          << " count=" << setReadCbCount_ << " movable=" << (cb && cb->isBufferMovable() ? "YES" : "NO")
          << " inflight=" << inFlight() << " submitNow=" << submitNow;
  if (cb == cb_ && (!submitNow || inFlight())) {
    VLOG(9) << "cb the same, skipping";
    return;
  }
  ++setReadCbCount_;
  cb_ = cb;
  if (!cb) {
    return;
  }
  if (!submitNow) {
    VLOG(5) << "AsyncIoUringSocket::setReadCB() this=" << this << " ignoring callback for now ";
    return;
  }
  // Reads need the read side open; a write side shut down (or about to be)
  // does not stop them.
  if (!parent_ || !parent_->readOpen()) {
    cb_ = nullptr;
    invalidState(cb);
    return;
  }
  processOldEventBaseRead();
  if (!cb_) {
    return;
  }
  if (preReceivedData_) {
    auto data = std::move(preReceivedData_);
    sendReadBuf(std::move(data), preReceivedData_);
    if (!cb_) {
      return;
    }
  }
  if (queuedReceivedData_) {
    auto data = std::move(queuedReceivedData_);
    sendReadBuf(std::move(data), queuedReceivedData_);
    if (!cb_) {
      return;
    }
  }
  if (!inFlight() && parent_) {
    parent_->submitRead(false);
  }
}

void AsyncIoUringSocket::ReadSqe::processOldEventBaseRead() {
  if (!oldEventBaseRead_ || !oldEventBaseRead_->isReady()) {
    return;
  }
  auto f = std::move(oldEventBaseRead_);
  auto data = std::move(*f).get();
  VLOG(4) << "using old event base data: " << data.get() << " len=" << (data ? data->length() : 0);
  if (data && data->computeChainDataLength() > 0) {
    appendChain(std::move(data), queuedReceivedData_);
  }
}

void AsyncIoUringSocket::ReadSqe::processSubmit(io_uring_sqe* sqe) noexcept {
  VLOG(4) << "AsyncIoUringSocket::ReadSqe::processSubmit() this=" << this << " parent=" << parent_ << " cb=" << cb_;
  lastUsedBufferProvider_ = nullptr;
  emptyBufferOffered_ = false;
  CHECK(!waitingForOldEventBaseRead());
  processOldEventBaseRead();
  int fd = parent_ ? parent_->fd_.toFd() : -1;
  auto plainRecv = [&] {
    maxSize_ = tmpBuffer_->tailroom();
    io_uring_prep_recv(sqe, fd, tmpBuffer_->writableTail(), maxSize_, 0);
  };
  zcPool_.reset();
  auto* pool = parent_ ? parent_->backend_->zcBufferPool() : nullptr;
  if (!cb_) {
    VLOG(2) << "readProcessSubmit with no callback?";
    tmpBuffer_ = IOBuf::create(2000);
    plainRecv();
  } else if (pool && nonLoopbackPeer_) {
    zcPool_ = pool->impl();
    io_uring_prep_rw(detail::kIoringOpRecvZc, sqe, fd, nullptr, 0, 0);
    sqe->ioprio |= IORING_RECV_MULTISHOT;
  } else if (cb_->isBufferMovable()) {
    auto* provider = parent_->backend_->bufferProvider();
    if (provider->available()) {
      lastUsedBufferProvider_ = provider;
      maxSize_ = provider->sizePerBuffer();
      if (multishotRecv_) {
        io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
      } else {
        io_uring_prep_recv(sqe, fd, nullptr, maxSize_, 0);
      }
      sqe->flags |= IOSQE_BUFFER_SELECT;
      sqe->buf_group = provider->gid();
      if (bundleRecv_) {
        sqe->ioprio |= IORING_RECVSEND_BUNDLE;
      }
      VLOG(9) << "AsyncIoUringSocket::readProcessSubmit bufferprovider multishot";
    } else {
      tmpBuffer_ = parent_->options_.allocateNoBufferPoolBuffer();
      plainRecv();
    }
  } else {
    void* buf = nullptr;
    size_t size = 0;
    cb_->getReadBuffer(&buf, &size);
    if (size == 0) {
      // A zero-length receive would complete with 0, which reads as the end
      // of the stream: fail the read instead when this no-op completes.
      emptyBufferOffered_ = true;
      maxSize_ = 0;
      io_uring_prep_nop(sqe);
    } else {
      maxSize_ = std::min(size, kMaxCopyingRecv);
      tmpBuffer_ = IOBuf::create(maxSize_);
      io_uring_prep_recv(sqe, fd, tmpBuffer_->writableTail(), maxSize_, 0);
      VLOG(9) << "AsyncIoUringSocket::readProcessSubmit  tmp buffer using size " << maxSize_;
    }
  }
  VLOG(5) << "readProcessSubmit " << this << " reg=" << fd << " cb=" << cb_ << " size=" << maxSize_;
}

std::unique_ptr<IOBuf> AsyncIoUringSocket::ReadSqe::takeData(int res, uint32_t flags, const io_uring_cqe* cqe) {
  if (zcPool_) {
    return res > 0 && cqe ? zcPool_->getIoBuf(cqe, reinterpret_cast<const IoUringZcrxCqe*>(cqe + 1)) : nullptr;
  }
  if (flags & IORING_CQE_F_BUFFER) {
    if (lastUsedBufferProvider_) {
      return lastUsedBufferProvider_->getIoBuf(static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT),
                                               static_cast<size_t>(res), (flags & IORING_CQE_F_BUF_MORE) != 0);
    }
    return nullptr;
  }
  if (tmpBuffer_) {
    tmpBuffer_->append(std::min(static_cast<size_t>(res), tmpBuffer_->tailroom()));
    VLOG(2) << "UseProvidedBuffers slow path completed " << res;
    return std::move(tmpBuffer_);
  }
  return nullptr;
}

void AsyncIoUringSocket::ReadSqe::failEmptyBuffer() {
  auto* cb = cb_;
  cb_ = nullptr;
  ++setReadCbCount_;
  if (parent_) {
    parent_->readError();
  }
  if (cb) {
    cb->readErr(AsyncSocketException(Ex::INVALID_ARGUMENTS, "ReadCallback::getReadBuffer() returned empty buffer"));
  }
  if (parent_) {
    parent_->failAllWrites();
  }
}

void AsyncIoUringSocket::ReadSqe::callback(const io_uring_cqe* cqe) noexcept {
  DestructorGuard dg(this);
  int res = cqe->res;
  uint32_t flags = cqe->flags;
  VLOG(5) << "AsyncIoUringSocket::ReadSqe::readCallback() this=" << this << " parent=" << parent_ << " cb=" << cb_
          << " res=" << res << " max=" << maxSize_ << " inflight=" << inFlight()
          << " has_buffer=" << (flags & IORING_CQE_F_BUFFER) << " bytes_received=" << bytesReceived_;
  if (emptyBufferOffered_) {
    emptyBufferOffered_ = false;
    failEmptyBuffer();
    return;
  }
  // In zero-copy mode a 0-byte completion that still carries flags is not
  // the end of the stream.
  bool eof = res == 0 && (!zcPool_ || flags == 0);
  if (cb_) {
    if (eof) {
      // A buffer the kernel may have taken for nothing goes straight back.
      takeData(0, flags);
      if (parent_) {
        parent_->readEOF();
      }
      auto* cb = cb_;
      cb_ = nullptr;
      ++setReadCbCount_;
      cb->readEOF();
    } else if (res == -ENOBUFS) {
      if (lastUsedBufferProvider_) {
        lastUsedBufferProvider_->enobuf();
      }
      if (parent_ && !inFlight()) {
        parent_->submitRead(false);
      }
    } else if (res > 0 || (res == 0 && zcPool_)) {
      uint64_t count = setReadCbCount_;
      bytesReceived_ += static_cast<uint64_t>(res);
      sendReadBuf(takeData(res, flags, cqe), queuedReceivedData_);
      if (parent_ && count == setReadCbCount_ && !inFlight()) {
        parent_->submitRead(static_cast<size_t>(res) == maxSize_);
      }
    } else {
      auto* cb = cb_;
      if (res != -ECANCELED && parent_) {
        cb_ = nullptr;
        ++setReadCbCount_;
        parent_->readError();
      }
      AsyncSocketException ex = res == -EBADF
          ? AsyncSocketException(Ex::NOT_OPEN, "AsyncIoUringSocket: read error: EBADF")
          : AsyncSocketException(Ex::UNKNOWN, "AsyncIoUringSocket: read error: " + errnoStr(-res) + ": (" +
                                                  std::to_string(res) + ")");
      cb->readErr(ex);
      if (res != -ECANCELED && parent_) {
        parent_->failAllWrites();
      }
    }
  } else {
    if (res > 0) {
      appendChain(takeData(res, flags, cqe), queuedReceivedData_);
    } else if (res != -ECANCELED && res != -ENOBUFS && parent_) {
      parent_->readEOF();
    }
  }
}

void AsyncIoUringSocket::ReadSqe::callbackCancelled(const io_uring_cqe* cqe) noexcept {
  DestructorGuard dg(this);
  VLOG(4) << "AsyncIoUringSocket::ReadSqe::callbackCancelled() this=" << this << " parent=" << parent_
          << " cb=" << cb_ << " res=" << cqe->res << " inflight=" << inFlight() << " flags=" << cqe->flags;
  if (cb_) {
    callback(cqe);
  } else if (cqe->res > 0) {
    // Nobody wants these bytes any more; a provided buffer must still go back.
    takeData(cqe->res, cqe->flags, cqe);
  }
  if (!(cqe->flags & IORING_CQE_F_MORE)) {
    if (cb_ && cqe->res > 0) {
      auto* cb = cb_;
      cb_ = nullptr;
      cb->readEOF();
    }
    // Only an entry the socket let go of ends here; one the socket still
    // owns (cancelled by a close) stays until the socket goes.
    if (!parent_) {
      destroy();
    }
  }
}

void AsyncIoUringSocket::ReadSqe::sendReadBuf(std::unique_ptr<IOBuf> buf, std::unique_ptr<IOBuf>& leftovers) {
  while (cb_ && buf) {
    auto* cb = cb_;
    if (cb->isBufferMovable()) {
      cb->readBufferAvailable(std::move(buf));
      return;
    }
    while (cb_ == cb && buf) {
      if (buf->length() == 0) {
        buf = buf->pop();
        continue;
      }
      void* target = nullptr;
      size_t size = 0;
      cb->getReadBuffer(&target, &size);
      size_t len = std::min(size, buf->length());
      VLOG(1) << "... inner sz=" << size << "  len=" << buf->length();
      if (len == 0 || !target) {
        VLOG(1) << "Bad!";
        appendChain(std::move(buf), leftovers);
        failEmptyBuffer();
        return;
      }
      std::memcpy(target, buf->data(), len);
      buf->trimStart(len);
      if (buf->length() == 0) {
        buf = buf->pop();
      }
      cb->readDataAvailable(len);
    }
  }
  appendChain(std::move(buf), leftovers);
}

// ---- write path -----------------------------------------------------------------

void AsyncIoUringSocket::write(WriteCallback* callback, const void* buf, size_t bytes, WriteFlags flags) {
  writeChain(callback, IOBuf::wrapBuffer(buf, bytes), flags);
}

void AsyncIoUringSocket::writev(WriteCallback* callback, const iovec* vec, size_t count, WriteFlags flags) {
  if (count == 0) {
    if (callback) {
      callback->writeSuccess();
    }
    return;
  }
  std::unique_ptr<IOBuf> chain;
  for (size_t i = 0; i < count; ++i) {
    appendChain(IOBuf::wrapBuffer(vec[i].iov_base, vec[i].iov_len), chain);
  }
  writeChain(callback, std::move(chain), flags);
}

bool AsyncIoUringSocket::canZC(const std::unique_ptr<IOBuf>& buf) const {
  if (!options_.zeroCopyEnable) {
    return false;
  }
  return (*options_.zeroCopyEnable)(buf);
}

bool AsyncIoUringSocket::setZeroCopy(bool enable) {
  if (enable) {
    if (!options_.zeroCopyEnable) {
      options_.zeroCopyEnable = [](const std::unique_ptr<IOBuf>&) { return true; };
    }
  } else {
    options_.zeroCopyEnable.reset();
  }
  return true;
}

bool AsyncIoUringSocket::getZeroCopy() const {
  return options_.zeroCopyEnable.has_value();
}

void AsyncIoUringSocket::setZeroCopyEnableFunc(std::function<bool(const std::unique_ptr<IOBuf>&)> func) {
  options_.zeroCopyEnable = std::move(func);
}

void AsyncIoUringSocket::writeChain(WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags flags) {
  if ((state_ == State::Closed || state_ == State::Error) && !connecting()) {
    if (callback) {
      callback->writeErr(0, AsyncSocketException(Ex::INVALID_STATE, "trying to write with socket in invalid state"));
    }
    return;
  }
  bool zc = canZC(buf);
  auto w = std::make_unique<WriteSqe>(this, callback, std::move(buf), flags, zc);
  VLOG(5) << "AsyncIoUringSocket::writeChain(" << this << " ) state=" << toString(state_)
          << " size=" << w->totalLength_ << " cb=" << callback << " fd=" << fd_ << " usedFd_ = " << usedFd_;
  if (state_ == State::FastOpen && !fastOpenSqe_ && backend_) {
    fastOpenSqe_.reset(new FastOpenSqe(this, peerAddr_, std::move(w)));
    backend_->submitSoon(*fastOpenSqe_);
    return;
  }
  writeSqeQueue_.push_back(w.release());
  VLOG(5) << "enquque " << writeSqeQueue_.back() << " as have active. queue now " << writeSqeQueue_.size();
  processWriteQueue();
}

void AsyncIoUringSocket::processWriteQueue() {
  if (!writeSqeActive_ && writeSqeQueue_.empty() && (shutdownFlags_ & SHUT_WRITE_PENDING)) {
    shutdownWriteNow();
    return;
  }
  if (state_ != State::Established) {
    // While connecting (or while a fast-open send decides the connection)
    // writes wait: a send the kernel saw before the connect would fail.
    if (state_ == State::Connecting || state_ == State::FastOpen || connecting()) {
      return;
    }
    failAllWrites();
    return;
  }
  if (writeSqeActive_ || writeSqeQueue_.empty() || !backend_) {
    return;
  }
  writeSqeActive_ = writeSqeQueue_.front();
  writeSqeQueue_.pop_front();
  backend_->submitSoon(*writeSqeActive_);
  if (writeTimeoutTime_.count() > 0) {
    startSendTimeout();
  }
}

void AsyncIoUringSocket::writeDone() {
  VLOG(5) << "AsyncIoUringSocket::writeDone queue=" << writeSqeQueue_.size() << " active=" << writeSqeActive_;
  if (writeTimeoutTime_.count() > 0) {
    writeTimeout_.cancelTimeout();
  }
  processWriteQueue();
}

AsyncWriter::WriteCallback* AsyncIoUringSocket::dropActiveWrite() {
  auto* w = writeSqeActive_;
  writeSqeActive_ = nullptr;
  auto* cb = w->callback_;
  if (w->inFlight() && !w->replayPending_ && backend_) {
    // The back end finishes it; its cancelled completions free it.
    w->parent_ = nullptr;
    backend_->cancel(w);
  } else {
    delete w;
  }
  return cb;
}

void AsyncIoUringSocket::failWrite(const AsyncSocketException& ex) {
  if (!writeSqeActive_) {
    return;
  }
  DestructorGuard dg(this);
  dropActiveWrite()->writeErr(0, ex);
  writeDone();
}

void AsyncIoUringSocket::failAllWrites() {
  while (!writeSqeQueue_.empty()) {
    auto* w = writeSqeQueue_.front();
    CHECK(!w->inFlight());
    writeSqeQueue_.pop_front();
    auto* cb = w->callback_;
    delete w;
    cb->writeErr(0, AsyncSocketException(Ex::INVALID_STATE, "socket in err state"));
  }
}

void AsyncIoUringSocket::startSendTimeout() {
  if (!writeTimeout_.scheduleTimeout(writeTimeoutTime_, RequestContext::saveContext())) {
    failWrite(AsyncSocketException(Ex::INTERNAL_ERROR, "failed to reschedule send timeout in startSendTimeout"));
  }
}

void AsyncIoUringSocket::WriteTimeout::timeoutExpired() noexcept {
  socket_->sendTimeoutExpired();
}

void AsyncIoUringSocket::sendTimeoutExpired() {
  VLOG(5) << "AsyncIoUringSocket::sendTimeoutExpired(this=" << this << ") connect=" << (connectSqe_ != nullptr);
  if (!connectSqe_) {
    failWrite(AsyncSocketException(Ex::TIMED_OUT, "write timed out"));
  }
}

void AsyncIoUringSocket::setSendTimeout(uint32_t milliseconds) {
  VLOG(5) << "AsyncIoUringSocket::setSendTimeout(this=" << this << ") ms=" << milliseconds;
  writeTimeoutTime_ = std::chrono::milliseconds(milliseconds);
  if (writeSqeActive_) {
    if (milliseconds > 0) {
      startSendTimeout();
    } else {
      writeTimeout_.cancelTimeout();
    }
  }
}

void AsyncIoUringSocket::WriteSqe::processSubmit(io_uring_sqe* sqe) noexcept {
  int fd = parent_ ? parent_->usedFd_ : -1;
  uint32_t fdFlags = parent_ ? parent_->usedFdFlags_ : 0;
  VLOG(5) << "write sqe submit " << this << " iovs=" << msg_.msg_iovlen << " length=" << totalLength_
          << " ptr=" << msg_.msg_iov << " zc=" << zc_ << " fd = " << fd << " flags=" << fdFlags;
  if (zc_) {
    io_uring_prep_sendmsg_zc(sqe, fd, &msg_, static_cast<unsigned>(sendMsgFlags() | MSG_WAITALL));
  } else {
    io_uring_prep_sendmsg(sqe, fd, &msg_, static_cast<unsigned>(sendMsgFlags()));
  }
  sqe->flags |= static_cast<uint8_t>(fdFlags);
}

void AsyncIoUringSocket::WriteSqe::callback(const io_uring_cqe* cqe) noexcept {
  int res = cqe->res;
  uint32_t flags = cqe->flags;
  VLOG(5) << "write sqe callback " << this << " res=" << res << " flags=" << flags << " iovStart=" << iovStart_
          << " iovRemaining=" << (iov_.size() - iovStart_) << " length=" << totalLength_ << " refs_=" << refs_
          << " more=" << !!(flags & IORING_CQE_F_MORE) << " notif=" << !!(flags & IORING_CQE_F_NOTIF)
          << " parent_=" << parent_;
  if (!parent_) {
    if (detachedSignal_ && detachedSignal_(res, flags)) {
      VLOG(5) << "...detachedSignal done";
      delete this;
    } else if (!detachedSignal_ && !(flags & IORING_CQE_F_MORE) && --refs_ <= 0) {
      delete this;
    }
    return;
  }
  if (flags & IORING_CQE_F_MORE) {
    ++refs_;
  }
  if (flags & IORING_CQE_F_NOTIF) {
    if (--refs_ == 0) {
      delete this;
    }
    return;
  }
  auto* parent = parent_;
  DestructorGuard dg(parent);
  if (res > 0 && static_cast<size_t>(res) < totalLength_) {
    parent->bytesWritten_ += static_cast<uint64_t>(res);
    totalLength_ -= static_cast<size_t>(res);
    consume(static_cast<size_t>(res));
    setInFlight(false);
    parent->backend_->submitSoon(*this);
    return;
  }
  // The socket lets go of the write before telling its owner, so a close
  // from inside the callback cannot report it a second time.
  parent->writeSqeActive_ = nullptr;
  if (res >= 0) {
    parent->bytesWritten_ += static_cast<uint64_t>(res);
    totalLength_ = 0;
    callback_->writeSuccess();
  } else {
    VLOG(2) << "write error! " << res;
    callback_->writeErr(0, AsyncSocketException(Ex::UNKNOWN, "write error"));
  }
  if (--refs_ == 0) {
    delete this;
  }
  parent->writeDone();
}

void AsyncIoUringSocket::WriteSqe::callbackCancelled(const io_uring_cqe* cqe) noexcept {
  VLOG(5) << "write sqe callback cancelled " << this << " flags=" << cqe->flags << " refs_=" << refs_
          << " more=" << !!(cqe->flags & IORING_CQE_F_MORE) << " notif=" << !!(cqe->flags & IORING_CQE_F_NOTIF);
  if (!(cqe->flags & IORING_CQE_F_MORE)) {
    if (refs_-- <= 1) {
      delete this;
    }
  }
}

// ---- connect and fast open ---------------------------------------------------

void AsyncIoUringSocket::connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
                                 const SocketOptionMap& options, const BindAddress& bindAddr,
                                 const std::string& ifName) {
  connect(callback, address, std::chrono::milliseconds(timeout), options, bindAddr, ifName);
}

void AsyncIoUringSocket::connectFailed(ConnectCallback* callback, const AsyncSocketException& ex) {
  if (callback) {
    callback->connectErr(ex);
  }
}

void AsyncIoUringSocket::connect(ConnectCallback* callback, const SocketAddress& address,
                                 std::chrono::milliseconds timeout, const SocketOptionMap& options,
                                 const BindAddress& bindAddr, const std::string& ifName) {
  VLOG(4) << "AsyncIoUringSocket::connect() this=" << this << " to=" << address.describe()
          << " fastopen=" << tfoEnabled_;
  DestructorGuard dg(this);
  connectTimeout_ = timeout;
  connectStartTime_ = connectEndTime_ = std::chrono::steady_clock::now();
  if (!connectSqe_) {
    connectSqe_.reset(new ConnectSqe(this));
  }
  auto closeBound = [&] {
    if (auto* fd = std::get_if<NetworkSocket>(&bindAddr)) {
      ::close(fd->toFd());
    }
  };
  if (connectSqe_->inFlight()) {
    closeBound();
    connectFailed(callback, AsyncSocketException(Ex::NOT_OPEN, "connection in flight", -1));
    return;
  }
  if (fd_ != NetworkSocket()) {
    closeBound();
    connectFailed(callback, AsyncSocketException(Ex::NOT_OPEN, "connection is connected", -1));
    return;
  }
  connectCallback_ = callback;
  peerAddr_ = address;
  if (auto* bound = std::get_if<NetworkSocket>(&bindAddr)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(bound->toFd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ::close(bound->toFd());
      connectCallback_ = nullptr;
      connectFailed(callback, AsyncSocketException(Ex::INVALID_STATE, "boundFd is already connected"));
      return;
    }
    setFd(*bound);
  } else {
    int family = address.getFamily();
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
      throw AsyncSocketException(Ex::INTERNAL_ERROR, "failed to create socket", errno);
    }
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fd);
      throw AsyncSocketException(Ex::INTERNAL_ERROR, "set cloexec", err);
    }
    if (family == AF_INET || family == AF_INET6) {
      int one = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        VLOG(1) << "setNoDelay failed " << errnoStr(errno);
      }
    }
    setFd(NetworkSocket(fd));
  }
  auto fail = [&](const AsyncSocketException& ex) {
    connectCallback_ = nullptr;
    connectFailed(callback, ex);
  };
  if (int r = applySocketOptions(fd_, options, SocketOptionKey::ApplyPos::PRE_BIND); r != 0) {
    fail(AsyncSocketException(Ex::INTERNAL_ERROR, "failed to set socket option", r));
    return;
  }
  if (!ifName.empty()) {
    if (setSockOpt(SOL_SOCKET, SO_BINDTODEVICE, ifName.data(), static_cast<socklen_t>(ifName.size())) != 0) {
      fail(AsyncSocketException(Ex::NOT_OPEN, "failed to bind to device: " + ifName, errno));
      return;
    }
  }
  if (auto* bindTo = std::get_if<SocketAddress>(&bindAddr); bindTo && *bindTo != anyAddress()) {
    int one = 1;
    if (bindTo->getPort() != 0) {
      if (setSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        fail(AsyncSocketException(Ex::NOT_OPEN,
                                  "failed to setsockopt SO_REUSEADDR prior to bind on " + bindTo->describe(), errno));
        return;
      }
    } else if (bindAddressNoPort_ && (bindTo->getFamily() == AF_INET || bindTo->getFamily() == AF_INET6)) {
      if (setSockOpt(IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
        fail(AsyncSocketException(
            Ex::NOT_OPEN, "failed to setsockopt IP_BIND_ADDRESS_NO_PORT prior to bind on " + bindTo->describe(),
            errno));
        return;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = bindTo->getAddress(&ss);
    if (::bind(fd_.toFd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      fail(AsyncSocketException(Ex::NOT_OPEN, "failed to bind to async io_uring socket: " + bindTo->describe(),
                                errno));
      return;
    }
  }
  if (int r = applySocketOptions(fd_, options, SocketOptionKey::ApplyPos::POST_BIND); r != 0) {
    fail(AsyncSocketException(Ex::INTERNAL_ERROR, "failed to set socket option", r));
    return;
  }
  if (connectCallback_) {
    connectCallback_->preConnect(fd_);
  }
  if (connectTimeout_.count() > 0) {
    if (!connectSqe_->scheduleTimeout(connectTimeout_ + std::chrono::milliseconds(3000),
                                      RequestContext::saveContext())) {
      fail(AsyncSocketException(Ex::INTERNAL_ERROR, "failed to schedule connect timeout"));
      connectSqe_.reset();
      return;
    }
  }
  if (tfoEnabled_) {
    state_ = State::FastOpen;
    VLOG(5) << "Not submitting connect as in fast open";
    auto* cb = connectCallback_;
    connectCallback_ = nullptr;
    if (cb) {
      cb->connectSuccess();
    }
  } else {
    state_ = State::Connecting;
    backend_->submitImmediateIoSqe(*connectSqe_);
  }
}

void AsyncIoUringSocket::processConnectResult(int res) {
  VLOG(5) << "AsyncIoUringSocket::processConnectResult(" << this << ") res=" << res;
  DestructorGuard dg(this);
  connectSqe_.reset();
  connectEndTime_ = std::chrono::steady_clock::now();
  auto* cb = connectCallback_;
  connectCallback_ = nullptr;
  if (res != 0) {
    state_ = State::Error;
    if (cb) {
      cb->connectErr(AsyncSocketException(Ex::NOT_OPEN, "connect failed", -res));
    }
    failAllWrites();
  } else {
    setStateEstablished();
    if (cb) {
      cb->connectSuccess();
    }
  }
}

void AsyncIoUringSocket::processConnectTimeout() {
  VLOG(5) << "AsyncIoUringSocket::processConnectTimeout(this=" << this
          << ") connectInFlight=" << (connectSqe_ && connectSqe_->inFlight()) << " state=" << toString(state_);
  DestructorGuard dg(this);
  if (connectSqe_) {
    if (connectSqe_->inFlight()) {
      backend_->cancel(connectSqe_.release());
    } else {
      connectSqe_.reset();
    }
  }
  connectEndTime_ = std::chrono::steady_clock::now();
  auto* cb = connectCallback_;
  connectCallback_ = nullptr;
  if (cb) {
    cb->connectErr(AsyncSocketException(Ex::TIMED_OUT, "timeout"));
  }
}

void AsyncIoUringSocket::cancelConnect() {
  connectCallback_ = nullptr;
  if (state_ == State::Connecting || state_ == State::FastOpen) {
    closeNow();
  }
}

void AsyncIoUringSocket::processFastOpenResult(const io_uring_cqe* cqe) noexcept {
  VLOG(4) << "processFastOpenResult() this=" << this << " res=" << cqe->res << " flags=" << cqe->flags;
  DestructorGuard dg(this);
  std::unique_ptr<FastOpenSqe, SqeDeleter> fo = std::move(fastOpenSqe_);
  auto initial = std::move(fo->initialWrite_);
  if (cqe->res < 0) {
    VLOG(4) << "TFO falling back, did not connect, res = " << cqe->res;
    // The first write goes ahead of the ones queued behind it meanwhile.
    writeSqeQueue_.push_front(initial.release());
    if (connectSqe_) {
      backend_->submitImmediateIoSqe(*connectSqe_);
    }
    return;
  }
  // The first write is the active one before the connection is declared up,
  // so writes queued behind it cannot overtake its remainder.
  writeSqeActive_ = initial.release();
  processConnectResult(0);
  if (writeSqeActive_) {
    writeSqeActive_->callback(cqe);
  }
}

} // namespace zelko

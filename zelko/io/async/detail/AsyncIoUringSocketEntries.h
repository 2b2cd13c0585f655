// The submission entries of AsyncIoUringSocket and the helpers they share
// (machinery of the socket's implementation files).
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <zelko/Function.h>
#include <zelko/futures/Future.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncIoUringSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/IoUringEventBaseLocal.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>
#include <zelko/io/async/detail/IoUringCompat.h>

namespace zelko {

namespace detail {

constexpr size_t kMaxIovPerSend = 1024;

// The write callback of writes given without one.
inline AsyncWriter::WriteCallback* nullWriteCallback() {
  struct NullWriteCallback : AsyncWriter::WriteCallback {
    void writeSuccess() noexcept override {}
    void writeErr(size_t, const AsyncSocketException&) noexcept override {}
  };
  static auto* instance = new NullWriteCallback();
  return instance;
}

// The io_uring back end sockets on `evb` use: an attached local one first,
// then the loop's own.
inline IoUringBackend* findIoUringBackend(EventBase* evb) {
  if (!evb) {
    return nullptr;
  }
  if (auto* local = IoUringEventBaseLocal::try_get(evb)) {
    return local;
  }
  return dynamic_cast<IoUringBackend*>(evb->getBackend());
}

} // namespace detail

// The receive operation and every bit of read-side state.
class AsyncIoUringSocket::ReadSqe : public IoSqeBase, public DelayedDestruction {
 public:
  explicit ReadSqe(AsyncIoUringSocket* parent) : IoSqeBase(Kind::READ), parent_(parent) {
    setEventBase(parent->evb_);
    multishotRecv_ = parent->options_.multishotRecv;
    bundleRecv_ = parent->options_.bundleRecv && parent->backend_ && parent->backend_->useReceiveBundles();
  }

  void processSubmit(io_uring_sqe* sqe) noexcept override;
  void callback(const io_uring_cqe* cqe) noexcept override;
  void callbackCancelled(const io_uring_cqe* cqe) noexcept override;
  // Lets go of the socket; gone now, or when the last guard goes.
  void destroy() override {
    parent_ = nullptr;
    DelayedDestruction::destroy();
  }

  void setReadCallback(ReadCallback* cb, bool submitNow);
  void sendReadBuf(std::unique_ptr<IOBuf> buf, std::unique_ptr<IOBuf>& leftovers);
  bool waitingForOldEventBaseRead() const { return oldEventBaseRead_ && !oldEventBaseRead_->isReady(); }
  void processOldEventBaseRead();
  void invalidState(ReadCallback* cb);
  void failEmptyBuffer();
  std::unique_ptr<IOBuf> takeData(int res, uint32_t flags, const io_uring_cqe* cqe = nullptr);

  IoUringBufferProvider* lastUsedBufferProvider_{nullptr};
  ReadCallback* cb_{nullptr};
  AsyncIoUringSocket* parent_;
  size_t maxSize_{0};
  uint64_t setReadCbCount_{0};
  uint64_t bytesReceived_{0};
  std::unique_ptr<IOBuf> queuedReceivedData_;
  std::unique_ptr<IOBuf> preReceivedData_;
  std::unique_ptr<IOBuf> tmpBuffer_;
  bool multishotRecv_{true};
  bool nonLoopbackPeer_{false};
  bool bundleRecv_{false};
  // The read callback offered no room: the submission was a no-op and its
  // completion fails the read.
  bool emptyBufferOffered_{false};
  std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> oldEventBaseRead_;
  std::shared_ptr<int> aliveToken_;
  // The zero-copy pool of the ring the current submission went to: held by
  // the submission itself, so completions that arrive after the socket (or
  // its back end) let go still have somewhere to take their bytes from.
  std::shared_ptr<IoUringZeroCopyBufferPoolImpl> zcPool_;

 private:
  ~ReadSqe() override = default;
};

class AsyncIoUringSocket::WriteSqe : public IoSqeBase {
 public:
  WriteSqe(AsyncIoUringSocket* parent, WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags flags,
           bool zc)
      : IoSqeBase(Kind::WRITE), parent_(parent), callback_(callback ? callback : detail::nullWriteCallback()),
        buf_(std::move(buf)), flags_(flags), zc_(zc) {
    setEventBase(parent->evb_);
    if (buf_) {
      const IOBuf* p = buf_.get();
      do {
        if (p->length() > 0) {
          iov_.push_back(iovec{const_cast<uint8_t*>(p->data()), p->length()});
          totalLength_ += p->length();
        }
        p = p->next();
      } while (p != buf_.get());
    }
    resetMsg();
  }
  // A copy of `other` that continues it on another event base.
  WriteSqe(const WriteSqe& other, std::shared_ptr<IOBuf> buf)
      : IoSqeBase(Kind::WRITE), parent_(other.parent_), callback_(other.callback_), flags_(other.flags_), iov_(other.iov_), iovStart_(other.iovStart_), totalLength_(other.totalLength_),
        zc_(other.zc_), refs_(other.refs_) {
    sharedBuf_ = std::move(buf);
    resetMsg();
    setEventBase(nullptr);
  }

  void resetMsg() {
    msg_ = {};
    msg_.msg_iov = iov_.data() + iovStart_;
    msg_.msg_iovlen = std::min(iov_.size() - iovStart_, detail::kMaxIovPerSend);
  }
  int sendMsgFlags() const {
    int f = MSG_NOSIGNAL;
    if (isSet(flags_, WriteFlags::MORE_FOLLOWS)) {
      f |= MSG_MORE;
    }
    if (isSet(flags_, WriteFlags::END_OF_RECORD)) {
      f |= MSG_EOR;
    }
    return f;
  }
  void processSubmit(io_uring_sqe* sqe) noexcept override;
  void callback(const io_uring_cqe* cqe) noexcept override;
  void callbackCancelled(const io_uring_cqe* cqe) noexcept override;
  // Skips `n` sent bytes.
  void consume(size_t n) {
    detail::consumeIovecs(iov_, iovStart_, n, [] {});
    resetMsg();
  }
  void markNotInFlight() {
    replayPending_ = false;
    setInFlight(false);
  }
  // A copy made at a detach: kept from being submitted until the completions
  // of the original were replayed on it.
  void setInFlightForReplay() {
    replayPending_ = true;
    setInFlight(true);
  }

  AsyncIoUringSocket* parent_;
  WriteCallback* callback_;
  std::unique_ptr<IOBuf> buf_;
  WriteFlags flags_;
  std::vector<iovec> iov_;
  size_t iovStart_{0};
  size_t totalLength_{0};
  msghdr msg_{};
  bool zc_;
  int32_t refs_{1};
  Function<bool(int, uint32_t)> detachedSignal_;
  // Shared by an entry and its copy after a detach: the kernel may still be
  // reading the chain for the original while the copy owns the write.
  std::shared_ptr<IOBuf> sharedBuf_;
  bool replayPending_{false};
};

class AsyncIoUringSocket::ConnectSqe : public IoSqeBase, public AsyncTimeout {
 public:
  explicit ConnectSqe(AsyncIoUringSocket* parent) : IoSqeBase(Kind::CONNECT), AsyncTimeout(parent->evb_), parent_(parent) {
    setEventBase(parent->evb_);
  }
  void processSubmit(io_uring_sqe* sqe) noexcept override {
    socklen_t len = parent_->peerAddr_.getAddress(&addr_);
    io_uring_prep_connect(sqe, parent_->usedFd_, reinterpret_cast<sockaddr*>(&addr_), len);
    sqe->flags |= static_cast<uint8_t>(parent_->usedFdFlags_);
  }
  void callback(const io_uring_cqe* cqe) noexcept override { parent_->processConnectResult(cqe->res); }
  void callbackCancelled(const io_uring_cqe* /* cqe */) noexcept override { delete this; }
  void timeoutExpired() noexcept override {
    if (!cancelled()) {
      parent_->processConnectTimeout();
    }
  }

  AsyncIoUringSocket* parent_;
  sockaddr_storage addr_{};
};

class AsyncIoUringSocket::FastOpenSqe : public IoSqeBase {
 public:
  FastOpenSqe(AsyncIoUringSocket* parent, const SocketAddress& peer, std::unique_ptr<WriteSqe> initial)
      : IoSqeBase(Kind::FAST_OPEN), parent_(parent), initialWrite_(std::move(initial)) {
    setEventBase(parent->evb_);
    addrLen_ = peer.getAddress(&addr_);
  }
  void processSubmit(io_uring_sqe* sqe) noexcept override {
    VLOG(5) << "fastopen sqe submit " << this << " iovs=" << initialWrite_->msg_.msg_iovlen
            << " length=" << initialWrite_->totalLength_ << " ptr=" << initialWrite_->msg_.msg_iov;
    initialWrite_->processSubmit(sqe);
    initialWrite_->msg_.msg_name = &addr_;
    initialWrite_->msg_.msg_namelen = addrLen_;
    sqe->msg_flags |= MSG_FASTOPEN;
  }
  void callback(const io_uring_cqe* cqe) noexcept override {
    initialWrite_->msg_.msg_name = nullptr;
    initialWrite_->msg_.msg_namelen = 0;
    parent_->processFastOpenResult(cqe);
  }
  void callbackCancelled(const io_uring_cqe* /* cqe */) noexcept override { delete this; }

  AsyncIoUringSocket* parent_;
  std::unique_ptr<WriteSqe> initialWrite_;
  socklen_t addrLen_{0};
  sockaddr_storage addr_{};
};

class AsyncIoUringSocket::CloseSqe : public IoSqeBase {
 public:
  explicit CloseSqe(AsyncIoUringSocket* parent) : IoSqeBase(Kind::CLOSE), parent_(parent) {
    setEventBase(parent->evb_);
  }
  void processSubmit(io_uring_sqe* sqe) noexcept override { parent_->closeProcessSubmit(sqe); }
  void callback(const io_uring_cqe* /* cqe */) noexcept override { delete this; }
  void callbackCancelled(const io_uring_cqe* /* cqe */) noexcept override { delete this; }

  AsyncIoUringSocket* parent_;
};

} // namespace zelko

// Moving an io_uring socket between event bases, and handing its descriptor
// out.
#include <zelko/io/async/AsyncIoUringSocket.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/detail/AsyncIoUringSocketEntries.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>

namespace zelko {

namespace {

using Ex = AsyncSocketException;
using detail::appendChain;

// Asks the kernel to cancel one entry.
class CancelSqe : public IoSqeBase {
 public:
  explicit CancelSqe(IoSqeBase* target) : IoSqeBase(Kind::CANCEL), target_(target) {}
  void processSubmit(io_uring_sqe* sqe) noexcept override {
    io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(target_), 0);
  }
  void callback(const io_uring_cqe* /* cqe */) noexcept override { delete this; }
  void callbackCancelled(const io_uring_cqe* /* cqe */) noexcept override { delete this; }

 private:
  IoSqeBase* target_;
};

// Collects what a receive given up at a detach still brings.
class DetachReadCallback : public AsyncReader::ReadCallback {
 public:
  DetachReadCallback() : buf_(IOBuf::create(2048)) {}
  SemiFuture<std::unique_ptr<IOBuf>> getFuture() { return promise_.getSemiFuture(); }
  void getReadBuffer(void** bufReturn, size_t* lenReturn) override {
    *bufReturn = buf_->writableTail();
    *lenReturn = buf_->tailroom();
  }
  void readDataAvailable(size_t len) noexcept override {
    buf_->append(len);
    if (buf_->tailroom() < 2048) {
      buf_->reserve(0, 2048);
    }
  }
  void readEOF() noexcept override { done(); }
  void readErr(const AsyncSocketException&) noexcept override { done(); }

 private:
  void done() {
    VLOG(4) << "AsyncIoUringSocket::detachReadcallback() this=" << this << " done";
    promise_.setValue(std::move(buf_));
    delete this;
  }
  Promise<std::unique_ptr<IOBuf>> promise_;
  std::unique_ptr<IOBuf> buf_;
};

// Gathers the bytes still arriving for a descriptor being handed out.
class DetachFdState : public AsyncReader::ReadCallback {
 public:
  DetachFdState(AsyncIoUringSocket* socket, AsyncDetachFdCallback* callback, NetworkSocket fd)
      : socket_(socket), callback_(callback), fd_(fd) {}
  void getReadBuffer(void** bufReturn, size_t* lenReturn) override {
    if (!spare_) {
      spare_ = IOBuf::create(2000);
    }
    *bufReturn = spare_->writableTail();
    *lenReturn = spare_->tailroom();
  }
  void readDataAvailable(size_t len) noexcept override {
    spare_->append(len);
    readBufferAvailable(std::move(spare_));
  }
  bool isBufferMovable() noexcept override { return true; }
  void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
    appendChain(std::move(buf), collected_);
    if (!readInFlight()) {
      finish();
    }
  }
  void readEOF() noexcept override { finish(); }
  void readErr(const AsyncSocketException&) noexcept override { finish(); }
  std::function<bool()> readInFlight;

 private:
  void finish() {
    socket_->setReadCB(nullptr);
    callback_->fdDetached(fd_, std::move(collected_));
    delete this;
  }
  AsyncIoUringSocket* socket_;
  AsyncDetachFdCallback* callback_;
  NetworkSocket fd_;
  std::unique_ptr<IOBuf> collected_;
  std::unique_ptr<IOBuf> spare_;
};

} // namespace

// ---- moving between event bases ---------------------------------------------

bool AsyncIoUringSocket::isDetachable() const {
  VLOG(3) << "AsyncIoUringSocket::isAsyncDetachable(" << this << ") state=" << toString(state_);
  if (fastOpenSqe_ && fastOpenSqe_->inFlight()) {
    VLOG(3) << "not detachable: fastopen";
    return false;
  }
  if (connectSqe_ && connectSqe_->inFlight()) {
    VLOG(3) << "not detachable: connect";
    return false;
  }
  if (closeSqe_ && closeSqe_->inFlight()) {
    VLOG(3) << "not detachable: closing";
    return false;
  }
  if (state_ == State::Connecting) {
    return false;
  }
  if (state_ == State::FastOpen) {
    VLOG(3) << "not detachable: fastopen";
    return false;
  }
  if (writeTimeout_.isScheduled()) {
    VLOG(3) << "not detachable: write timeout";
    return false;
  }
  return true;
}

void AsyncIoUringSocket::detachEventBase() {
  VLOG(4) << "AsyncIoUringSocket::detachEventBase() this=" << this << " readSqeInFlight_=" << readSqe_->inFlight()
          << " detachable=" << isDetachable();
  if (!isDetachable()) {
    throw std::runtime_error("not detachable");
  }
  if (isDetaching_) {
    return;
  }
  isDetaching_ = true;

  if (writeSqeActive_) {
    auto* old = writeSqeActive_;
    auto [promise, future] = makePromiseContract<std::vector<std::pair<int, uint32_t>>>();
    // The copy carries the chain; the old entry only needs the iovecs, which
    // point into that chain's memory, and the chain stays alive with the copy
    // until every completion of the old one was replayed.
    std::shared_ptr<IOBuf> chain = old->sharedBuf_ ? old->sharedBuf_ : std::shared_ptr<IOBuf>(std::move(old->buf_));
    old->sharedBuf_ = chain;
    auto* copy = new WriteSqe(*old, chain);
    old->parent_ = nullptr;
    old->setEventBase(nullptr);
    if (old->inFlight()) {
      auto state = std::make_shared<std::pair<Promise<std::vector<std::pair<int, uint32_t>>>,
                                              std::vector<std::pair<int, uint32_t>>>>(std::move(promise),
                                                                                       std::vector<std::pair<int, uint32_t>>());
      int32_t refs = old->refs_;
      old->detachedSignal_ = [state, refs](int res, uint32_t flags) mutable -> bool {
        state->second.emplace_back(res, flags);
        VLOG(5) << "DetachedSignal, now refs=" << refs;
        if ((flags & IORING_CQE_F_NOTIF) || !(flags & IORING_CQE_F_MORE)) {
          --refs;
        }
        if (refs <= 0) {
          state->first.setValue(std::move(state->second));
          return true;
        }
        return false;
      };
      // The copy stays marked in flight until the recorded completions were
      // replayed, so it is never submitted a second time meanwhile.
      copy->setInFlightForReplay();
    } else {
      promise.setValue(std::vector<std::pair<int, uint32_t>>());
      delete old;
    }
    writeSqeActive_ = copy;
    detachedWriteResults_ = std::make_unique<SemiFuture<std::vector<std::pair<int, uint32_t>>>>(std::move(future));
  }
  writeTimeout_.detachEventBase();

  ReadCallback* cb = readSqe_->cb_;
  std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> previous;
  std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> current;
  std::unique_ptr<IOBuf> pre = std::move(readSqe_->preReceivedData_);
  std::unique_ptr<IOBuf> queued = std::move(readSqe_->queuedReceivedData_);
  if (readSqe_->inFlight()) {
    auto* drc = new DetachReadCallback();
    current = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(drc->getFuture());
    readSqe_->setReadCallback(drc, false);
    readSqe_->aliveToken_.reset();
    readSqe_->parent_ = nullptr;
    readSqe_->setEventBase(nullptr);
    previous = std::move(readSqe_->oldEventBaseRead_);
    if (!readSqe_->cancelled()) {
      backend_->cancel(readSqe_.get());
    }
    (void)readSqe_.release();
  } else {
    previous = std::move(readSqe_->oldEventBaseRead_);
  }
  auto* backend = backend_;
  evb_ = nullptr;
  readSqe_.reset(new ReadSqe(this));
  readSqe_->preReceivedData_ = std::move(pre);
  readSqe_->queuedReceivedData_ = std::move(queued);
  readSqe_->setReadCallback(cb, false);
  if (fd_ != NetworkSocket()) {
    try {
      SocketAddress peer;
      getPeerAddress(&peer);
      readSqe_->nonLoopbackPeer_ = !peer.isLoopbackAddress();
    } catch (const std::exception& e) {
      VLOG(2) << "Error getting peer address in detachEventBase: " << e.what();
    }
  }
  releaseRegistration(fd_.toFd());
  if (current && previous) {
    VLOG(4) << "Setting promise from previous and this one";
    auto both = collectAll(std::move(*previous), std::move(*current))
                    .deferValue([](std::tuple<Try<std::unique_ptr<IOBuf>>, Try<std::unique_ptr<IOBuf>>>&& t) {
                      auto first = std::move(std::get<0>(t)).value();
                      appendChain(std::move(std::get<1>(t)).value(), first);
                      return first;
                    });
    readSqe_->oldEventBaseRead_ = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(std::move(both));
  } else if (current) {
    VLOG(4) << "Setting promise from this one";
    readSqe_->oldEventBaseRead_ = std::move(current);
  } else if (previous) {
    VLOG(4) << "Setting promise from previous";
    readSqe_->oldEventBaseRead_ = std::move(previous);
  } else {
    VLOG(4) << "Not setting promise";
  }
  (void)backend;
  backend_ = nullptr;
}

void AsyncIoUringSocket::attachEventBase(EventBase* evb) {
  VLOG(4) << "AsyncIoUringSocket::attachEventBase(this=" << this << ") state=" << toString(state_)
          << " isDetaching_=" << isDetaching_ << " evb=" << evb;
  if (!isDetaching_) {
    throw std::runtime_error("bad state for attachEventBase");
  }
  auto* backend = detail::findIoUringBackend(evb);
  if (!backend) {
    throw std::runtime_error("need to take a IoUringBackend event base");
  }
  backend_ = backend;
  evb_ = evb;
  isDetaching_ = false;
  if (fd_ != NetworkSocket()) {
    registerFd();
  }
  readSqe_->setEventBase(evb);
  if (readSqe_->oldEventBaseRead_) {
    readSqe_->aliveToken_ = std::make_shared<int>(0);
    std::weak_ptr<int> weak = readSqe_->aliveToken_;
    auto f = std::move(*readSqe_->oldEventBaseRead_).via(evb).thenValue([this, weak, evb](std::unique_ptr<IOBuf>&& data) {
      evb->add([this, weak] {
        if (weak.lock()) {
          previousReadDone();
        } else {
          VLOG(5) << "unable to lock for " << this;
        }
      });
      return std::move(data);
    });
    readSqe_->oldEventBaseRead_ = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(std::move(f).semi());
  }
  if (writeSqeActive_) {
    aliveToken_ = std::make_shared<int>(0);
    std::weak_ptr<int> weak = aliveToken_;
    CHECK(detachedWriteResults_);
    auto* copy = writeSqeActive_;
    copy->setEventBase(evb);
    auto results = std::move(*detachedWriteResults_);
    detachedWriteResults_.reset();
    std::move(results).via(evb).thenValue([weak, copy, evb](std::vector<std::pair<int, uint32_t>>&& rs) {
      VLOG(5) << "attached write done, " << rs.size();
      if (!weak.lock()) {
        return;
      }
      copy->markNotInFlight();
      for (auto& [res, flags] : rs) {
        evb->bumpHandlingTime();
        io_uring_cqe cqe{};
        cqe.user_data = 0;
        cqe.res = res;
        cqe.flags = flags;
        if (copy->cancelled()) {
          copy->callbackCancelled(&cqe);
        } else {
          copy->callback(&cqe);
        }
      }
    });
  }
  writeTimeout_.attachEventBase(evb);
  if (state_ == State::Established) {
    if (readSqe_->cb_ && !readSqe_->inFlight()) {
      setReadCB(readSqe_->cb_);
    }
    processWriteQueue();
  }
}

void AsyncIoUringSocket::asyncDetachFd(AsyncDetachFdCallback* callback) {
  auto* state = new DetachFdState(this, callback, fd_);
  state->readInFlight = [this] { return readSqe_ && readSqe_->inFlight(); };
  fd_ = NetworkSocket();
  releaseRegistration(-1);
  AsyncSocketException ex(Ex::UNKNOWN, "fd detached");
  if (writeSqeActive_) {
    dropActiveWrite()->writeErr(0, ex);
  }
  while (!writeSqeQueue_.empty()) {
    auto* w = writeSqeQueue_.front();
    writeSqeQueue_.pop_front();
    auto* cb = w->callback_;
    delete w;
    cb->writeErr(0, ex);
  }
  DestructorGuard dg(this);
  readSqe_->setReadCallback(state, true);
  if (readSqe_->cb_ != state) {
    return; // the state finished while taking what was queued
  }
  if (readSqe_->inFlight() && backend_) {
    backend_->submitNow(*new CancelSqe(readSqe_.get()));
  } else {
    state->readEOF();
  }
}

NetworkSocket AsyncIoUringSocket::takeFd() {
  auto fd = fd_;
  fd_ = NetworkSocket();
  releaseRegistration(-1);
  return fd;
}

} // namespace zelko

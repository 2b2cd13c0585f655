#include <zelko/io/async/IoUringRecvHandle.h>

#include <cerrno>

#include <glog/logging.h>

#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/Request.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>
#include <zelko/memory/Malloc.h>

namespace zelko {

namespace {

using detail::appendChain;

// Collects what a request given up at a detach still brings.
class DetachedReadCallback : public IoUringRecvCallback {
 public:
  SemiFuture<std::unique_ptr<IOBuf>> getFuture() { return promise_.getSemiFuture(); }
  void recvSuccess(std::unique_ptr<IOBuf> data) noexcept override { appendChain(std::move(data), data_); }
  void recvEOF() noexcept override { finish(); }
  void recvErr(int, std::unique_ptr<const AsyncSocketException>) noexcept override { finish(); }

 private:
  void finish() {
    promise_.setValue(std::move(data_));
    delete this;
  }
  Promise<std::unique_ptr<IOBuf>> promise_;
  std::unique_ptr<IOBuf> data_;
};

} // namespace

class IoUringRecvHandle::RecvRequest : public IoSqeBase, public DelayedDestruction {
 public:
  RecvRequest(IoUringRecvHandle* handle, IoUringBackend* backend, NetworkSocket fd)
      : IoSqeBase(Kind::READ), fd_(fd), handle_(handle), guard_(handle) {
    useBundle_ = backend->useReceiveBundles();
    provider_ = backend->bufferProvider();
  }

  void processSubmit(io_uring_sqe* sqe) noexcept override {
    fallbackBuf_.reset();
    if (provider_->available()) {
      io_uring_prep_recv_multishot(sqe, fd_.toFd(), nullptr, 0, 0);
      sqe->flags |= IOSQE_BUFFER_SELECT;
      sqe->buf_group = provider_->gid();
      if (useBundle_) {
        sqe->ioprio |= 1U << 4; // bundle: several consecutive buffers per completion
      }
    } else {
      fallbackBuf_ = IOBuf::create(goodMallocSize(16384));
      io_uring_prep_recv(sqe, fd_.toFd(), fallbackBuf_->writableTail(), fallbackBuf_->tailroom(), 0);
    }
  }

  std::unique_ptr<IOBuf> takeData(const io_uring_cqe* cqe) {
    if (fallbackBuf_) {
      fallbackBuf_->append(std::min(static_cast<size_t>(cqe->res), fallbackBuf_->tailroom()));
      return std::move(fallbackBuf_);
    }
    if (cqe->flags & IORING_CQE_F_BUFFER) {
      return provider_->getIoBuf(cqe);
    }
    return nullptr;
  }

  // After a detach the request answers to the collector alone and holds
  // nothing of the handle: the handle may already run on another loop's
  // thread while this request's last completions arrive on the old one.
  void detachTo(IoUringRecvCallback* collector) {
    collector_ = collector;
    handle_ = nullptr;
    guard_ = DestructorGuard(nullptr);
  }

  void deliverDetached(const io_uring_cqe* cqe) {
    if (cqe->res > 0) {
      collector_->recvSuccess(takeData(cqe));
    }
    if (!(cqe->flags & IORING_CQE_F_MORE)) {
      collector_->recvEOF(); // hands over what was collected
      collector_ = nullptr;
      destroy();
    }
  }

  void callback(const io_uring_cqe* cqe) noexcept override {
    DestructorGuard dg(this);
    if (!handle_) {
      deliverDetached(cqe);
      return;
    }
    int res = cqe->res;
    if (res > 0) {
      handle_->onRecvComplete(takeData(cqe));
    } else if (res == -ECANCELED) {
    } else if (res == -ENOBUFS) {
      provider_->enobuf();
      handle_->onEnobufs();
    } else if (res == 0) {
      handle_->onRecvEOF();
    } else {
      handle_->onRecvErr(-res);
    }
  }

  void callbackCancelled(const io_uring_cqe* cqe) noexcept override {
    DestructorGuard dg(this);
    if (!handle_) {
      deliverDetached(cqe);
      return;
    }
    if (cqe->res > 0) {
      handle_->onRecvComplete(takeData(cqe));
    }
    if (!(cqe->flags & IORING_CQE_F_MORE)) {
      if (handle_->callback_) {
        handle_->callback_->recvEOF();
        handle_->callback_ = nullptr;
      }
      destroy();
    }
  }

  NetworkSocket fd_;
  IoUringRecvHandle* handle_;
  DestructorGuard guard_;
  IoUringRecvCallback* collector_{nullptr};
  bool useBundle_{false};
  IoUringBufferProvider* provider_{nullptr};
  std::unique_ptr<IOBuf> fallbackBuf_;

 private:
  ~RecvRequest() override = default;
};

void IoUringRecvHandle::RequestDestructor::operator()(RecvRequest* r) const {
  r->destroy();
}

IoUringRecvHandle::UniquePtr IoUringRecvHandle::create(EventBase* evb, NetworkSocket fd, const SocketAddress& peer,
                                                       IoUringRecvCallback* callback) {
  auto* backend = evb ? dynamic_cast<IoUringBackend*>(evb->getBackend()) : nullptr;
  // Without a zero-copy pool (never present in this build) a provided-buffer
  // ring is the only buffer source.
  if (!backend || !backend->hasBufferProvider()) {
    return UniquePtr();
  }
  return UniquePtr(new IoUringRecvHandle(evb, backend, fd, peer, callback));
}

IoUringRecvHandle::UniquePtr IoUringRecvHandle::clone(EventBase* evb, NetworkSocket fd, const SocketAddress& peer,
                                                      IoUringRecvCallback* callback, UniquePtr old) {
  auto h = create(evb, fd, peer, callback);
  if (!h) {
    return h;
  }
  h->queuedData_ = std::move(old->queuedData_);
  if (old->pendingRead_) {
    auto f = std::move(*old->pendingRead_);
    old->pendingRead_.reset();
    h->setPendingRead(evb, std::move(f));
  }
  return h;
}

IoUringRecvHandle::IoUringRecvHandle(EventBase* evb, IoUringBackend* backend, NetworkSocket fd,
                                     const SocketAddress& /* peer */, IoUringRecvCallback* callback)
    : backend_(backend), evb_(evb), fd_(fd), callback_(callback) {
  request_.reset(new RecvRequest(this, backend, fd));
}

IoUringRecvHandle::~IoUringRecvHandle() = default;

bool IoUringRecvHandle::update(uint16_t events) {
  readEnabled_ = (events & EventHandler::READ) != 0;
  return true;
}

void IoUringRecvHandle::submit() {
  CHECK(readEnabled_);
  CHECK(request_);
  ensureRecvArmed();
}

void IoUringRecvHandle::ensureRecvArmed() {
  if (!backend_) {
    return;
  }
  CHECK(request_);
  if (readEnabled_ && !pendingRead_ && !request_->inFlight()) {
    backend_->submitSoon(*request_);
  }
}

void IoUringRecvHandle::drainCompletedReads() {
  if (readEnabled_ && queuedData_ && callback_) {
    DestructorGuard dg(this);
    callback_->recvSuccess(std::move(queuedData_));
  }
}

void IoUringRecvHandle::appendQueuedData(std::unique_ptr<IOBuf> data) {
  appendChain(std::move(data), queuedData_);
}

std::unique_ptr<IOBuf> IoUringRecvHandle::takeQueuedData() {
  return std::move(queuedData_);
}

std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> IoUringRecvHandle::takePendingRead() {
  return std::move(pendingRead_);
}

void IoUringRecvHandle::onRecvComplete(std::unique_ptr<IOBuf> data) {
  DestructorGuard dg(this);
  if (backend_) {
    appendQueuedData(std::move(data));
    drainCompletedReads();
    if (backend_ && request_) {
      ensureRecvArmed();
    }
    return;
  }
  if (callback_) {
    callback_->recvSuccess(std::move(data));
  }
}

void IoUringRecvHandle::onEnobufs() {
  if (request_) {
    CHECK(!request_->inFlight());
    ensureRecvArmed();
  }
}

void IoUringRecvHandle::onRecvEOF() {
  if (callback_) {
    DestructorGuard dg(this);
    callback_->recvEOF();
  }
}

void IoUringRecvHandle::onRecvErr(int err) {
  if (callback_) {
    DestructorGuard dg(this);
    callback_->recvErr(err, nullptr);
  }
}

void IoUringRecvHandle::cancel() {
  if (request_ && request_->inFlight() && backend_) {
    auto* r = request_.release();
    backend_->cancel(r);
    // Its completions now only end it.
    r->handle_->callback_ = nullptr;
  } else {
    request_.reset();
  }
  backend_ = nullptr;
  callback_ = nullptr;
}

void IoUringRecvHandle::detachEventBase() {
  CHECK(backend_ != nullptr);
  if (request_ && request_->inFlight()) {
    auto* collector = new DetachedReadCallback();
    auto fresh = collector->getFuture();
    if (pendingRead_) {
      auto earlier = std::move(*pendingRead_);
      pendingRead_ = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(
          collectAll(std::move(earlier), std::move(fresh))
              .deferValue([](std::tuple<Try<std::unique_ptr<IOBuf>>, Try<std::unique_ptr<IOBuf>>>&& t) {
                auto first = std::move(std::get<0>(t)).value();
                appendChain(std::move(std::get<1>(t)).value(), first);
                return first;
              }));
    } else {
      pendingRead_ = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(std::move(fresh));
    }
    request_->detachTo(collector);
    backend_->cancel(request_.release());
    callback_ = nullptr;
  } else {
    request_.reset();
    callback_ = nullptr;
  }
  backend_ = nullptr;
}

void IoUringRecvHandle::setPendingRead(EventBase* evb, SemiFuture<std::unique_ptr<IOBuf>>&& future) {
  DestructorGuard dg(this);
  auto f = std::move(future).via(evb).thenValue([this, dg, evb](std::unique_ptr<IOBuf>&& data) {
    if (backend_) {
      evb->add([this, dg] { processPendingRead(); });
    }
    return std::move(data);
  });
  pendingRead_ = std::make_unique<SemiFuture<std::unique_ptr<IOBuf>>>(std::move(f).semi());
}

void IoUringRecvHandle::processPendingRead() {
  if (!pendingRead_ || !backend_ || !pendingRead_->isReady()) {
    return;
  }
  auto f = std::move(*pendingRead_);
  pendingRead_.reset();
  // Nothing was received here while this was pending: the queue holds only
  // older bytes carried over, so the old loop's last bytes go after them.
  appendQueuedData(std::move(f).get());
  drainCompletedReads();
  ensureRecvArmed();
}

} // namespace zelko

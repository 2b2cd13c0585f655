#include <zelko/io/async/IoUringSendHandle.h>

#include <sys/socket.h>

#include <algorithm>

#include <glog/logging.h>

#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>

namespace zelko {

namespace {
constexpr size_t kMaxIov = 1024;
}

class IoUringSendHandle::SendRequest : public IoSqeBase {
 public:
  SendRequest(WriteCallbackWithState cb, const iovec* vec, size_t count, uint64_t bytesSent,
              std::unique_ptr<IOBuf> buf, WriteFlags flags, int fd)
      : IoSqeBase(Kind::WRITE), cb_(cb), bytesSent_(bytesSent), buf_(std::move(buf)), flags_(flags), fd_(fd),
        iov_(vec, vec + count) {
    releaseCb_ = cb_.callback ? cb_.callback->getReleaseIOBufCallback() : nullptr;
    resetMsg();
  }

  size_t iovLeft() const { return iov_.size() - iovStart_; }
  void resetMsg() {
    msg_ = {};
    msg_.msg_iov = iov_.data() + iovStart_;
    msg_.msg_iovlen = std::min(iovLeft(), kMaxIov);
  }
  bool zeroCopy() const { return isSet(flags_, WriteFlags::ZERO_COPY); }

  void processSubmit(io_uring_sqe* sqe) noexcept override {
    unsigned f = MSG_NOSIGNAL;
    if (isSet(flags_, WriteFlags::MORE_FOLLOWS)) {
      f |= MSG_MORE;
    }
    if (isSet(flags_, WriteFlags::END_OF_RECORD)) {
      f |= MSG_EOR;
    }
    if (zeroCopy()) {
      io_uring_prep_sendmsg_zc(sqe, fd_, &msg_, f | MSG_WAITALL);
    } else {
      io_uring_prep_sendmsg(sqe, fd_, &msg_, f);
    }
    if (!cb_.notifiedStarting && cb_.callback) {
      cb_.notifiedStarting = true;
      cb_.callback->writeStarting();
    }
  }

  void callback(const io_uring_cqe* cqe) noexcept override {
    int r = cqe->res;
    unsigned f = cqe->flags;
    if (!(f & IORING_CQE_F_NOTIF)) {
      setInFlight(false);
    }
    if (!handle_) {
      if (recorder_) {
        recorder_(r, f);
      }
      return;
    }
    if (f & IORING_CQE_F_MORE) {
      ++refs_;
    }
    if (f & IORING_CQE_F_NOTIF) {
      unref();
      return;
    }
    if (r < 0) {
      handle_->onSendErr(-r);
      return;
    }
    consumeBytes(static_cast<size_t>(r));
    if (iovLeft() > 0) {
      handle_->onSendPartial(static_cast<size_t>(r));
    } else {
      handle_->onSendComplete(static_cast<size_t>(r));
    }
  }

  void callbackCancelled(const io_uring_cqe* cqe) noexcept override {
    if (!(cqe->flags & IORING_CQE_F_NOTIF)) {
      setInFlight(false);
    }
    if (cqe->flags & IORING_CQE_F_MORE) {
      return; // the notification follows
    }
    unref();
  }

  void consumeBytes(size_t n) {
    bytesSent_ += n;
    detail::consumeIovecs(iov_, iovStart_, n, [&] {
      if (!zeroCopy() && buf_ && handle_) {
        // One chain element per iovec: sent elements go back at once.
        std::unique_ptr<IOBuf> rest = buf_->pop();
        auto first = std::move(buf_);
        buf_ = std::move(rest);
        handle_->onReleaseIOBuf(std::move(first), releaseCb_);
      }
    });
    resetMsg();
  }

  void unref() {
    if (--refs_ <= 0) {
      if (buf_ && releaseCb_) {
        releaseCb_->releaseIOBuf(std::move(buf_));
      }
      delete this;
    }
  }

  void bind(IoUringSendHandle* h) {
    handle_ = h;
    guard_ = DelayedDestruction::DestructorGuard(h);
  }
  void markInFlight(bool v) { setInFlight(v); }
  void cancelForReplay() { setCancelled(); }

  WriteCallbackWithState cb_;
  AsyncWriter::ReleaseIOBufCallback* releaseCb_{nullptr};
  uint64_t bytesSent_;
  std::unique_ptr<IOBuf> buf_;
  WriteFlags flags_;
  int fd_;
  int refs_{1};
  IoUringSendHandle* handle_{nullptr};
  DelayedDestruction::DestructorGuard guard_{nullptr};
  SendRequest* next_{nullptr};
  msghdr msg_{};
  Function<void(int, unsigned)> recorder_;
  std::vector<iovec> iov_;
  size_t iovStart_{0};
  // Was in flight when its handle left its loop: its completions arrive as
  // a recorded list, and its continuation must wait for them.
  bool detachedInFlight_{false};
};

IoUringSendHandle::UniquePtr IoUringSendHandle::create(EventBase* evb, NetworkSocket fd, const SocketAddress& peer,
                                                       IoUringSendCallback* callback) {
  auto* backend = evb ? dynamic_cast<IoUringBackend*>(evb->getBackend()) : nullptr;
  if (!backend) {
    return UniquePtr();
  }
  return UniquePtr(new IoUringSendHandle(evb, backend, fd, peer, callback));
}

IoUringSendHandle::IoUringSendHandle(EventBase* evb, IoUringBackend* backend, NetworkSocket fd,
                                     const SocketAddress& peer, IoUringSendCallback* callback)
    : evb_(evb), backend_(backend), fd_(fd), peer_(peer), callback_(callback) {}

IoUringSendHandle::~IoUringSendHandle() = default;

bool IoUringSendHandle::headIdle() const {
  return requestHead_ && !requestHead_->inFlight();
}

void IoUringSendHandle::submit(SendRequest* r) {
  r->bind(this);
  r->setEventBase(evb_);
  backend_->submitSoon(*r);
}

void IoUringSendHandle::write(WriteCallbackWithState cb, const iovec* vec, size_t iovCount, size_t partialWritten,
                              size_t bytesWritten, std::unique_ptr<IOBuf> buf, WriteFlags flags) {
  CHECK(iovCount > 0);
  auto* r = new SendRequest(cb, vec, iovCount, bytesWritten, std::move(buf), flags, fd_.toFd());
  r->iov_[0].iov_base = static_cast<char*>(r->iov_[0].iov_base) + partialWritten;
  r->iov_[0].iov_len -= partialWritten;
  r->setEventBase(evb_);
  if (requestTail_) {
    requestTail_->next_ = r;
    requestTail_ = r;
    return;
  }
  CHECK(requestHead_ == nullptr);
  requestHead_ = requestTail_ = r;
  if (sendEnabled_) {
    submit(r);
  }
}

bool IoUringSendHandle::update(uint16_t events) {
  bool want = (events & EventHandler::WRITE) != 0;
  if (want && !sendEnabled_) {
    sendEnabled_ = true;
    trySubmit();
  } else if (!want && sendEnabled_) {
    sendEnabled_ = false;
  }
  return true;
}

void IoUringSendHandle::trySubmit() {
  if (sendEnabled_ && backend_ && headIdle()) {
    submit(requestHead_);
  }
}

void IoUringSendHandle::onSendPartial(size_t n) {
  CHECK(requestHead_ != nullptr);
  callback_->sendPartial(n);
  trySubmit();
}

void IoUringSendHandle::onSendComplete(size_t n) {
  DestructorGuard dg(this);
  CHECK(requestHead_ != nullptr);
  auto* done = requestHead_;
  requestHead_ = done->next_;
  done->next_ = nullptr;
  if (!requestHead_) {
    requestTail_ = nullptr;
    callback_->sendDone(n);
  } else {
    // The owner counts sent bytes from these reports: the last send of a
    // write that others follow is progress like a partial one.
    callback_->sendPartial(n);
  }
  if (done->buf_) {
    callback_->detachIOBuf(*done->buf_);
  }
  auto* cb = done->cb_.callback;
  done->unref();
  if (cb) {
    cb->writeSuccess();
  }
  trySubmit();
}

void IoUringSendHandle::failWrite(const AsyncSocketException& ex) {
  auto* r = requestHead_;
  if (!r) {
    return;
  }
  DestructorGuard dg(this);
  requestHead_ = r->next_;
  r->next_ = nullptr;
  if (!requestHead_) {
    requestTail_ = nullptr;
  }
  if (r->buf_) {
    callback_->detachIOBuf(*r->buf_);
  }
  auto* cb = r->cb_.callback;
  uint64_t sent = r->bytesSent_;
  if (r->detachedInFlight_ && !r->handle_ && pendingCompletions_) {
    // Failed while detached: the original is still the old loop's, and
    // this thread may be another one, so it is not touched here. Its
    // recorded completions will be replayed nowhere; once the last one is
    // in, it ends where it is.
    auto done = std::move(*pendingCompletions_);
    pendingCompletions_.reset();
    std::move(done).toUnsafeFuture().thenTryInline([r](Try<Completions>&& t) {
      // Without a value the old ring was torn down and ended it as cancelled.
      if (t.hasValue()) {
        r->unref();
      }
    });
  } else if (r->inFlight() && !r->detachedInFlight_ && backend_) {
    backend_->cancel(r);
  } else if (r->inFlight() && r->detachedInFlight_) {
    // Still waiting for the replay of its recorded completions, which end
    // it as cancelled.
    r->cancelForReplay();
  } else {
    r->unref();
  }
  if (cb) {
    cb->writeErr(static_cast<size_t>(sent), ex);
  }
}

void IoUringSendHandle::failAllWrites(const AsyncSocketException& ex) {
  while (requestHead_) {
    failWrite(ex);
  }
}

void IoUringSendHandle::detachEventBase() {
  CHECK(!sendEnabled_);
  evb_ = nullptr;
  backend_ = nullptr;
  auto* head = requestHead_;
  if (head && head->inFlight()) {
    auto [promise, future] = makePromiseContract<Completions>();
    auto state = std::make_shared<std::pair<Promise<Completions>, Completions>>(std::move(promise), Completions());
    head->handle_ = nullptr;
    head->guard_ = DelayedDestruction::DestructorGuard(nullptr);
    head->setEventBase(nullptr);
    head->recorder_ = [state](int r, unsigned f) {
      state->second.emplace_back(r, f);
      if ((f == 0 || (f & IORING_CQE_F_NOTIF)) && !state->first.isFulfilled()) {
        state->first.setValue(std::move(state->second));
      }
    };
    head->detachedInFlight_ = true;
    pendingCompletions_ = std::make_unique<SemiFuture<Completions>>(std::move(future));
  }
}

IoUringSendHandle::UniquePtr IoUringSendHandle::clone(EventBase* evb, UniquePtr old) {
  auto* backend = evb ? dynamic_cast<IoUringBackend*>(evb->getBackend()) : nullptr;
  if (!backend) {
    return UniquePtr();
  }
  UniquePtr h(new IoUringSendHandle(evb, backend, old->fd_, old->peer_, old->callback_));
  SendRequest* oldHead = old->requestHead_;
  if (oldHead) {
    auto* copy = new SendRequest(oldHead->cb_, oldHead->iov_.data() + oldHead->iovStart_, oldHead->iovLeft(),
                                 oldHead->bytesSent_, std::move(oldHead->buf_), oldHead->flags_, oldHead->fd_);
    copy->refs_ = oldHead->refs_;
    copy->next_ = oldHead->next_;
    copy->setEventBase(evb);
    if (oldHead->detachedInFlight_) {
      // The original may already have completed on the old loop; until its
      // recorded completions were replayed here, the copy counts as in
      // flight so it is never sent a second time.
      copy->markInFlight(true);
      copy->detachedInFlight_ = true;
      copy->bind(h.get());
    } else {
      // An idle head submitted earlier still names the old handle; the copy
      // does not carry that binding, and the idle original goes now.
      oldHead->next_ = nullptr;
      oldHead->unref();
    }
    h->requestHead_ = copy;
    h->requestTail_ = copy->next_ ? old->requestTail_ : copy;
    old->requestHead_ = old->requestTail_ = nullptr;
    if (old->pendingCompletions_ && oldHead->detachedInFlight_) {
      auto fut = std::move(*old->pendingCompletions_);
      old->pendingCompletions_.reset();
      DestructorGuard dg(h.get());
      std::move(fut).via(evb).thenValue([oldHead, copy, evb, dg](Completions&& list) {
        oldHead->next_ = nullptr;
        oldHead->unref();
        copy->markInFlight(false);
        copy->detachedInFlight_ = false;
        for (auto& [r, f] : list) {
          evb->bumpHandlingTime();
          io_uring_cqe cqe{};
          cqe.res = r;
          cqe.flags = f;
          if (copy->cancelled()) {
            copy->callbackCancelled(&cqe);
          } else {
            copy->callback(&cqe);
          }
        }
      });
    }
  }
  return h;
}

} // namespace zelko

#include <zelko/io/async/IoUringConnectHandle.h>

#include <poll.h>

#include <glog/logging.h>

#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/Request.h>

namespace zelko {

std::unique_ptr<IoUringConnectHandle> IoUringConnectHandle::create(EventBase* evb, NetworkSocket fd,
                                                                   IoUringConnectCallback* callback,
                                                                   std::chrono::milliseconds timeout) {
  auto* backend = evb ? dynamic_cast<IoUringBackend*>(evb->getBackend()) : nullptr;
  if (!backend) {
    return nullptr;
  }
  auto handle = std::make_unique<IoUringConnectHandle>(NotPubliclyConstructible{}, evb, backend, fd, callback);
  if (timeout.count() > 0) {
    handle->scheduleTimeout(std::chrono::milliseconds(static_cast<uint32_t>(timeout.count())),
                            RequestContext::saveContext());
  }
  backend->submitSoon(*handle);
  return handle;
}

IoUringConnectHandle::IoUringConnectHandle(NotPubliclyConstructible, EventBase* evb, IoUringBackend* backend,
                                           NetworkSocket fd, IoUringConnectCallback* callback)
    : IoSqeBase(Kind::CONNECT), AsyncTimeout(evb), backend_(backend), fd_(fd), callback_(callback) {
  setEventBase(evb);
}

IoUringConnectHandle::~IoUringConnectHandle() {
  cancelTimeout();
}

void IoUringConnectHandle::processSubmit(io_uring_sqe* sqe) noexcept {
  io_uring_prep_poll_add(sqe, fd_.toFd(), POLLOUT);
}

void IoUringConnectHandle::callback(const io_uring_cqe* /* cqe */) noexcept {
  cancelTimeout();
  callback_->connectSuccess();
}

void IoUringConnectHandle::callbackCancelled(const io_uring_cqe* /* cqe */) noexcept {
  delete this;
}

void IoUringConnectHandle::timeoutExpired() noexcept {
  if (cancelled()) {
    return;
  }
  CHECK(callback_ != nullptr);
  callback_->connectTimeout();
}

bool IoUringConnectHandle::cancel() {
  cancelTimeout();
  if (inFlight()) {
    backend_->cancel(this);
    return true;
  }
  return false;
}

} // namespace zelko

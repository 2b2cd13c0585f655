// Waits for a socket's non-blocking connect to finish on an io_uring loop:
// one poll for writability plus an optional timeout, reported to a callback.
//
//   auto h = IoUringConnectHandle::create(evb, fd, &cb, std::chrono::milliseconds(500));
//   if (!h) { /* not an io_uring loop: use the readiness path */ }
//
// Giving a handle up: cancel(); when it answers true the kernel still holds
// the poll, so release() the pointer (the handle frees itself), else delete it.
#pragma once

#include <chrono>
#include <memory>

#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko {

class IoUringConnectCallback {
 public:
  virtual ~IoUringConnectCallback() = default;
  // The socket turned writable: the connect ended (the callee reads the
  // socket's error itself).
  virtual void connectSuccess() noexcept = 0;
  virtual void connectTimeout() noexcept = 0;
};

class IoUringConnectHandle : public IoSqeBase, public AsyncTimeout {
  struct NotPubliclyConstructible {};

 public:
  // Empty when `evb` does not run on an io_uring back end. A timeout of 0
  // waits as long as it takes.
  static std::unique_ptr<IoUringConnectHandle> create(EventBase* evb, NetworkSocket fd,
                                                      IoUringConnectCallback* callback,
                                                      std::chrono::milliseconds timeout);
  IoUringConnectHandle(NotPubliclyConstructible, EventBase* evb, IoUringBackend* backend, NetworkSocket fd,
                       IoUringConnectCallback* callback);
  ~IoUringConnectHandle() override;

  void processSubmit(io_uring_sqe* sqe) noexcept override;
  void callback(const io_uring_cqe* cqe) noexcept override;
  void callbackCancelled(const io_uring_cqe* cqe) noexcept override;
  void timeoutExpired() noexcept override;
  // True when the poll is still with the kernel (the handle then frees
  // itself); false when the owner may delete it now.
  bool cancel();

 private:
  IoUringBackend* backend_;
  NetworkSocket fd_;
  IoUringConnectCallback* callback_;
};

} // namespace zelko

// The callbacks through which the io_uring connect, receive and send handles
// report to their owner (AsyncSocket). Kept apart from the handles so that
// the socket's widely included header does not pull in io_uring.
#pragma once

#include <cstddef>
#include <memory>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncSocketException.h>
#include <zelko/io/async/AsyncTransport.h>

namespace zelko {

class IoUringConnectCallback {
 public:
  virtual ~IoUringConnectCallback() = default;
  // The socket turned writable: the connect ended (the callee reads the
  // socket's error itself).
  virtual void connectSuccess() noexcept = 0;
  virtual void connectTimeout() noexcept = 0;
};

class IoUringRecvCallback {
 public:
  virtual ~IoUringRecvCallback() = default;
  virtual void recvSuccess(std::unique_ptr<IOBuf> data) noexcept = 0;
  virtual void recvEOF() noexcept = 0;
  // `err` is a positive errno.
  virtual void recvErr(int err, std::unique_ptr<const AsyncSocketException> ex) noexcept = 0;
};

// A write's callback and whether writeStarting() was already called on it.
struct WriteCallbackWithState {
  AsyncWriter::WriteCallback* callback{nullptr};
  bool notifiedStarting{false};
};

class IoUringSendCallback {
 public:
  virtual ~IoUringSendCallback() = default;
  virtual void sendPartial(size_t bytes) noexcept = 0;
  // The last queued write finished; `bytes` is that completion's count.
  virtual void sendDone(size_t bytes) noexcept = 0;
  virtual void sendErr(int err) noexcept = 0;
  virtual void releaseIOBuf(std::unique_ptr<IOBuf> buf, AsyncWriter::ReleaseIOBufCallback* cb) noexcept = 0;
  // The write that owned `buf` is leaving the handle.
  virtual void detachIOBuf(const IOBuf& buf) noexcept = 0;
};

} // namespace zelko

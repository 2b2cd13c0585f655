// Sends a socket's writes through io_uring, in order, with at most one
// sendmsg (or zero-copy sendmsg) in flight; reports partial sends, the end of
// the queue and errors to an IoUringSendCallback and each write's own
// callback when it was sent. It can move to another loop while a send is in
// flight: the completions that still arrive on the old loop are recorded and
// replayed on the new one.
//
//   auto h = IoUringSendHandle::create(evb, fd, peer, &sendCb);
//   h->write({cb, false}, iov, n, 0, 0, std::move(chain), WriteFlags::NONE);
//   h->update(EventHandler::WRITE);   // sending starts
#pragma once

#include <sys/uio.h>

#include <memory>
#include <utility>
#include <vector>

#include <zelko/Function.h>
#include <zelko/SocketAddress.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/io/async/DelayedDestruction.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko {

template <class T>
class SemiFuture;
template <class T>
class Promise;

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

class IoUringSendHandle : public DelayedDestruction {
 public:
  using UniquePtr = std::unique_ptr<IoUringSendHandle, DelayedDestruction::Destructor>;
  using Completions = std::vector<std::pair<int, unsigned>>;
  class SendRequest;

  // Empty when `evb` does not run on an io_uring back end. Sending starts
  // disabled.
  static UniquePtr create(EventBase* evb, NetworkSocket fd, const SocketAddress& peer, IoUringSendCallback* callback);
  // Continues `old` (detached from its loop) on `evb`; `old` is destroyed.
  static UniquePtr clone(EventBase* evb, UniquePtr old);

  // Queues one write; `iovCount` > 0. `partialWritten` bytes of the first
  // iovec were sent already, `bytesWritten` of the write in all.
  void write(WriteCallbackWithState cb, const iovec* vec, size_t iovCount, size_t partialWritten,
             size_t bytesWritten, std::unique_ptr<IOBuf> buf, WriteFlags flags);
  // WRITE in `events` enables sending, its absence disables it. Always true.
  bool update(uint16_t events);
  void trySubmit();
  void failWrite(const AsyncSocketException& ex);
  void failAllWrites(const AsyncSocketException& ex);
  // Sending must be disabled first.
  void detachEventBase();

  bool hasWrites() const { return requestHead_ != nullptr; }
  // Used by the requests.
  void onSendStarted() {}
  void onSendPartial(size_t n);
  void onSendComplete(size_t n);
  void onSendErr(int err) { callback_->sendErr(err); }
  void onReleaseIOBuf(std::unique_ptr<IOBuf> buf, AsyncWriter::ReleaseIOBufCallback* cb) {
    callback_->releaseIOBuf(std::move(buf), cb);
  }

 protected:
  ~IoUringSendHandle() override;

 private:
  IoUringSendHandle(EventBase* evb, IoUringBackend* backend, NetworkSocket fd, const SocketAddress& peer,
                    IoUringSendCallback* callback);
  bool headIdle() const;
  void submit(SendRequest* r);

  EventBase* evb_;
  IoUringBackend* backend_;
  NetworkSocket fd_;
  SocketAddress peer_;
  IoUringSendCallback* callback_;
  SendRequest* requestHead_{nullptr};
  SendRequest* requestTail_{nullptr};
  bool sendEnabled_{false};
  // Completions recorded for the in-flight head after a detach.
  std::unique_ptr<SemiFuture<Completions>> pendingCompletions_;
};

} // namespace zelko

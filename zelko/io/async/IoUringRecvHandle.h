// Keeps a multishot receive in flight for a socket on an io_uring loop and
// hands every arrived chunk to an IoUringRecvCallback. Data lands in the
// loop's provided buffers, or in a buffer of its own while the ring is dry.
// It can move between loops: what still arrives on the old loop is collected
// and delivered first on the new one.
//
//   auto h = IoUringRecvHandle::create(evb, fd, peer, &recvCb);
//   h->update(EventHandler::READ);
//   h->submit();
#pragma once

#include <zelko/io/async/IoUringSocketCallbacks.h>

#include <memory>

#include <zelko/SocketAddress.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncSocketException.h>
#include <zelko/io/async/DelayedDestruction.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko {

class EventBase;
class IoUringBackend;
template <class T>
class SemiFuture;


class IoUringRecvHandle : public DelayedDestruction {
 public:
  using UniquePtr = std::unique_ptr<IoUringRecvHandle, DelayedDestruction::Destructor>;
  class RecvRequest;

  // Empty when `evb` does not run on an io_uring back end with a buffer
  // provider. Reads start disabled.
  static UniquePtr create(EventBase* evb, NetworkSocket fd, const SocketAddress& peer, IoUringRecvCallback* callback);
  // Continues a detached `old` on `evb`: its queued and still-arriving data
  // come first. `old` is destroyed.
  static UniquePtr clone(EventBase* evb, NetworkSocket fd, const SocketAddress& peer, IoUringRecvCallback* callback,
                         UniquePtr old);

  // READ in `events` enables delivery. Always true.
  bool update(uint16_t events);
  // Arms the receive; reads must be enabled.
  void submit();
  void drainCompletedReads();
  // Ends everything; nothing is delivered afterwards.
  void cancel();
  void detachEventBase();
  void setPendingRead(EventBase* evb, SemiFuture<std::unique_ptr<IOBuf>>&& future);
  void processPendingRead();
  void appendQueuedData(std::unique_ptr<IOBuf> data);
  // For an owner that stops receiving through io_uring after a detach:
  // what arrived and was not delivered, then (null when nothing is coming)
  // the future of what the old loop still collects. The handle keeps neither.
  std::unique_ptr<IOBuf> takeQueuedData();
  std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> takePendingRead();

  // Used by the request.
  void onRecvComplete(std::unique_ptr<IOBuf> data);
  void onEnobufs();
  void onRecvEOF();
  void onRecvErr(int err);

 protected:
  ~IoUringRecvHandle() override;

 private:
  struct RequestDestructor {
    void operator()(RecvRequest* r) const;
  };
  IoUringRecvHandle(EventBase* evb, IoUringBackend* backend, NetworkSocket fd, const SocketAddress& peer,
                    IoUringRecvCallback* callback);
  void ensureRecvArmed();

  IoUringBackend* backend_;
  EventBase* evb_;
  NetworkSocket fd_;
  IoUringRecvCallback* callback_;
  std::unique_ptr<RecvRequest, RequestDestructor> request_;
  std::unique_ptr<IOBuf> queuedData_;
  bool readEnabled_{false};
  std::unique_ptr<SemiFuture<std::unique_ptr<IOBuf>>> pendingRead_;
};

} // namespace zelko

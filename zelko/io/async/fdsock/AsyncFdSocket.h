// A Unix-domain stream socket that carries open file descriptors with its
// bytes (SCM_RIGHTS). Each batch is numbered by how many descriptors went
// over the socket before it, so that the protocol can put the number into
// its message and the receiver can check the batch it pops.
//   zelko::SocketFds fds(zelko::SocketFds::ToSend{file});
//   int64_t seq = sock->injectSocketSeqNumIntoFdsToSend(&fds);   // into the message
//   sock->writeChainWithFds(&cb, std::move(message), std::move(fds));
//   zelko::SocketFds got = peer->popNextReceivedFds();            // after reading
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/fdsock/SocketFds.h>

namespace zelko {

class AsyncFdSocket : public AsyncSocket {
 public:
  using UniquePtr = std::unique_ptr<AsyncFdSocket, Destructor>;
  struct DoesNotMoveFdSocketState {};

  class FdSendMsgParamsCallback : public SendMsgParamsCallback {
   public:
    ~FdSendMsgParamsCallback() override = default;
    // False for a null tag or one already registered.
    bool registerFdsForWriteTag(WriteRequestTag tag, SocketFds::ToSend&& fds);
    void destroyFdsForWriteTag(WriteRequestTag tag) noexcept;
    void getAncillaryData(WriteFlags flags, void* data, WriteRequestTag tag, bool byteEventsEnabled) noexcept override;
    uint32_t getAncillaryDataSize(WriteFlags flags, WriteRequestTag tag, bool byteEventsEnabled) noexcept override;
    void wroteBytes(WriteRequestTag tag) noexcept override;
    std::pair<size_t, const SocketFds::ToSend*> getCmsgSizeAndFds(WriteRequestTag tag) const noexcept;

   private:
    std::unordered_map<const IOBuf*, SocketFds::ToSend> tagToFds_;
  };

  // Connects to `address` (no connect callback).
  AsyncFdSocket(EventBase* evb, const SocketAddress& address, uint32_t connectTimeout = 0);
  // Adopts a connected descriptor.
  AsyncFdSocket(EventBase* evb, NetworkSocket fd, const SocketAddress* peerAddress = nullptr);
  // Takes over another socket's connection; no descriptor state comes along.
  AsyncFdSocket(DoesNotMoveFdSocketState, AsyncSocket* sock);
  AsyncFdSocket(DoesNotMoveFdSocketState, AsyncSocket::UniquePtr sock);

  // Writes the chain and sends the descriptors with its first bytes. The
  // batch must carry the next number from injectSocketSeqNumIntoFdsToSend.
  virtual void writeChainWithFds(WriteCallback* callback, std::unique_ptr<IOBuf> buf, SocketFds fds,
                                 WriteFlags flags = WriteFlags::NONE);
  // Stamps the batch with the next send number and returns it; -1 when empty.
  int64_t injectSocketSeqNumIntoFdsToSend(SocketFds* fds);
  // The oldest received batch, or an empty one.
  SocketFds popNextReceivedFds();
  void swapFdReadStateWith(AsyncFdSocket* other);
  // Refused: this socket's own callback must stay installed.
  void setSendMsgParamCB(SendMsgParamsCallback* cb);

 protected:
  ~AsyncFdSocket() override;
  ReadResult performReadMsg(msghdr& msg, ReadCallback::ReadMode mode) override;

 private:
  class ReleaseFdsCallback;
  void setUpCallbacks();
  // Queues the batch a message carried; an error text when the control data was unusable.
  std::optional<std::string> enqueueFdsFromAncillaryData(const msghdr& msg);

  FdSendMsgParamsCallback sendMsgCob_;
  std::deque<SocketFds> receivedFdsQueue_;
  int64_t allocatedToSendFdsSeqNum_{0};
  int64_t sentFdsSeqNum_{0};
  int64_t receivedFdsSeqNum_{0};
  // Room for 253 descriptors (the kernel's limit per message).
  alignas(cmsghdr) unsigned char ctrlBuf_[CMSG_SPACE(253 * sizeof(int))];
};

} // namespace zelko

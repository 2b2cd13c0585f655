#include <zelko/io/async/fdsock/AsyncFdSocket.h>

#include <cstring>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/io/IOBuf.h>
#include <zelko/net/NetOps.h>

namespace zelko {

// Forgets the descriptors of a write once the socket is done with it,
// whether they went out or the write failed first.
class AsyncFdSocket::ReleaseFdsCallback : public AsyncWriter::WriteCallback {
 public:
  ReleaseFdsCallback(FdSendMsgParamsCallback* fds, WriteRequestTag tag, WriteCallback* inner)
      : fds_(fds), tag_(tag), inner_(inner) {}
  void writeStarting() noexcept override {
    if (inner_ != nullptr) {
      inner_->writeStarting();
    }
  }
  void writeSuccess() noexcept override {
    auto* inner = inner_;
    fds_->destroyFdsForWriteTag(tag_);
    delete this;
    if (inner != nullptr) {
      inner->writeSuccess();
    }
  }
  void writeErr(size_t bytesWritten, const AsyncSocketException& ex) noexcept override {
    auto* inner = inner_;
    fds_->destroyFdsForWriteTag(tag_);
    delete this;
    if (inner != nullptr) {
      inner->writeErr(bytesWritten, ex);
    }
  }
  ReleaseIOBufCallback* getReleaseIOBufCallback() noexcept override {
    return inner_ != nullptr ? inner_->getReleaseIOBufCallback() : nullptr;
  }

 private:
  FdSendMsgParamsCallback* fds_;
  WriteRequestTag tag_;
  WriteCallback* inner_;
};

// ---- send-side callback ---------------------------------------------------------

bool AsyncFdSocket::FdSendMsgParamsCallback::registerFdsForWriteTag(WriteRequestTag tag, SocketFds::ToSend&& fds) {
  VLOG(5) << "this=" << this << ", registerFdsForWriteTag() on " << fds.size() << " FDs for tag " << tag.buf;
  if (tag.buf == nullptr) {
    return false;
  }
  return tagToFds_.emplace(tag.buf, std::move(fds)).second;
}

void AsyncFdSocket::FdSendMsgParamsCallback::destroyFdsForWriteTag(WriteRequestTag tag) noexcept {
  auto it = tagToFds_.find(tag.buf);
  if (it == tagToFds_.end()) {
    return;
  }
  VLOG(5) << "this=" << this << ", destroyFdsForWriteTag() on " << it->second.size() << " FDs for tag " << tag.buf;
  tagToFds_.erase(it);
}

std::pair<size_t, const SocketFds::ToSend*> AsyncFdSocket::FdSendMsgParamsCallback::getCmsgSizeAndFds(
    WriteRequestTag tag) const noexcept {
  auto it = tagToFds_.find(tag.buf);
  if (it == tagToFds_.end()) {
    return {0, nullptr};
  }
  return {CMSG_SPACE(it->second.size() * sizeof(int)), &it->second};
}

uint32_t AsyncFdSocket::FdSendMsgParamsCallback::getAncillaryDataSize(WriteFlags /* flags */, WriteRequestTag tag,
                                                                      bool /* byteEventsEnabled */) noexcept {
  return static_cast<uint32_t>(getCmsgSizeAndFds(tag).first);
}

void AsyncFdSocket::FdSendMsgParamsCallback::getAncillaryData(WriteFlags /* flags */, void* data, WriteRequestTag tag,
                                                              bool /* byteEventsEnabled */) noexcept {
  auto [cmsgSpace, fds] = getCmsgSizeAndFds(tag);
  CHECK_NE(0u, cmsgSpace) << "0 != cmsgSpace";
  CHECK(data != nullptr) << "'cmsg' Must be non NULL";
  VLOG(4) << "this=" << this << ", getAncillaryData() sending " << fds->size() << " FDs";
  auto* cmsg = static_cast<cmsghdr*>(data);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(fds->size() * sizeof(int));
  auto* out = CMSG_DATA(cmsg);
  for (const auto& file : *fds) {
    int fd = file->fd();
    std::memcpy(out, &fd, sizeof(fd));
    out += sizeof(fd);
  }
}

void AsyncFdSocket::FdSendMsgParamsCallback::wroteBytes(WriteRequestTag tag) noexcept {
  auto it = tagToFds_.find(tag.buf);
  if (it == tagToFds_.end()) {
    LOG(ERROR) << "wroteBytes without a matching `getAncillaryData`?";
    return;
  }
  VLOG(5) << "this=" << this << ", FdSendMsgParamsCallback::wroteBytes() on " << it->second.size()
          << " FDs for tag " << tag.buf;
  tagToFds_.erase(it);
}

// ---- socket ---------------------------------------------------------------------

AsyncFdSocket::AsyncFdSocket(EventBase* evb, const SocketAddress& address, uint32_t connectTimeout)
    : AsyncSocket(evb) {
  setUpCallbacks();
  connect(nullptr, address, static_cast<int>(connectTimeout), emptySocketOptionMap, BindAddress(anyAddress()),
          std::string());
}

AsyncFdSocket::AsyncFdSocket(EventBase* evb, NetworkSocket fd, const SocketAddress* peerAddress)
    : AsyncSocket(evb, fd, 0, peerAddress) {
  setUpCallbacks();
}

AsyncFdSocket::AsyncFdSocket(DoesNotMoveFdSocketState, AsyncSocket* sock) : AsyncSocket(sock) {
  setUpCallbacks();
}

AsyncFdSocket::AsyncFdSocket(DoesNotMoveFdSocketState, AsyncSocket::UniquePtr sock) : AsyncSocket(std::move(sock)) {
  setUpCallbacks();
}

AsyncFdSocket::~AsyncFdSocket() {
  // Pending writes fail now, while the descriptor map they release is alive.
  closeNow();
}

void AsyncFdSocket::setUpCallbacks() {
  // Descriptors travel as ancillary data of our own sendmsg and recvmsg
  // calls, which the io_uring handles would bypass.
  useReadinessMode();
  AsyncSocket::setSendMsgParamCB(&sendMsgCob_);
}

void AsyncFdSocket::setSendMsgParamCB(SendMsgParamsCallback* /* cb */) {
  LOG(ERROR) << "AsyncFdSocket::setSendMsgParamCB is forbidden";
}

int64_t AsyncFdSocket::injectSocketSeqNumIntoFdsToSend(SocketFds* fds) {
  if (fds->empty()) {
    LOG(ERROR) << "Cannot inject sequence number into empty SocketFDs";
    return -1;
  }
  int64_t seqNum = allocatedToSendFdsSeqNum_;
  fds->setFdSocketSeqNumOnce(seqNum);
  allocatedToSendFdsSeqNum_ = detail::addSocketFdsSeqNum(allocatedToSendFdsSeqNum_, static_cast<int64_t>(fds->size()));
  return seqNum;
}

void AsyncFdSocket::writeChainWithFds(WriteCallback* callback, std::unique_ptr<IOBuf> buf, SocketFds fds,
                                      WriteFlags flags) {
  if (fds.empty()) {
    writeChain(callback, std::move(buf), flags);
    return;
  }
  DestructorGuard dg(this);
  auto fail = [&](const std::string& message) {
    failWrite("writeChainWithFds", callback, 0,
              AsyncSocketException(AsyncSocketException::INVALID_ARGUMENTS, withAddr(message)));
  };
  if (!buf || buf->computeChainDataLength() == 0) {
    fail("Cannot send FDs without at least 1 data byte");
    return;
  }
  auto toSend = fds.releaseToSendAndSeqNum();
  if (!toSend) {
    fail("Cannot send `SocketFds` that is in `Received` state");
    return;
  }
  auto& [files, seqNum] = *toSend;
  if (seqNum == SocketFds::kNoSeqNum) {
    fail("Sequence number must be set to send FDs");
    return;
  }
  if (seqNum != sentFdsSeqNum_) {
    fail(fmt::format("SeqNum of FDs did not match that of socket: {} vs {}", seqNum, sentFdsSeqNum_));
    return;
  }
  sentFdsSeqNum_ = detail::addSocketFdsSeqNum(sentFdsSeqNum_, static_cast<int64_t>(files.size()));
  WriteRequestTag tag{buf.get()};
  if (!sendMsgCob_.registerFdsForWriteTag(tag, std::move(files))) {
    fail("Buffer was already owned by this socket");
    return;
  }
  writeChain(new ReleaseFdsCallback(&sendMsgCob_, tag, callback), std::move(buf), flags);
}

AsyncSocket::ReadResult AsyncFdSocket::performReadMsg(msghdr& msg, ReadCallback::ReadMode mode) {
  if (msg.msg_iovlen == 0 || (preReceivedData_ && !preReceivedData_->empty()) || awaitingHandedOverData()) {
    return AsyncSocket::performReadMsg(msg, mode);
  }
  msg.msg_control = ctrlBuf_;
  msg.msg_controllen = sizeof(ctrlBuf_);
  ssize_t n = netops::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    return ReadResult(errno == EAGAIN ? -2 : -1);
  }
  appBytesReceived_ += static_cast<uint64_t>(n);
  if (auto error = enqueueFdsFromAncillaryData(msg)) {
    return ReadResult(-1, std::make_unique<AsyncSocketException>(AsyncSocketException::INTERNAL_ERROR, *error));
  }
  return ReadResult(n);
}

std::optional<std::string> AsyncFdSocket::enqueueFdsFromAncillaryData(const msghdr& msg) {
  auto received = detail::takeFdsFromControlData(msg);
  if (!received.error.empty()) {
    return received.error;
  }
  if (received.fds.empty()) {
    return std::nullopt;
  }
  size_t count = received.fds.size();
  SocketFds batch(std::move(received.fds));
  batch.setFdSocketSeqNumOnce(receivedFdsSeqNum_);
  VLOG(4) << "this=" << this << ", enqueueFdsFromAncillaryData() got " << count << " FDs with seq num "
          << receivedFdsSeqNum_ << ", prev queue size " << receivedFdsQueue_.size();
  receivedFdsSeqNum_ = detail::addSocketFdsSeqNum(receivedFdsSeqNum_, static_cast<int64_t>(count));
  receivedFdsQueue_.push_back(std::move(batch));
  return std::nullopt;
}

SocketFds AsyncFdSocket::popNextReceivedFds() {
  if (receivedFdsQueue_.empty()) {
    return SocketFds();
  }
  SocketFds fds = std::move(receivedFdsQueue_.front());
  receivedFdsQueue_.pop_front();
  return fds;
}

void AsyncFdSocket::swapFdReadStateWith(AsyncFdSocket* other) {
  std::swap(receivedFdsQueue_, other->receivedFdsQueue_);
  std::swap(receivedFdsSeqNum_, other->receivedFdsSeqNum_);
}

} // namespace zelko

#include <zelko/io/async/fdsock/SocketFds.h>

#include <cstring>
#include <limits>

#include <glog/logging.h>

namespace zelko {

namespace detail {

int64_t addSocketFdsSeqNum(int64_t a, int64_t b) noexcept {
  if (a < 0 || b < 0) {
    LOG(ERROR) << "Inputs must be nonnegative, got " << a << " + " << b;
    return -1;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (a > kMax - b) {
    return a - (kMax - b) - 1;
  }
  return a + b;
}

namespace {

// Walks control messages with explicit bounds: every header and its
// payload must lie inside the buffer the kernel filled.
template <typename Visit>
bool forEachControlMessage(const msghdr& msg, Visit&& visit) {
  auto* base = static_cast<const unsigned char*>(msg.msg_control);
  size_t total = msg.msg_control == nullptr ? 0 : msg.msg_controllen;
  size_t offset = 0;
  while (total >= sizeof(cmsghdr) && offset <= total - sizeof(cmsghdr)) {
    cmsghdr header;
    std::memcpy(&header, base + offset, sizeof(header));
    if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > total - offset) {
      return visit(header, nullptr, 0);
    }
    if (!visit(header, base + offset + CMSG_LEN(0), header.cmsg_len - CMSG_LEN(0))) {
      return false;
    }
    size_t next = CMSG_ALIGN(header.cmsg_len);
    if (next > total - offset) {
      break;
    }
    offset += next;
  }
  return true;
}

void takeAll(const unsigned char* data, size_t bytes, SocketFds::Received& out) {
  for (size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
    int fd;
    std::memcpy(&fd, data + i, sizeof(fd));
    out.emplace_back(fd, true);
  }
}

} // namespace

ReceivedFds takeFdsFromControlData(const msghdr& msg) {
  ReceivedFds result;
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    // Whatever fit is already ours: close it rather than leak it.
    SocketFds::Received arrived;
    forEachControlMessage(msg, [&](const cmsghdr& h, const unsigned char* data, size_t bytes) {
      if (data != nullptr && h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_RIGHTS) {
        takeAll(data, bytes, arrived);
      }
      return data != nullptr;
    });
    result.error = "Got MSG_CTRUNC because the `AsyncFdSocket` buffer was too small";
    return result;
  }
  bool ok = forEachControlMessage(msg, [&](const cmsghdr& h, const unsigned char* data, size_t bytes) {
    if (data == nullptr) {
      LOG(ERROR) << "Got truncated SCM_RIGHTS message: length=" << h.cmsg_len;
      return false;
    }
    if (h.cmsg_level != SOL_SOCKET) {
      LOG(ERROR) << "Unexpected cmsg_level=" << h.cmsg_level;
      return false;
    }
    if (h.cmsg_type != SCM_RIGHTS) {
      LOG(ERROR) << "Unexpected cmsg_type=" << h.cmsg_type;
      return false;
    }
    if (h.cmsg_len < CMSG_LEN(sizeof(int))) {
      LOG(ERROR) << "Got truncated SCM_RIGHTS message: length=" << h.cmsg_len;
      return false;
    }
    if (bytes % sizeof(int) != 0) {
      LOG(ERROR) << "Non-integer number of file descriptors: size=" << bytes;
      return false;
    }
    takeAll(data, bytes, result.fds);
    return true;
  });
  if (!ok) {
    result.fds.clear();  // closes what was taken so far
    result.error = "Failed to read FDs from msghdr.msg_control";
  }
  return result;
}

} // namespace detail

SocketFds::SocketFds(Received fds) {
  if (!fds.empty()) {
    fds_ = std::move(fds);
  }
}

SocketFds::SocketFds(ToSend fds) {
  if (!fds.empty()) {
    fds_ = std::move(fds);
  }
}

size_t SocketFds::size() const noexcept {
  if (const auto* r = std::get_if<Received>(&fds_)) {
    return r->size();
  }
  if (const auto* s = std::get_if<ToSend>(&fds_)) {
    return s->size();
  }
  return 0;
}

std::optional<std::pair<SocketFds::ToSend, int64_t>> SocketFds::releaseToSendAndSeqNum() {
  if (std::holds_alternative<std::monostate>(fds_)) {
    return std::nullopt;
  }
  if (std::holds_alternative<Received>(fds_)) {
    LOG(WARNING) << "releaseToSendAndSeqNum discarded received FDs";
    fds_ = std::monostate{};
    seqNum_ = kNoSeqNum;
    return std::nullopt;
  }
  auto out = std::make_pair(std::move(std::get<ToSend>(fds_)), seqNum_);
  fds_ = std::monostate{};
  seqNum_ = kNoSeqNum;
  return out;
}

SocketFds::Received SocketFds::releaseReceived() {
  Received out;
  if (auto* r = std::get_if<Received>(&fds_)) {
    out = std::move(*r);
    fds_ = std::monostate{};
    seqNum_ = kNoSeqNum;
  }
  return out;
}

void SocketFds::setFdSocketSeqNumOnce(int64_t seqNum) {
  if (empty()) {
    LOG(ERROR) << "Cannot set sequence number on empty SocketFds";
    return;
  }
  seqNum_ = seqNum;
}

} // namespace zelko

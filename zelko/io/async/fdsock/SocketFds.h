// A batch of file descriptors that travels with the bytes of a
// Unix-domain socket: either received (owned files) or to send (shared
// files), each batch numbered by how many descriptors went over the socket
// before it, so that the protocol can check a batch belongs to its message.
//   zelko::SocketFds fds(std::vector<std::shared_ptr<const zelko::File>>{file});
//   socket->injectSocketSeqNumIntoFdsToSend(&fds);
//   socket->writeChainWithFds(cb, std::move(buf), std::move(fds));
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zelko/File.h>

namespace zelko {

namespace detail {
// a + b modulo 2^63; -1 (with an error log) when either is negative.
int64_t addSocketFdsSeqNum(int64_t a, int64_t b) noexcept;
} // namespace detail

class SocketFds {
 public:
  using Received = std::vector<File>;
  using ToSend = std::vector<std::shared_ptr<const File>>;
  static constexpr int64_t kNoSeqNum = -1;

  SocketFds() = default;
  explicit SocketFds(Received fds);
  explicit SocketFds(ToSend fds);
  SocketFds(SocketFds&&) noexcept = default;
  SocketFds& operator=(SocketFds&&) noexcept = default;

  bool empty() const noexcept { return size() == 0; }
  size_t size() const noexcept;
  bool isReceived() const noexcept { return std::holds_alternative<Received>(fds_); }
  int64_t getFdSocketSeqNum() const noexcept { return seqNum_; }

  // The descriptors to send and their number; a received batch is
  // discarded (closed) with a warning and gives none.
  std::optional<std::pair<ToSend, int64_t>> releaseToSendAndSeqNum();
  // The received descriptors (empty for a batch to send); the holder is left empty.
  Received releaseReceived();
  void setFdSocketSeqNumOnce(int64_t seqNum);

 private:
  std::variant<std::monostate, Received, ToSend> fds_;
  int64_t seqNum_{kNoSeqNum};
};

namespace detail {

// What one received message carried in its control data.
struct ReceivedFds {
  SocketFds::Received fds;
  std::string error;  // empty on success; on error `fds` is empty and what arrived was closed
};

// Takes over every SCM_RIGHTS descriptor of `msg`'s control data. A
// truncated control buffer or a malformed control message is an error; the
// descriptors that did arrive are closed either way, never leaked.
ReceivedFds takeFdsFromControlData(const msghdr& msg);

} // namespace detail

} // namespace zelko

#include <zelko/io/async/fdsock/SocketFds.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

using namespace zelko;

namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openDevNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Sends one byte with SCM_RIGHTS control messages, one per group.
void sendGroups(int sock, const std::vector<std::vector<int>>& groups) {
  size_t space = 0;
  for (const auto& g : groups) {
    space += CMSG_SPACE(g.size() * sizeof(int));
  }
  std::vector<unsigned char> control(space, 0);
  char byte = 'x';
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  for (const auto& g : groups) {
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(g.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), g.data(), g.size() * sizeof(int));
    c = CMSG_NXTHDR(&msg, c);
  }
  ASSERT_EQ(::sendmsg(sock, &msg, 0), 1);
}

struct Received {
  detail::ReceivedFds fds;
  int flags{0};
};

Received receiveWithRoomFor(int sock, size_t controlBytes) {
  std::vector<unsigned char> control(controlBytes, 0);
  char byte;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.empty() ? nullptr : control.data();
  msg.msg_controllen = control.size();
  EXPECT_EQ(::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC), 1);
  return {detail::takeFdsFromControlData(msg), msg.msg_flags};
}

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

} // namespace

TEST(SocketFds, SequenceNumbersAddModulo63Bits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t a, b, sum;
  };
  const Case cases[] = {
      {0, 0, 0}, {2, 3, 5}, {kMax, 0, kMax}, {kMax, 1, 0}, {kMax - 1, 3, 1}, {kMax, kMax, kMax - 1},
      {-1, 1, -1}, {1, -5, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::addSocketFdsSeqNum(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

TEST(SocketFds, ToSendBatchIsReleasedOnceWithItsNumber) {
  auto file = std::make_shared<const File>(openDevNull(), true);
  SocketFds fds(SocketFds::ToSend{file, file});
  EXPECT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds.getFdSocketSeqNum(), SocketFds::kNoSeqNum);
  fds.setFdSocketSeqNumOnce(7);
  auto released = fds.releaseToSendAndSeqNum();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->first.size(), 2u);
  EXPECT_EQ(released->second, 7);
  EXPECT_TRUE(fds.empty());
  EXPECT_FALSE(fds.releaseToSendAndSeqNum());

  SocketFds none(SocketFds::ToSend{});
  EXPECT_TRUE(none.empty());
  none.setFdSocketSeqNumOnce(3);
  EXPECT_EQ(none.getFdSocketSeqNum(), SocketFds::kNoSeqNum);
}

TEST(SocketFds, ReceivedBatchOfferedForSendingIsClosed) {
  int fd = openDevNull();
  SocketFds::Received files;
  files.emplace_back(fd, true);
  SocketFds fds(std::move(files));
  EXPECT_TRUE(fds.isReceived());
  EXPECT_FALSE(fds.releaseToSendAndSeqNum());
  EXPECT_TRUE(fds.empty());
  EXPECT_FALSE(isOpen(fd));
}

TEST(SocketFds, TwoControlMessagesFormOneBatch) {
  SocketPair pair;
  int a = openDevNull();
  int b = openDevNull();
  int c = openDevNull();
  sendGroups(pair.fds[0], {{a}, {b, c}});
  auto got = receiveWithRoomFor(pair.fds[1], 1032);
  EXPECT_TRUE(got.fds.error.empty()) << got.fds.error;
  ASSERT_EQ(got.fds.fds.size(), 3u);
  for (const auto& f : got.fds.fds) {
    EXPECT_TRUE(isOpen(f.fd()));
  }
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST(SocketFds, TruncatedControlDataClosesWhatArrived) {
  SocketPair pair;
  std::vector<int> sent{openDevNull(), openDevNull(), openDevNull()};
  sendGroups(pair.fds[0], {sent});
  // Room for one descriptor: the kernel installs it and drops the rest.
  std::vector<int> before;
  for (int fd = 0; fd < 1024; ++fd) {
    if (isOpen(fd)) {
      before.push_back(fd);
    }
  }
  auto got = receiveWithRoomFor(pair.fds[1], CMSG_SPACE(sizeof(int)));
  EXPECT_NE(got.flags & MSG_CTRUNC, 0);
  EXPECT_EQ(got.fds.error, "Got MSG_CTRUNC because the `AsyncFdSocket` buffer was too small");
  EXPECT_TRUE(got.fds.fds.empty());
  std::vector<int> after;
  for (int fd = 0; fd < 1024; ++fd) {
    if (isOpen(fd)) {
      after.push_back(fd);
    }
  }
  EXPECT_EQ(after, before);
  for (int fd : sent) {
    ::close(fd);
  }
}

TEST(SocketFds, MalformedControlMessagesFailAndCloseTakenDescriptors) {
  struct Case {
    const char* name;
    int level;
    int type;
    size_t payload;  // bytes after the header
    size_t claimedLen;  // 0: the real length
  };
  const Case cases[] = {
      {"wrong level", IPPROTO_IP, SCM_RIGHTS, sizeof(int), 0},
      {"wrong type", SOL_SOCKET, SCM_CREDENTIALS, sizeof(int), 0},
      {"no descriptor", SOL_SOCKET, SCM_RIGHTS, 0, 0},
      {"partial descriptor", SOL_SOCKET, SCM_RIGHTS, sizeof(int) + 2, 0},
      {"length past the buffer", SOL_SOCKET, SCM_RIGHTS, sizeof(int), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int good = openDevNull();
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int)) + CMSG_SPACE(c.payload), 0);
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* first = CMSG_FIRSTHDR(&msg);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SCM_RIGHTS;
    first->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(first), &good, sizeof(int));
    cmsghdr* second = CMSG_NXTHDR(&msg, first);
    ASSERT_NE(second, nullptr);
    second->cmsg_level = c.level;
    second->cmsg_type = c.type;
    second->cmsg_len = c.claimedLen != 0 ? c.claimedLen : CMSG_LEN(c.payload);
    auto got = detail::takeFdsFromControlData(msg);
    EXPECT_EQ(got.error, "Failed to read FDs from msghdr.msg_control");
    EXPECT_TRUE(got.fds.empty());
    EXPECT_FALSE(isOpen(good));
  }
}

TEST(SocketFds, NoControlDataIsNoBatch) {
  msghdr msg{};
  auto got = detail::takeFdsFromControlData(msg);
  EXPECT_TRUE(got.error.empty());
  EXPECT_TRUE(got.fds.empty());
}

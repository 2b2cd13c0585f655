#include <zelko/net/NetOps.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace zelko;

TEST(NetOps, InetAtonStoresAllOnesForNoneAndBadText) {
  struct Case {
    const char* text;
    int result;
    uint32_t addr;
  };
  for (Case c : {Case{"10.0.0.1", 1, htonl(0x0A000001)}, Case{"255.255.255.255", 0, 0xFFFFFFFF},
                 Case{"not an address", 0, 0xFFFFFFFF}}) {
    in_addr a{};
    EXPECT_EQ(netops::inet_aton(c.text, &a), c.result) << c.text;
    EXPECT_EQ(a.s_addr, c.addr) << c.text;
  }
}

TEST(NetOps, LoopbackExchangeThroughWrappers) {
  NetworkSocket srv = netops::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(srv, NetworkSocket());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(netops::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(netops::listen(srv, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(netops::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  NetworkSocket cli = netops::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(netops::connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  NetworkSocket acc = netops::accept(srv, nullptr, nullptr);
  ASSERT_NE(acc, NetworkSocket());
  EXPECT_EQ(netops::send(cli, "ping", 4, 0), 4);
  netops::PollDescriptor pd{acc, POLLIN, 0};
  EXPECT_EQ(netops::poll(&pd, 1, 1000), 1);
  char buf[8] = {};
  EXPECT_EQ(netops::recv(acc, buf, sizeof(buf), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(netops::shutdown(cli, SHUT_WR), 0);
  EXPECT_EQ(netops::recv(acc, buf, sizeof(buf), 0), 0);
  for (auto s : {acc, cli, srv}) {
    EXPECT_EQ(netops::close(s), 0);
  }
}

TEST(NetOps, BlockingModeAndCloseOnExec) {
  NetworkSocket sv[2];
  ASSERT_EQ(netops::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(netops::set_socket_non_blocking(sv[0]), 0);
  EXPECT_TRUE(::fcntl(sv[0].toFd(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(netops::set_socket_blocking(sv[0]), 0);
  EXPECT_FALSE(::fcntl(sv[0].toFd(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(netops::set_socket_close_on_exec(sv[0]), 0);
  EXPECT_EQ(::fcntl(sv[0].toFd(), F_GETFD), FD_CLOEXEC);
  netops::close(sv[0]);
  netops::close(sv[1]);
  EXPECT_EQ(netops::set_socket_non_blocking(sv[0]), -1);  // closed

  NetworkSocket keep[2] = {NetworkSocket(7), NetworkSocket(8)};
  EXPECT_EQ(netops::socketpair(-1, SOCK_STREAM, 0, keep), -1);
  EXPECT_EQ(keep[0].toFd(), 7);
  EXPECT_EQ(keep[1].toFd(), 8);
}

TEST(NetOps, ControlMessagesBuildAndWalk) {
  alignas(cmsghdr) char ctrl[64] = {};
  netops::Msgheader m;
  m.setCmsgPtr(ctrl);
  m.setCmsgLen(15);
  EXPECT_EQ(m.cmsgFirstHrd(), nullptr);
  m.setCmsgLen(16);
  EXPECT_EQ(reinterpret_cast<char*>(m.cmsgFirstHrd()), ctrl);
  m.setCmsgLen(0);
  m.incrCmsgLen(4);
  EXPECT_EQ(m.getMsg()->msg_controllen, 24u);
  cmsghdr* first = m.getFirstOrNextCmsgHeader(nullptr);
  first->cmsg_len = CMSG_LEN(4);
  m.incrCmsgLen(4);
  EXPECT_EQ(m.getMsg()->msg_controllen, 48u);
  cmsghdr* second = m.getFirstOrNextCmsgHeader(first);
  ASSERT_NE(second, nullptr);
  second->cmsg_len = CMSG_LEN(4);
  EXPECT_EQ(m.getFirstOrNextCmsgHeader(second), nullptr);
  // A zero length ends the walk.
  first->cmsg_len = 0;
  EXPECT_EQ(m.getFirstOrNextCmsgHeader(first), nullptr);
}

TEST(NetOps, SendmsgCarriesDescriptorOverUnixSocket) {
  NetworkSocket sv[2];
  ASSERT_EQ(netops::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  char data = 'x';
  iovec iov{&data, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  netops::Msgheader out;
  out.setIovecs(&iov, 1);
  out.setCmsgPtr(ctrl);
  out.setCmsgLen(0);
  out.incrCmsgLen(sizeof(int));
  cmsghdr* c = out.getFirstOrNextCmsgHeader(nullptr);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pipefd[1], sizeof(int));
  ASSERT_EQ(netops::sendmsg(sv[0], out.getMsg(), 0), 1);

  char got = 0;
  iovec in_iov{&got, 1};
  alignas(cmsghdr) char in_ctrl[CMSG_SPACE(sizeof(int))] = {};
  netops::Msgheader in;
  in.setIovecs(&in_iov, 1);
  in.setCmsgPtr(in_ctrl);
  in.setCmsgLen(sizeof(in_ctrl));
  ASSERT_EQ(netops::recvmsg(sv[1], in.getMsg(), 0), 1);
  cmsghdr* rc = in.getFirstOrNextCmsgHeader(nullptr);
  ASSERT_NE(rc, nullptr);
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(rc), sizeof(int));
  EXPECT_EQ(::write(passed, "z", 1), 1);
  char z = 0;
  EXPECT_EQ(::read(pipefd[0], &z, 1), 1);
  EXPECT_EQ(z, 'z');
  for (int fd : {pipefd[0], pipefd[1], passed}) {
    ::close(fd);
  }
  netops::close(sv[0]);
  netops::close(sv[1]);
}

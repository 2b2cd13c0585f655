#include <zelko/SocketAddress.h>

#include <linux/vm_sockets.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include <zelko/io/SocketOptionMap.h>
#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(SocketAddress, IpPortTextForms) {
  struct Case {
    const char* text;
    const char* describe;
  } cases[] = {{"10.0.0.1:8080", "10.0.0.1:8080"}, {"[::1]:80", "[::1]:80"}, {"::1:80", "[::1]:80"}};
  for (auto& c : cases) {
    SocketAddress a;
    a.setFromIpPort(StringPiece(c.text));
    EXPECT_EQ(a.describe(), c.describe);
  }
  SocketAddress zoned;
  zoned.setFromIpPort(StringPiece("[fe80::1%1]:80"));
  EXPECT_EQ(zoned.getIPAddress().asV6().getScopeId(), 1);
  EXPECT_EQ(zoned.describe(), "[" + zoned.getAddressStr() + "]:80");
  SocketAddress a;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.setFromIpPort(StringPiece("10.0.0.1")); }),
            "expected a host and port string of the form \"<host>:<port>\"");
  try {
    a.setFromIpPort("no-such-host.invalid", 80);
    ADD_FAILURE() << "a name resolved without lookup";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to resolve address for 'no-such-host.invalid'", 0), 0u) << e.what();
  }
  EXPECT_EQ(a.describe(), "<uninitialized address>") << "a failure leaves the value alone";
}

TEST(SocketAddress, UnixPathsAndRecords) {
  SocketAddress a;
  std::string p108(108, 'p');
  a.setFromPath(p108);
  EXPECT_EQ(a.getPath(), p108);
  EXPECT_EQ(a.getActualSize(), 110u);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.setFromPath(std::string(109, 'p')); }),
            "socket path too large to fit into sockaddr_un");
  SocketAddress anon;
  anon.setFromPath("");
  EXPECT_EQ(anon.describe(), "<anonymous unix address>");
  EXPECT_FALSE(anon == anon);

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, "/tmp/a", 6);
  SocketAddress fromRecord;
  fromRecord.setFromSockaddr(reinterpret_cast<sockaddr*>(&un), 20);
  EXPECT_EQ(fromRecord.getActualSize(), 8u);
  EXPECT_EQ(fromRecord.getPath(), "/tmp/a");
  sockaddr_un abs{};
  abs.sun_family = AF_UNIX;
  std::memcpy(abs.sun_path + 1, "abc", 3);
  SocketAddress abstractAddr;
  abstractAddr.setFromSockaddr(reinterpret_cast<sockaddr*>(&abs), 20);
  EXPECT_EQ(abstractAddr.getActualSize(), 20u);
  EXPECT_EQ(abstractAddr.describe(), "<abstract unix address>");
  SocketAddress copy = fromRecord;
  EXPECT_EQ(copy, fromRecord);
  SocketAddress moved = std::move(copy);
  EXPECT_EQ(moved, fromRecord);
}

TEST(SocketAddress, ShortRecordsAreRejectedNeverOverread) {
  struct Case {
    sa_family_t family;
    socklen_t len;
    const char* message;
  } cases[] = {
      {AF_INET, 1, "SocketAddress::setFromSockaddr() called with length too short for a sockaddr"},
      {AF_INET, 15, "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in"},
      {AF_INET6, 27, "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in6"},
      {AF_VSOCK, 2, "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_vm"},
      {AF_VSOCK, 15, "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_vm"},
      {AF_UNIX, 111, "SocketAddress::setFromSockaddr() called with length too long for a sockaddr_un"},
      {AF_APPLETALK, 16, "SocketAddress::setFromSockaddr() called with unsupported address type"},
  };
  for (auto& c : cases) {
    // The record lives at the very end of a heap block of exactly `len` bytes,
    // so any read past it shows up under the address sanitizer.
    std::vector<uint8_t> block(std::max<socklen_t>(c.len, 2));
    std::memcpy(block.data(), &c.family, sizeof(c.family));
    SocketAddress a;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { a.setFromSockaddr(reinterpret_cast<const sockaddr*>(block.data()), c.len); }),
              c.message);
  }
  sockaddr_vm vm{};
  vm.svm_family = AF_VSOCK;
  vm.svm_cid = 3;
  vm.svm_port = 1234;
  SocketAddress a;
  a.setFromSockaddr(reinterpret_cast<sockaddr*>(&vm), sizeof(vm));
  EXPECT_EQ(a.describe(), "[3:1234]");
  a.setFromVsockCIDPort(2, 1234);
  EXPECT_EQ(a.describe(), "[host:1234]");
  a.setFromVsockCIDPort(1, 5);
  EXPECT_TRUE(a.isLoopbackAddress());
  sockaddr_in sin{};
  sin.sin_family = AF_UNIX;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.setFromSockaddr(reinterpret_cast<sockaddr*>(&sin)); }),
            "SocketAddress::setFromSockaddr(): the address length must be explicitly specified when setting AF_UNIX "
            "addresses");
}

TEST(SocketAddress, RecordsRoundTripAndUninitialized) {
  SocketAddress empty;
  EXPECT_EQ(empty.getActualSize(), 16u);
  sockaddr_storage ss;
  EXPECT_THROW(empty.getAddress(&ss), std::bad_variant_access);
  for (const char* text : {"1.2.3.4", "fe80::1", "::ffff:1.2.3.4"}) {
    SocketAddress a(text, 443);
    socklen_t len = a.getAddress(&ss);
    SocketAddress back;
    back.setFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_EQ(back, a) << text;
    EXPECT_EQ(back.hash(), a.hash()) << text;
    EXPECT_EQ(SocketAddress::getPortFrom(reinterpret_cast<sockaddr*>(&ss)), 443);
  }
}

TEST(SocketAddress, EqualityOrderingAndConversion) {
  SocketAddress mapped("::ffff:1.2.3.4", 80), v4("1.2.3.4", 80);
  EXPECT_NE(mapped, v4);
  EXPECT_TRUE(mapped.tryConvertToIPv4());
  EXPECT_EQ(mapped, v4);
  EXPECT_EQ(mapped.hash(), v4.hash());
  EXPECT_FALSE(v4.tryConvertToIPv4());
  EXPECT_THROW(v4.convertToIPv4(), std::invalid_argument);
  SocketAddress v6("::1", 1), vs;
  vs.setFromVsockCIDPort(3, 1);
  EXPECT_LT(v4, v6);
  EXPECT_LT(v6, vs);
  EXPECT_LT(SocketAddress("1.2.3.4", 80), SocketAddress("0.0.0.1", 81));
  EXPECT_THROW((void)(vs < vs), std::invalid_argument);
  EXPECT_TRUE(SocketAddress("10.1.2.3", 1).prefixMatch(SocketAddress("10.1.9.9", 2), 16));
  EXPECT_FALSE(SocketAddress("10.1.2.3", 1).prefixMatch(SocketAddress("10.1.9.9", 2), 24));
  EXPECT_FALSE(SocketAddress("10.1.2.3", 1).prefixMatch(SocketAddress("::1", 2), 0));
  EXPECT_EQ(messageOf<InvalidAddressFamilyException>([] { SocketAddress().isPrivateAddress(); }), "empty address");
  std::set<SocketAddress> keys{SocketAddress("1.1.1.1", 1), SocketAddress("1.1.1.1", 1), SocketAddress("::1", 1)};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(SocketAddress, FromConnectedSocket) {
  auto listener = netops::socket(AF_INET, SOCK_STREAM, 0);
  SocketAddress bindAddr("127.0.0.1", 0);
  sockaddr_storage ss;
  socklen_t len = bindAddr.getAddress(&ss);
  ASSERT_EQ(netops::bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0);
  SocketAddress local;
  local.setFromLocalAddress(listener);
  EXPECT_EQ(local.getAddressStr(), "127.0.0.1");
  EXPECT_NE(local.getPort(), 0);
  EXPECT_THROW(local.setFromPeerAddress(listener), std::system_error);
  netops::close(listener);
}

// ---- socket options ----------------------------------------------------------

TEST(SocketOptionMap, ApplyValidateAndCompare) {
  using Pos = SocketOptionKey::ApplyPos;
  SocketOptionMap m;
  m.insert({{SOL_SOCKET, SO_RCVBUF, Pos::POST_BIND}, 65536});
  m.insert({{SOL_SOCKET, SO_RCVBUF, Pos::PRE_BIND}, 1});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first.applyPos, Pos::POST_BIND);

  auto s = netops::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(applySocketOptions(s, {{{SOL_SOCKET, SO_KEEPALIVE, Pos::PRE_BIND}, 1}}, Pos::POST_BIND), 0);
  int v = 0;
  socklen_t vl = sizeof(v);
  netops::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  EXPECT_EQ(v, 0) << "a pre-bind option is not applied at post-bind";
  SocketOptionMap failing{{{SOL_SOCKET, SO_KEEPALIVE, Pos::POST_BIND}, 1},
                          {{IPPROTO_TCP, 0, Pos::POST_BIND}, 1},
                          {{IPPROTO_TCP, TCP_NODELAY, Pos::POST_BIND}, 1}};
  EXPECT_NE(applySocketOptions(s, failing, Pos::POST_BIND), 0);
  netops::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  EXPECT_EQ(v, 1) << "options before the failure stay applied";
  netops::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &vl);
  EXPECT_EQ(v, 0) << "options after the failure are not applied";
  // A string value goes to the kernel as raw bytes of its own length.
  char devname[IFNAMSIZ] = {};
  SocketOptionKey bindDev{SOL_SOCKET, SO_BINDTODEVICE, Pos::POST_BIND};
  EXPECT_EQ(bindDev.apply(s, std::string("lo")), geteuid() == 0 ? 0 : -1);
  (void)devname;
  netops::close(s);

  SocketOptionMap mixed{{{IPPROTO_IP, IP_TOS, Pos::PRE_BIND}, 1},
                        {{IPPROTO_IPV6, IPV6_TCLASS, Pos::PRE_BIND}, 1},
                        {{SOL_SOCKET, SO_REUSEADDR, Pos::PRE_BIND}, 1},
                        {{255, 1, Pos::PRE_BIND}, 1},
                        {{IPPROTO_TCP, TCP_NODELAY, Pos::POST_BIND}, 1}};
  struct Case {
    sa_family_t family;
    std::set<int> levels;
  } cases[] = {{AF_INET, {IPPROTO_IP, SOL_SOCKET}},
               {AF_INET6, {IPPROTO_IPV6, SOL_SOCKET}},
               {AF_UNIX, {SOL_SOCKET}}};
  for (auto& c : cases) {
    std::set<int> got;
    for (auto& [k, val] : validateSocketOptions(mixed, c.family, Pos::PRE_BIND)) {
      got.insert(k.level);
    }
    EXPECT_EQ(got, c.levels);
  }
  EXPECT_EQ(SocketOptionValue(-5).toString(), "-5");
  EXPECT_EQ(SocketOptionValue(std::string("abc")).toString(), "abc");
  EXPECT_TRUE(SocketOptionValue(1) == 1);
  EXPECT_FALSE(SocketOptionValue(1) == std::string("1"));
  EXPECT_THROW(SocketOptionValue(1).asString(), std::bad_variant_access);
}

} // namespace
} // namespace zelko

#include <zelko/IPAddress.h>
#include <zelko/MacAddress.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <testing/sdk/Command.h>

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

// ---- differential tests against python's ipaddress --------------------------

std::vector<std::string> candidateTexts() {
  std::vector<std::string> out = {
      "1.2.3.4", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4 ", " 1.2.3.4", "[1.2.3.4]",
      "01.2.3.4", "1.2.3.04", "1..2.3", "1.2.3.4.5", "0x1.2.3.4", "127.0.0.1", "169.254.1.1", "224.0.0.1",
      "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", ":::", "1:::2", "fe80::1",
      "FE80::ABCD", "::ffff:1.2.3.4", "::ffff:0102:0304", "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001",
      "2001:db8:0:0:1:0:0:1", "ff02::1", "fc00::1", "1:0:0:1:0:0:0:1", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
      "g::1", "12345::1", "1:2", "", ":", "2002:c000:0201::1", "::ffff:256.1.1.1", "0:0:0:0:0:0:0:0",
      "1:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:1", "1:2:0:0:3:4:0:0"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 300; ++i) {
    uint8_t b[16];
    for (auto& x : b) {
      // Mostly zero bytes so that compression cases are common.
      x = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
    }
    char buf[INET6_ADDRSTRLEN];
    if (i % 3 == 0) {
      out.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    } else {
      std::string full;
      for (int g = 0; g < 8; ++g) {
        unsigned group = (b[2 * g] << 8) | b[2 * g + 1];
        full += i % 2 ? fmt::format("{:x}", group) : fmt::format("{:04X}", group);
        if (g != 7) {
          full += ':';
        }
      }
      out.push_back(full);
      ::inet_ntop(AF_INET6, b, buf, sizeof(buf));
      out.push_back(buf);
    }
  }
  return out;
}

struct PyAnswer {
  std::string v4, v6, net;
};

std::vector<PyAnswer> askPython(const std::vector<std::string>& texts) {
  char path[] = "/tmp/ipaddr_inputs_XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(path);
    for (auto& t : texts) {
      f << t << "\n";
    }
  }
  // One line per input: v4 verdict, v6 verdict, network verdict (strict=False).
  std::string script = R"PY(
import ipaddress, socket, sys
def v4(s):
    try:
        a = ipaddress.IPv4Address(s)
    except ValueError:
        return "bad"
    return "%s|%d%d%d|%s" % (a, a.is_loopback, a.is_multicast, a.is_link_local, a.reverse_pointer)
def v6(s):
    if "%" in s:
        return "skip"
    t = s[1:-1] if len(s) > 1 and s[0] == "[" and s[-1] == "]" else s
    try:
        a = ipaddress.IPv6Address(t)
    except ValueError:
        return "bad"
    text = socket.inet_ntop(socket.AF_INET6, a.packed)
    return "%s|%s|%d%d%d%d|%s" % (text, a.exploded, a.is_loopback, a.is_multicast, a.is_link_local,
                                  a.ipv4_mapped is not None, a.reverse_pointer)
def net(s):
    for plen in ("/8", "/64", "/0"):
        pass
    try:
        n = ipaddress.ip_network(s + "/24" if ":" not in s else s + "/64", strict=False)
    except ValueError:
        return "bad"
    return str(n.network_address) + "/" + str(n.prefixlen)
for line in open(sys.argv[1]):
    s = line.rstrip("\n")
    print(v4(s) + "\t" + v6(s) + "\t" + net(s))
)PY";
  std::string scriptPath = std::string(path) + ".py";
  std::ofstream(scriptPath) << script;
  auto r = vesk::testing::runCommand("/usr/bin/python3 " + scriptPath + " " + path);
  std::remove(path);
  std::remove(scriptPath.c_str());
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<PyAnswer> answers;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    PyAnswer a;
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    a.v4 = line.substr(0, t1);
    a.v6 = line.substr(t1 + 1, t2 - t1 - 1);
    a.net = line.substr(t2 + 1);
    answers.push_back(a);
  }
  return answers;
}

TEST(IPAddressDifferential, AgreesWithPythonIpaddressAndInetNtop) {
  auto texts = candidateTexts();
  auto answers = askPython(texts);
  ASSERT_EQ(answers.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& s = texts[i];
    SCOPED_TRACE("input '" + s + "'");
    auto v4 = IPAddressV4::tryFromString(s);
    if (answers[i].v4 == "bad") {
      EXPECT_FALSE(v4.hasValue());
    } else {
      ASSERT_TRUE(v4.hasValue());
      auto a = v4.value();
      EXPECT_EQ(answers[i].v4, fmt::format("{}|{:d}{:d}{:d}|{}", a.str(), a.isLoopback(), a.isMulticast(),
                                           a.isLinkLocal(), a.toInverseArpaName()));
      EXPECT_EQ(IPAddressV4::fromInverseArpaName(a.toInverseArpaName()), a);
    }
    auto v6 = IPAddressV6::tryFromString(s);
    if (answers[i].v6 == "bad") {
      EXPECT_FALSE(v6.hasValue());
    } else if (answers[i].v6 != "skip") {
      ASSERT_TRUE(v6.hasValue());
      auto a = v6.value();
      EXPECT_EQ(answers[i].v6, fmt::format("{}|{}|{:d}{:d}{:d}{:d}|{}", a.str(), a.toFullyQualified(),
                                           a.isLoopback(), a.isMulticast(), a.isLinkLocal(), a.isIPv4Mapped(),
                                           a.toInverseArpaName()));
      EXPECT_EQ(IPAddressV6::fromInverseArpaName(a.toInverseArpaName()), a);
    }
    auto net = IPAddress::tryCreateNetwork(s, s.find(':') == std::string::npos ? 24 : 64);
    if (answers[i].net == "bad") {
      // python also accepts forms that the platform parsers refuse; only the reverse must not happen
      if (net.hasValue()) {
        ADD_FAILURE() << "we accepted a network python refuses";
      }
    } else if (net.hasValue()) {
      EXPECT_EQ(answers[i].net, IPAddress::networkToString(net.value()));
    }
  }
}

// ---- IPv4 ------------------------------------------------------------------

TEST(IPAddressV4, ParsesOnlyStrictDottedQuad) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4", true}, {"1.2.3", false}, {"1.2.3.4 ", false}, {"[1.2.3.4]", false}, {"", false}};
  for (auto& c : cases) {
    EXPECT_EQ(IPAddressV4::validate(c.text), c.ok) << c.text;
  }
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV4("1.2.3"); }), "Invalid IPv4 address '1.2.3'");
}

TEST(IPAddress, EmbeddedNulNeverHidesTrailingText) {
  for (std::string text : {std::string("1.2.3.4\0evil", 12), std::string("::1\0:zz", 7), std::string("[::1\0]", 6),
                           std::string("01:fe80::1%02\0:", 15)}) {
    EXPECT_FALSE(IPAddress::tryFromString(text).hasValue()) << text;
    EXPECT_FALSE(IPAddressV4::validate(text));
    EXPECT_FALSE(IPAddressV6::validate(text));
  }
}

TEST(IPAddressV4, LongMaskAndArpaConversions) {
  EXPECT_EQ(IPAddressV4::fromLongHBO(0x01020304).str(), "1.2.3.4");
  EXPECT_EQ(IPAddressV4::fromLong(0x01020304).str(), "4.3.2.1");
  EXPECT_EQ(IPAddressV4::toLongHBO("1.2.3.4"), 0x01020304u);
  IPAddressV4 a("10.1.2.3");
  EXPECT_EQ(a.mask(0).str(), "0.0.0.0");
  EXPECT_EQ(a.mask(32), a);
  EXPECT_EQ(a.mask(15).str(), "10.0.0.0");
  EXPECT_EQ(messageOf<IPAddressFormatException>([&] { a.mask(33); }), "numBits(33) > bitsCount(32)");
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV4::fetchMask(33); }), "IPv4 addresses are 32 bits");
  EXPECT_EQ(a.toInverseArpaName(), "3.2.1.10.in-addr.arpa");
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV4::fromInverseArpaName("2.1.10.in-addr.arpa"); }),
            "Invalid input. Got 2.1.10");
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV4::fromInverseArpaName("in-addr.arpa"); }),
            "input does not end with '.in-addr.arpa': 'in-addr.arpa'");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.getNthMSByte(4); }),
            "Byte index must be <= 3 for addresses of type: AF_INET");
  uint8_t five[5] = {};
  EXPECT_EQ(messageOf<IPAddressFormatException>([&] { IPAddressV4::fromBinary(ByteRange(five, 5)); }),
            "Invalid IPv4 binary data: length must be 4 bytes, got 5");
}

TEST(IPAddressV4, ClassificationRanges) {
  struct Case {
    const char* text;
    bool priv, nonroutable;
  } cases[] = {{"100.64.0.1", true, true},        {"100.128.0.1", false, false}, {"192.0.1.1", false, false},
               {"192.0.2.1", false, true},        {"255.255.255.255", false, true}, {"240.0.0.1", false, true},
               {"172.31.255.255", true, true},    {"172.32.0.0", false, false},  {"0.1.2.3", false, true},
               {"198.19.255.255", false, true},   {"223.255.255.255", false, false}};
  for (auto& c : cases) {
    IPAddressV4 a(c.text);
    EXPECT_EQ(a.isPrivate(), c.priv) << c.text;
    EXPECT_EQ(a.isNonroutable(), c.nonroutable) << c.text;
  }
}

TEST(IPAddressV4, LongestCommonPrefix) {
  struct Case {
    const char *a;
    uint8_t am;
    const char* b;
    uint8_t bm;
    const char* prefix;
    uint8_t len;
  } cases[] = {{"10.0.0.0", 8, "10.1.0.0", 16, "10.0.0.0", 8},
               {"192.168.1.1", 32, "192.168.1.129", 32, "192.168.1.0", 24},
               {"0.0.0.0", 0, "255.0.0.0", 8, "0.0.0.0", 0},
               {"128.0.0.0", 32, "0.0.0.0", 32, "0.0.0.0", 0},
               {"1.2.3.4", 32, "1.2.3.4", 32, "1.2.3.4", 32}};
  for (auto& c : cases) {
    auto r = IPAddressV4::longestCommonPrefix({IPAddressV4(c.a), c.am}, {IPAddressV4(c.b), c.bm});
    EXPECT_EQ(r.first.str(), c.prefix);
    EXPECT_EQ(r.second, c.len);
  }
  EXPECT_EQ(messageOf<std::invalid_argument>([] {
              IPAddressV4::longestCommonPrefix({IPAddressV4(), 33}, {IPAddressV4(), 8});
            }),
            "Invalid mask length: 33. Mask length must be <= 32");
}

// ---- IPv6 ------------------------------------------------------------------

TEST(IPAddressV6, ParsesBracketsZonesAndMappedForms) {
  EXPECT_EQ(IPAddressV6("[::1]"), IPAddressV6("::1"));
  EXPECT_FALSE(IPAddressV6::validate("["));
  EXPECT_FALSE(IPAddressV6::validate(":"));
  IPAddressV6 zoned("fe80::1%1");
  EXPECT_EQ(zoned.getScopeId(), 1);
  char ifname[IF_NAMESIZE];
  std::string expectZone = ::if_indextoname(1, ifname) ? ifname : "1";
  EXPECT_EQ(zoned.str(), "fe80::1%" + expectZone);
  EXPECT_EQ(zoned.mask(64).getScopeId(), 0);
  IPAddressV6 mapped("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.isIPv4Mapped());
  EXPECT_EQ(mapped.createIPv4().str(), "1.2.3.4");
  EXPECT_EQ(mapped.hash(), IPAddressV4("1.2.3.4").hash());
  EXPECT_EQ(IPAddressV4("0.0.0.0").hash(), IPAddressV6("::ffff:0.0.0.0").hash());
  EXPECT_NE(IPAddressV6("::2").hash(), IPAddressV6("::1").hash());
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV6("::1").createIPv4(); }),
            "addr is not v4-to-v6-mapped");
  EXPECT_EQ(messageOf<IPAddressFormatException>([] { IPAddressV6("::1").mask(129); }),
            "numBits(129) > bitCount(128)");
}

TEST(IPAddressV6, TypesMacsAndSpecialAddresses) {
  EXPECT_EQ(IPAddressV6("2001:0:1::1").type(), IPAddressV6::TYPE_TEREDO);
  EXPECT_EQ(IPAddressV6("2001:1::1").type(), IPAddressV6::TYPE_NORMAL);
  EXPECT_EQ(IPAddressV6("2002:c000:0201::1").getIPv4For6To4().str(), "192.0.2.1");
  EXPECT_EQ(messageOf<std::runtime_error>([] { IPAddressV6("::1").getIPv4For6To4(); }),
            "Invalid IP '::1': not a 6to4 address");
  MacAddress mac("00:11:22:33:44:55");
  IPAddressV6 ll(IPAddressV6::LinkLocalTag{}, mac);
  EXPECT_EQ(ll.str(), "fe80::211:22ff:fe33:4455");
  EXPECT_EQ(ll.getMacAddressFromLinkLocal(), mac);
  IPAddressV6 global("2001::211:22ff:fe33:4455");
  EXPECT_FALSE(global.getMacAddressFromLinkLocal().has_value());
  EXPECT_EQ(global.getMacAddressFromEUI64(), mac);
  EXPECT_EQ(IPAddressV6("2001:db8::1:2:3").getSolicitedNodeAddress().str(), "ff02::1:ff02:3");
  EXPECT_TRUE(IPAddressV6("ff02::1").isLinkLocalBroadcast());
  EXPECT_FALSE(IPAddressV6("ff02::1%2").isLinkLocalBroadcast());
  EXPECT_TRUE(IPAddressV6("ff0e::1").isRoutable());
  EXPECT_TRUE(IPAddressV6("2001:db8::1").isRoutable());
  EXPECT_FALSE(IPAddressV6("fc00::1").isRoutable());
  EXPECT_EQ(messageOf<std::invalid_argument>([] { IPAddressV6().getNthMSByte(16); }),
            "Byte index must be <= 15 for addresses of type: AF_INET6");
  std::string arpa = IPAddressV6("2001:db8::1").toInverseArpaName();
  auto dot = arpa.find(".ip6.arpa");
  std::string body = arpa.substr(0, dot);
  std::string shortBody = body.substr(2) + ".ip6.arpa"; // 31 labels
  EXPECT_EQ(messageOf<IPAddressFormatException>([&] { IPAddressV6::fromInverseArpaName(shortBody); }),
            "Invalid input. Got '" + body.substr(2) + "'");
}

// ---- family-independent addresses and networks -------------------------------

TEST(IPAddress, FamiliesEqualityOrderingAndHash) {
  EXPECT_TRUE(IPAddress::tryFromString("1.2.3.4").value().isV4());
  EXPECT_TRUE(IPAddress::tryFromString("::ffff:1.2.3.4").value().isV6());
  EXPECT_EQ(IPAddress::tryFromString("localhost").error(), IPAddressFormatError::BAD_FAMILY);
  EXPECT_EQ(IPAddress::tryFromString("1.2.3").error(), IPAddressFormatError::BAD_ADDRESS);
  IPAddress v4("1.2.3.4"), mapped("::ffff:1.2.3.4");
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(v4 <=> mapped, std::strong_ordering::equal);
  EXPECT_EQ(v4.hash(), mapped.hash());
  EXPECT_LT(v4, IPAddress("::ffff:1.2.3.5"));
  EXPECT_GT(v4, IPAddress("::1.2.3.5"));
  EXPECT_GT(IPAddress(), IPAddress("0.0.0.0"));
  EXPECT_GT(IPAddress(), IPAddress("::"));
  EXPECT_EQ(IPAddress(), IPAddress());
  EXPECT_EQ(IPAddress().toJson(), "{family:'AF_UNSPEC', addr:'', hash:0}");
  sockaddr sa{};
  sa.sa_family = 40;
  EXPECT_EQ(messageOf<InvalidAddressFamilyException>([&] { IPAddress{&sa}; }),
            "Address family sa_family_t(40) is not AF_INET or AF_INET6");
  EXPECT_EQ(messageOf<InvalidAddressFamilyException>([] { IPAddress().isLoopback(); }), "empty address");
}

TEST(IPAddress, CreateNetworkResultsAndErrors) {
  struct Ok {
    const char* text;
    int dflt;
    bool mask;
    const char* expect;
  } oks[] = {{"10.1.2.3/8", -1, true, "10.0.0.0/8"},    {"10.1.2.3/8", -1, false, "10.1.2.3/8"},
             {"10.1.2.3", -1, true, "10.1.2.3/32"},     {"10.1.2.3", 24, true, "10.1.2.0/24"},
             {"fe80::1%1/64", -1, true, "fe80::/64"},   {"10.0.0.0/\t8 ", -1, true, "10.0.0.0/8"},
             {"2001:db8::/32", -1, true, "2001:db8::/32"}};
  for (auto& c : oks) {
    EXPECT_EQ(IPAddress::networkToString(IPAddress::createNetwork(c.text, c.dflt, c.mask)), c.expect) << c.text;
  }
  struct Bad {
    const char* text;
    int dflt;
    const char* message;
  } bads[] = {{"10.0.0.0/33", -1, "CIDR value '33' is > network bit count '32'"},
              {"10.0.0.0/x", -1, "Mask value 'x' not a valid mask"},
              {"10.0.0.0/", -1, "Mask value '' not a valid mask"},
              {"10.0.0.0/256", -1, "Mask value '256' not a valid mask"},
              {"10.0.0.0/-1", -1, "Mask value '-1' not a valid mask"},
              {"10.0.0.0/8/8", -1, "Invalid ipSlashCidr specified. Expected IP/CIDR format, got '10.0.0.0/8/8'"},
              {"10.0.0/8", -1, "Invalid IP address 10.0.0"},
              {"10.0.0.0", 40, "CIDR value '40' is > network bit count '32'"}};
  for (auto& c : bads) {
    EXPECT_EQ(messageOf<IPAddressFormatException>([&] { IPAddress::createNetwork(c.text, c.dflt); }), c.message);
  }
  EXPECT_THROW(IPAddress::createNetwork("10.0.0.0", 256), std::range_error);
}

TEST(IPAddress, SubnetTestsAcrossFamilies) {
  EXPECT_TRUE(IPAddress("192.0.2.1").inSubnet(IPAddress("2002:c000:200::"), 24));
  EXPECT_EQ(messageOf<IPAddressFormatException>(
                [] { IPAddress("192.0.2.1").inSubnet(IPAddress("2002:c000:200::"), 40); }),
            "IPv4 addresses are 32 bits");
  EXPECT_TRUE(IPAddress("2002:c000:201::1").inSubnet(IPAddress("192.0.2.0"), 24));
  EXPECT_FALSE(IPAddress("::1").inSubnet(IPAddress("192.0.2.0"), 24));
  uint8_t mask2[2] = {255, 255};
  EXPECT_TRUE(IPAddress("10.1.200.200").inSubnetWithMask(IPAddress("10.1.0.0"), ByteRange(mask2, 2)));
  EXPECT_EQ(messageOf<std::invalid_argument>([] {
              IPAddress::longestCommonPrefix({IPAddress("1.2.3.4"), 8}, {IPAddress("::1"), 8});
            }),
            "Can't compute longest common prefix between addresses of differentfamilies. Passed: AF_INET and "
            "AF_INET6");
  EXPECT_TRUE(IPAddress("10.9.9.9").inSubnet("10.0.0.0/8"));
}

// ---- MAC -------------------------------------------------------------------

TEST(MacAddress, LenientParsingTable) {
  struct Case {
    const char* text;
    const char* expect; // null: error text follows
    const char* why;
  } cases[] = {{"00:11:22:33:44:55", "00:11:22:33:44:55", nullptr},
               {"00-11-22-33-44-55", "00:11:22:33:44:55", nullptr},
               {"001122334455", "00:11:22:33:44:55", nullptr},
               {"0:11:22:33:44:55", "00:11:22:33:44:55", nullptr},
               {"0:1:2:3:4:5", "00:01:02:03:04:05", nullptr},
               {"1::2:3:4:5:6", "01:02:03:04:05:06", nullptr},
               {"01:02:03:04:05:6:", "01:02:03:04:05:06", nullptr},
               {"AB:CD:EF:01:23:45", "ab:cd:ef:01:23:45", nullptr},
               {"1:::2:3:4:5:6", nullptr, "contains non-hex digit"},
               {"01:02:03:04:05:06:", nullptr, "found trailing characters"},
               {"01:02:03:04:05", nullptr, "not enough digits"},
               {"", nullptr, "not enough digits"},
               {"01:02:03:04:05:", nullptr, "not enough digits"},
               {":01:02:03:04:05:06", nullptr, "contains non-hex digit"}};
  for (auto& c : cases) {
    MacAddress m("11:11:11:11:11:11");
    if (c.expect) {
      m.setFromString(c.text);
      EXPECT_EQ(m.toString(), c.expect) << c.text;
    } else {
      EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.setFromString(c.text); }),
                fmt::format("invalid MAC address '{}': {}", c.text, c.why));
      EXPECT_FALSE(m.trySetFromString(c.text).hasValue());
      EXPECT_EQ(m.toString(), "11:11:11:11:11:11") << "unchanged after failure";
    }
  }
  uint8_t five[5] = {};
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { MacAddress::fromBinary(ByteRange(five, 5)); }),
            "MAC address must be 6 bytes long, got 5");
  EXPECT_EQ(MacAddress::createMulticast(IPAddressV6("ff02::1:ff00:1")).toString(), "33:33:ff:00:00:01");
  EXPECT_EQ(MacAddress::BROADCAST.toString(), "ff:ff:ff:ff:ff:ff");
}

} // namespace
} // namespace zelko

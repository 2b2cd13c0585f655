#include <projects/pelmora/client_sdk/mdns/detail/Message.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace mdns_cpp;
using Bytes = std::vector<std::uint8_t>;

// A small DNS message writer, independent of the engine's own.
struct Msg {
  Bytes b;
  Msg(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar, std::uint16_t flags = 0x8400) {
    u16(0);
    u16(flags);
    u16(qd);
    u16(an);
    u16(ns);
    u16(ar);
  }
  Msg& u16(std::uint16_t v) {
    b.push_back(v >> 8);
    b.push_back(v & 0xFF);
    return *this;
  }
  Msg& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Msg& name(const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      auto label = dotted.substr(start, dot - start);
      b.push_back(static_cast<std::uint8_t>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
      if (dot == std::string::npos) {
        break;
      }
      start = dot + 1;
    }
    b.push_back(0);
    return *this;
  }
  Msg& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Msg& record(const std::string& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& rdata) {
    name(owner).u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(rdata.size()));
    return raw(rdata);
  }
};

struct Delivered {
  std::string name;
  EntryType section;
  std::uint64_t ttl;
  Record record;
};

std::vector<Delivered> parse(const Bytes& bytes) {
  std::vector<Delivered> out;
  detail::processReply(bytes.data(), bytes.size(), "10.0.0.9:5353", [&](Entry e, Record r) {
    EXPECT_EQ(e.sender, "10.0.0.9:5353");
    out.push_back({e.name, e.type, e.ttl, std::move(r)});
    return false;
  });
  return out;
}

TEST(MdnsMessage, RecordsAreDecodedByType) {
  struct Case {
    const char* what;
    std::uint16_t type;
    Bytes rdata;
    Record expected;
  };
  const std::vector<Case> cases = {
      {"A", 1, {192, 168, 1, 10}, ARecord{"192.168.1.10"}},
      {"A of 6 bytes", 1, {1, 2, 3, 4, 5, 6}, ARecord{"0.0.0.0"}},
      {"AAAA", 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AaaaRecord{"2001:db8::1"}},
      {"AAAA of 4 bytes", 28, {1, 2, 3, 4}, AaaaRecord{"::"}},
      {"SRV", 33, {0, 1, 0, 2, 0x1A, 0x70, 2, 'h', '1', 5, 'l', 'o', 'c', 'a', 'l', 0},
       SrvRecord{1, 2, 6768, "h1.local."}},
      {"SRV too short", 33, {0, 1, 0, 2, 0x1A, 0x70, 0}, SrvRecord{0, 0, 0, ""}},
  };
  for (const auto& c : cases) {
    Msg m(0, 1, 0, 0);
    m.record("h1.local", c.type, 120, c.rdata);
    auto got = parse(m.b);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].name, "h1.local.") << c.what;
    EXPECT_EQ(got[0].ttl, 120u) << c.what;
    ASSERT_EQ(got[0].record.index(), c.expected.index()) << c.what;
    if (auto* a = std::get_if<ARecord>(&got[0].record)) {
      EXPECT_EQ(a->address, std::get<ARecord>(c.expected).address) << c.what;
    } else if (auto* aaaa = std::get_if<AaaaRecord>(&got[0].record)) {
      EXPECT_EQ(aaaa->address, std::get<AaaaRecord>(c.expected).address) << c.what;
    } else if (auto* srv = std::get_if<SrvRecord>(&got[0].record)) {
      const auto& want = std::get<SrvRecord>(c.expected);
      EXPECT_EQ(srv->priority, want.priority) << c.what;
      EXPECT_EQ(srv->weight, want.weight) << c.what;
      EXPECT_EQ(srv->port, want.port) << c.what;
      EXPECT_EQ(srv->name, want.name) << c.what;
    }
  }
}

TEST(MdnsMessage, SectionsTtlsAndSkippedTypes) {
  Msg m(1, 2, 1, 1);
  m.name("_x._tcp.local").u16(12).u16(1);
  m.record("a.local", 1, 0, {1, 1, 1, 1});
  m.record("c.local", 5, 10, {0}); // CNAME: not delivered, the rest is
  m.record("b.local", 1, 7, {2, 2, 2, 2});
  m.record("d.local", 1, 9, {3, 3, 3, 3});
  auto got = parse(m.b);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].section, EntryType::Answer);
  EXPECT_EQ(got[0].ttl, 0u);
  EXPECT_EQ(got[1].section, EntryType::Authority);
  EXPECT_EQ(got[1].name, "b.local.");
  EXPECT_EQ(got[2].section, EntryType::Additional);
}

TEST(MdnsMessage, MalformedDatagramsDeliverOnlyWhatLiesWithin) {
  Msg two(2, 1, 0, 0);
  two.name("a.local").u16(12).u16(1).name("b.local").u16(12).u16(1).record("h.local", 1, 1, {1, 2, 3, 4});
  EXPECT_TRUE(parse(two.b).empty()) << "two questions: ignored whole";

  Msg good(0, 2, 0, 0);
  good.record("h.local", 1, 1, {1, 2, 3, 4}).record("i.local", 1, 1, {5, 6, 7, 8});
  for (std::size_t cut = 0; cut < good.b.size(); ++cut) {
    Bytes truncated(good.b.begin(), good.b.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = parse(truncated);
    std::size_t firstEnd = 12 + 9 + 10 + 4;
    EXPECT_EQ(got.size(), cut >= firstEnd ? 1u : 0u) << "cut at " << cut;
  }

  Msg rdlengthPast(0, 1, 0, 0);
  rdlengthPast.name("h.local").u16(1).u16(1).u32(1).u16(200).raw({1, 2, 3, 4});
  EXPECT_TRUE(parse(rdlengthPast.b).empty());
}

TEST(MdnsMessage, NamesFollowPointersAndStopOnLoopsAndOutsideTargets) {
  // PTR data "box" + pointer to the question name _x._tcp.local. at 12.
  Msg ptr(1, 1, 0, 0);
  ptr.name("_x._tcp.local").u16(12).u16(1);
  ptr.raw({0xC0, 12}).u16(12).u16(1).u32(60).u16(6).raw({3, 'b', 'o', 'x', 0xC0, 12});
  auto got = parse(ptr.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "_x._tcp.local.");
  EXPECT_EQ(std::get<PtrRecord>(got[0].record).name, "box._x._tcp.local.");

  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pointer to itself", {0xC0, 0}, 0, ""},
      {"label then pointer back", {1, 'a', 0xC0, 0}, 0, std::string()},
      {"pointer outside", {0xC0, 50}, 0, ""},
      {"half a pointer", {1, 'a', 0xC0}, 0, ""},
      {"label past the end", {5, 'a', 'b'}, 0, ""},
      {"empty name", {0}, 0, ""},
      {"plain", {1, 'a', 2, 'b', 'c', 0}, 0, "a.bc."},
  };
  for (const auto& c : cases) {
    std::string name = getString(c.message.data(), c.message.size(), c.offset, 0);
    if (std::string(c.what) == "label then pointer back") {
      // The loop keeps adding "a." until the room is full.
      EXPECT_EQ(name.size(), 256u) << c.what;
      EXPECT_EQ(name.substr(0, 4), "a.a.") << c.what;
    } else {
      EXPECT_EQ(name, c.expected) << c.what;
    }
  }
}

TEST(MdnsMessage, TxtStringsBecomeKeyValuePairs) {
  Bytes rdata;
  for (const std::string& s : std::vector<std::string>{"a=1", "b=", "=c", "d", "a=2", std::string("e\x01=x", 4)}) {
    rdata.push_back(static_cast<std::uint8_t>(s.size()));
    rdata.insert(rdata.end(), s.begin(), s.end());
  }
  Msg m(0, 1, 0, 0);
  m.record("i._x._tcp.local", 16, 1, rdata);
  auto got = parse(m.b);
  ASSERT_EQ(got.size(), 1u);
  const auto& entries = std::get<TxtRecord>(got[0].record).entries;
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("a"), "2");
  EXPECT_EQ(entries.at("b"), "");
}

TEST(MdnsMessage, AnnouncementCarriesPtrSrvAndAddressRecords) {
  detail::AnnouncedService service{"_x._tcp.local.", "h1", "", 6768, 5354, {}};
  sockaddr_storage address{};
  ASSERT_TRUE(stringToSockaddr("192.168.1.10", &address));
  auto message = detail::buildServiceAnswer(2048, 0x1234, service, address, false);
  ASSERT_TRUE(message);
  EXPECT_EQ(detail::readU16(message->data()), 0) << "multicast form has ID 0";
  EXPECT_EQ(detail::readU16(message->data() + 2), 0x8400);
  auto got = parse(*message);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "_x._tcp.local.");
  EXPECT_EQ(std::get<PtrRecord>(got[0].record).name, "h1._x._tcp.local.");
  EXPECT_EQ(got[1].name, "h1._x._tcp.local.");
  EXPECT_EQ(std::get<SrvRecord>(got[1].record).name, "h1.local.");
  EXPECT_EQ(std::get<SrvRecord>(got[1].record).port, 6768);
  EXPECT_EQ(got[2].name, "h1.local.");
  EXPECT_EQ(std::get<ARecord>(got[2].record).address, "192.168.1.10");
  for (const auto& d : got) {
    EXPECT_EQ(d.ttl, 60u);
  }
  auto unicast = detail::buildServiceAnswer(256, 0x1234, service, address, true);
  ASSERT_TRUE(unicast);
  EXPECT_EQ(detail::readU16(unicast->data()), 0x1234);
  EXPECT_EQ(parse(*unicast).size(), 3u);
  // A 255-byte text fits an announcement but not a 256-byte answer.
  service.txtRecord = std::string(255, 't');
  EXPECT_TRUE(detail::buildServiceAnswer(2048, 0, service, address, false));
  EXPECT_FALSE(detail::buildServiceAnswer(256, 0, service, address, true));
}

TEST(MdnsMessage, QuestionsTheResponderConsiders) {
  Msg qu(1, 0, 0, 0, 0);
  qu.b[0] = 0x12;
  qu.b[1] = 0x34;
  qu.name("_x._tcp.local").u16(12).u16(0x8001);
  auto questions = detail::readQuestions(qu.b.data(), qu.b.size());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].queryId, 0x1234);
  EXPECT_EQ(questions[0].qclass, 0x8001);

  Msg any(1, 0, 0, 0, 0);
  any.name("_x._tcp.local").u16(12).u16(255);
  EXPECT_TRUE(detail::readQuestions(any.b.data(), any.b.size()).empty());

  Msg enumFirst(2, 0, 0, 0, 0);
  enumFirst.name("_services._dns-sd._udp.local").u16(12).u16(1).name("_x._tcp.local").u16(12).u16(1);
  EXPECT_TRUE(detail::readQuestions(enumFirst.b.data(), enumFirst.b.size()).empty());

  auto answer = detail::buildDiscoveryAnswer("_x._tcp.local.");
  ASSERT_TRUE(answer);
  std::vector<std::string> names;
  detail::processDiscoveryReply(answer->data(), answer->size(), "s", [&](Entry, Record r) {
    names.push_back(std::get<PtrRecord>(r).name);
    return false;
  });
  EXPECT_EQ(names, std::vector<std::string>{"_x._tcp.local."});
  EXPECT_FALSE(detail::buildDiscoveryAnswer(std::string(179, 'x')));
}

TEST(MdnsAddress, TextsVisibilityAndUnknownFamilies) {
  sockaddr_storage a{};
  ASSERT_TRUE(stringToSockaddr("10.0.0.2", &a));
  reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(5353);
  EXPECT_EQ(ipAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), "10.0.0.2:5353");
  reinterpret_cast<sockaddr_in*>(&a)->sin_port = 0;
  EXPECT_EQ(ipAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), "10.0.0.2");
  ASSERT_TRUE(stringToSockaddr("fe80::1", &a));
  reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(5353);
  EXPECT_EQ(ipAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in6)), "[fe80::1]:5353");
  EXPECT_FALSE(stringToSockaddr("fe80::1%eth0", &a));

  struct Case {
    const char* text;
    bool visible;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", false}, {"127.0.0.2", true}, {"::1", false},
                                         {"::ffff:127.0.0.1", false}, {"fe80::1", true}}) {
    ASSERT_TRUE(stringToSockaddr(c.text, &a));
    EXPECT_EQ(isExternallyVisible(reinterpret_cast<sockaddr*>(&a)), c.visible) << c.text;
  }

  // An address of a family the engine cannot serve is skipped, not fatal.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(mDnsSocket::open(reinterpret_cast<sockaddr*>(&local), 5353));
  EXPECT_FALSE(isExternallyVisible(reinterpret_cast<sockaddr*>(&local)));
}

} // namespace

// Discovery values, the streaming data-type identifiers, and the interface
// monitor inside a private network namespace.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/StreamingDataTypeHelper.h>
#include <projects/pelmora/client_sdk/sdk/internal/DiscoverySession.h>
#include <projects/pelmora/client_sdk/sdk/internal/NetworkInterfaceMonitor.h>
#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>

#include <testing/logging/CaptureSink.h>
#include <testing/net/NetworkNamespace.h>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pelmora::sdk {
namespace {

using namespace std::chrono_literals;
using internal::DiscoveredDevice;
using internal::DiscoverySession;
using internal::NetworkInterfaceMonitor;
using internal::NormalizedAddress;
using vesk::sdk::StreamingDataType;

TEST(StreamingDataTypes, TableRowsRoundTripAndFallbacksAreLogged) {
  const std::pair<std::uint16_t, StreamingDataType> rows[] = {
      {0x8001, StreamingDataType::Audio},       {0x8005, StreamingDataType::WifiBeacon},
      {0x8008, StreamingDataType::BatteryStatus}, {0x8009, StreamingDataType::Speech},
      {0x8010, StreamingDataType::Slam},        {0x8011, StreamingDataType::EyeTrack},
      {0x8012, StreamingDataType::Rgb},         {0x8020, StreamingDataType::Imu},
      {0x8021, StreamingDataType::Baro},        {0x8022, StreamingDataType::Magneto},
      {0x8030, StreamingDataType::EyeGaze},     {0x8031, StreamingDataType::HandTracking},
      {0x8032, StreamingDataType::Vio},         {0x8033, StreamingDataType::VioHighFrequency}};
  for (const auto& [id, type] : rows) {
    EXPECT_EQ(getMessageId(type), id);
    EXPECT_EQ(getStreamingDataType(id), type);
  }
  EXPECT_EQ(getMessageId(getStreamingDataType(0x8016)), 0x8010);

  auto& capture = dovu::logging::testing::CaptureSink::instance();
  capture.begin();
  EXPECT_EQ(getMessageId(StreamingDataType::TimeSync), 512);
  EXPECT_EQ(getMessageId(StreamingDataType::Unknown), 1);
  EXPECT_EQ(getMessageId(static_cast<StreamingDataType>(0x6)), 6);
  EXPECT_EQ(getStreamingDataType(0x8017), StreamingDataType::Unknown);
  auto messages = capture.messages();
  capture.end();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Does not support converting to QUILLAN id 512 yet");
  EXPECT_EQ(messages[3], "Does not support converting from QUILLAN id 32791 yet");
}

TEST(StreamingDataTypes, CameraFrameTests) {
  struct Case {
    std::uint16_t id;
    bool camera;
    bool core;
  };
  for (const auto& c : std::vector<Case>{{0x800F, false, false}, {0x8010, true, true}, {0x8013, true, true},
                                         {0x8014, true, false}, {0x8015, true, true}, {0x8016, true, true},
                                         {0x8017, true, false}, {0x8018, false, false}, {0x0010, false, false},
                                         {0xFFFF, false, false}}) {
    EXPECT_EQ(msg_is_camera_frame(c.id), c.camera) << std::hex << c.id;
    EXPECT_EQ(msg_is_core_camera_frame(c.id), c.core) << std::hex << c.id;
  }
}

TEST(NormalizeMdnsSerial, OnlyAWellFormedLastSuffixIsRemoved) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"X (12)", "X"}, {"X (1) (2)", "X (1)"}, {"X (1)(2)", "X (1)(2)"},
                                         {"X ()", "X ()"}, {"X(2)", "X(2)"}, {"X (a)", "X (a)"},
                                         {"X (2) ", "X (2) "}, {" (5)", ""}, {"ABC123", "ABC123"}, {"", ""}}) {
    EXPECT_EQ(normalizeMdnsSerial(c.in), c.out) << c.in;
  }
}

NormalizedAddress v6(const char* text, std::uint32_t scope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  address.sin6_scope_id = scope;
  address.sin6_port = htons(99);
  return NormalizedAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address));
}

NormalizedAddress v4(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(99);
  inet_pton(AF_INET, text, &address.sin_addr);
  return NormalizedAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address));
}

TEST(NormalizedAddress, KeysOrderingAndClassification) {
  EXPECT_NE(v6("fe80::1", 3), v6("fe80::1", 0));
  EXPECT_LT(v4("10.0.0.1"), v6("::", 0));
  EXPECT_LT(v4("10.0.0.1"), v4("10.0.0.2"));
  EXPECT_LT(v4("9.255.255.255"), v4("10.0.0.0")) << "bytes compare unsigned, in network order";
  EXPECT_EQ(v4("10.0.0.1"), v4("10.0.0.1")) << "ports are not part of the key";
  EXPECT_EQ(NormalizedAddress::fromSockaddr(nullptr).length, 0u);
  EXPECT_EQ(NormalizedAddress::fromSockaddr(nullptr).toString(), "<unknown>");

  struct Case {
    NormalizedAddress address;
    bool loopback;
    bool linkLocal;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{v4("127.5.0.1"), true, false, "127.5.0.1"},
                                         {v4("169.254.3.4"), false, true, "169.254.3.4"},
                                         {v4("10.0.0.1"), false, false, "10.0.0.1"},
                                         {v6("::1", 0), true, false, "::1"},
                                         {v6("fe80::1", 2), false, true, "fe80::1"},
                                         {v6("febf::1", 0), false, true, "febf::1"},
                                         {v6("fec0::1", 0), false, false, "fec0::1"}}) {
    EXPECT_EQ(c.address.isLoopback(), c.loopback) << c.text;
    EXPECT_EQ(c.address.isLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(c.address.toString(), c.text);
  }
  auto scoped = boost::asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  EXPECT_EQ(NormalizedAddress::fromAsioAddress(scoped), v6("fe80::1", 3));
  auto global = boost::asio::ip::make_address_v6("2001:db8::1");
  global.scope_id(3);
  EXPECT_EQ(NormalizedAddress::fromAsioAddress(global), v6("2001:db8::1", 0));
  EXPECT_EQ(NormalizedAddress::fromAsioAddress(boost::asio::ip::make_address("10.0.0.1")), v4("10.0.0.1"));
}

TEST(DiscoverySession, FirstSourceWinsEmptyIdentifiersDropResultSorted) {
  EXPECT_TRUE(DiscoverySession().discover().empty());
  DiscoverySession session;
  session.addSource([] {
    std::this_thread::sleep_for(50ms); // finishes last, still wins
    return std::vector<DiscoveredDevice>{{"B", 1, "first"}, {"", 1, "nameless"}, {"B", 1, "repeat"}};
  });
  session.addSource([] { return std::vector<DiscoveredDevice>{{"B", 2, "second"}, {"A", 2, "second"}}; });
  auto devices = session.discover();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].identifier, "A");
  EXPECT_EQ(devices[1].identifier, "B");
  EXPECT_EQ(devices[1].detail, "first");
  EXPECT_EQ(session.discover().size(), 2u) << "sources rerun";

  std::atomic<bool> slowEnded{false};
  DiscoverySession failing;
  failing.addSource([]() -> std::vector<DiscoveredDevice> { throw std::runtime_error("boom"); });
  failing.addSource([&] {
    std::this_thread::sleep_for(100ms);
    slowEnded = true;
    return std::vector<DiscoveredDevice>{};
  });
  EXPECT_THROW(failing.discover(), std::runtime_error);
  EXPECT_TRUE(slowEnded) << "the other sources are waited for";
}

// Collects the monitor's reports for a test to wait on.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events; // "+addr" / "-addr"
  // IPv6 link-local addresses come and go with the link; only IPv4 is looked at.
  void add(std::string event) {
    if (event.find(':') != std::string::npos) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
  }
};

TEST(NetworkInterfaceMonitor, AddedAndRemovedAddressesReachTheCallbacks) {
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.78.0.1/24", "v1", "10.78.0.2/24");
    Reports reports;
    NetworkInterfaceMonitor monitor([&](const NormalizedAddress& a) { reports.add("+" + a.toString()); },
                                    [&](const NormalizedAddress& a) { reports.add("-" + a.toString()); });
    monitor.start();
    monitor.start(); // no second thread
    EXPECT_TRUE(monitor.isAddressPresent(v4("10.78.0.1")));
    vesk::testing::ip("link set v0 down"); // a flag change alone reports nothing
    vesk::testing::ip("link set v0 up");
    vesk::testing::ip("addr add 127.0.0.9/8 dev lo"); // loopback: nothing
    vesk::testing::ip("addr add 10.78.0.5/24 dev v0");
    ASSERT_TRUE(reports.waitFor(1));
    // One change both removing and adding reports the removal first.
    vesk::testing::ip("addr del 10.78.0.5/24 dev v0");
    vesk::testing::ip("addr add 10.78.0.6/24 dev v0");
    ASSERT_TRUE(reports.waitFor(3));
    std::this_thread::sleep_for(200ms);
    monitor.stop();
    monitor.stop();
    std::lock_guard<std::mutex> lock(reports.mutex);
    std::vector<std::string> expected = {"+10.78.0.5", "-10.78.0.5", "+10.78.0.6"};
    EXPECT_EQ(reports.events, expected);
    EXPECT_FALSE(monitor.isAddressPresent(v4("10.78.0.5")));
  });
}

} // namespace
} // namespace pelmora::sdk

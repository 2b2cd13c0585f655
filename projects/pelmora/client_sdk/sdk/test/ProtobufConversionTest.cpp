// Conversions from the glasses' replies to the SDK's records, at the edges of
// each rule: absent fields, out-of-range enumeration numbers, order.
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>

#include <projects/pelmora/proto/Schema.h>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>

#include <gtest/gtest.h>

namespace pelmora::sdk {
namespace {

using vesk::sdk::DeviceMode;
using vesk::sdk::DeviceState;

// Enumeration numbers the closed schema enums cannot hold arrive as unknown
// fields; these helpers put a raw number on the wire as the glasses would.
std::string varintField(int field, std::int64_t value) {
  std::string out(1, static_cast<char>(field << 3));
  auto v = static_cast<std::uint64_t>(value);
  do {
    char byte = static_cast<char>(v & 0x7f);
    v >>= 7;
    out.push_back(static_cast<char>(byte | (v ? 0x80 : 0)));
  } while (v);
  return out;
}

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& line : dovu::logging::testing::CaptureSink::instance().lines()) {
    if (line.channel == "PelmoraProtobufConversion") {
      out.push_back(line.message);
    }
  }
  return out;
}

TEST(DeviceStatusConversion, StateAndModeFromTheWire) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  struct Case {
    const char* name;
    std::optional<int> state; // raw numbers on the wire
    std::optional<int> mode;
    DeviceState expectedState;
    DeviceMode expectedMode;
  };
  // The schema's enumerations are closed: a number they do not define is
  // kept among the unknown fields and reads as absent.
  const Case cases[] = {
      {"empty", std::nullopt, std::nullopt, DeviceState::Unknown, DeviceMode::Research},
      {"ready partner", 0, 1, DeviceState::Ready, DeviceMode::Partner},
      {"not ready prototype", 1, 2, DeviceState::NotReady, DeviceMode::Prototype},
      {"deep sleep", 2, 0, DeviceState::DeepSleep, DeviceMode::Research},
      {"unknown state", 7, std::nullopt, DeviceState::Unknown, DeviceMode::Research},
      {"negative state", -1, std::nullopt, DeviceState::Unknown, DeviceMode::Research},
      {"unknown mode", std::nullopt, 5, DeviceState::Unknown, DeviceMode::Research},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.begin();
    std::string wire;
    if (c.mode) {
      wire += std::string("\xc0\x05", 2) + varintField(0, *c.mode).substr(1); // field 88, varint
    }
    if (c.state) {
      wire += std::string("\x88\x13", 2) + varintField(0, *c.state).substr(1); // field 305, varint
    }
    pelmora_proto::HmdStatusResponse received;
    ASSERT_TRUE(received.ParsePartialFromString(wire));
    auto status = toDeviceStatus(received);
    EXPECT_EQ(status.device_state, c.expectedState);
    EXPECT_EQ(status.device_mode, c.expectedMode);
    EXPECT_TRUE(warnings().empty());
    sink.end();
  }
}

TEST(DeviceStatusConversion, ModeNumbersOutsideTheEnumerationFallBackToPrototypeWithAWarning) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  EXPECT_EQ(toDeviceMode(static_cast<pelmora_proto::DeviceMode>(5)), DeviceMode::Prototype);
  EXPECT_EQ(toDeviceMode(static_cast<pelmora_proto::DeviceMode>(-3)), DeviceMode::Prototype);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Unknown device mode: 5", "Unknown device mode: -3"}));
  sink.end();
}

TEST(DeviceStatusConversion, FieldsAreCopiedAndAnEmptyReplyGivesDefaults) {
  pelmora_proto::HmdStatusResponse reply;
  reply.set_battery_level(4294967295u);
  reply.set_charger_connected(true);
  reply.set_charging(true);
  reply.set_wifi_enabled(true);
  reply.set_wifi_configured(true);
  reply.set_wifi_connected(true);
  reply.set_wifi_ip_address("10.0.0.2");
  reply.set_wifi_device_name("glasses");
  reply.set_wifi_ssid("net");
  reply.set_wifi_country_code("DE");
  reply.set_sanvir_logged_in(true);
  reply.set_developer_mode(true);
  reply.set_adb_enabled(true);
  reply.set_thermal_mitigation_triggered(true);
  reply.set_skin_temp_celsius(-12.5f);
  reply.set_default_recording_profile("p");
  reply.set_is_recording_allowed(true);
  reply.set_nux_completed(true);
  auto s = toDeviceStatus(reply);
  EXPECT_EQ(s.battery_level, 4294967295u);
  EXPECT_TRUE(s.charger_connected && s.charging && s.wifi_enabled && s.wifi_configured && s.wifi_connected);
  EXPECT_EQ(s.wifi_ip_address, "10.0.0.2");
  EXPECT_EQ(s.wifi_device_name, "glasses");
  EXPECT_EQ(s.wifi_ssid, "net");
  EXPECT_EQ(s.country_code, "DE");
  EXPECT_TRUE(s.logged_in && s.developer_mode && s.adb_enabled && s.thermal_mitigation_triggered);
  EXPECT_FLOAT_EQ(s.skin_temp_celsius, -12.5f);
  EXPECT_EQ(s.default_recording_profile, "p");
  EXPECT_TRUE(s.is_recording_allowed && s.nux_completed);

  auto empty = toDeviceStatus(pelmora_proto::HmdStatusResponse());
  EXPECT_EQ(empty.battery_level, 0u);
  EXPECT_FALSE(empty.charging);
  EXPECT_TRUE(empty.wifi_ssid.empty());
  EXPECT_EQ(empty.device_state, DeviceState::Unknown);
  EXPECT_EQ(empty.device_mode, DeviceMode::Research);
}

TEST(DeviceInfoConversion, CopiesTheThirteenFieldsAndNothingElse) {
  pelmora_proto::HmdVersionResponse reply;
  reply.set_board("b");
  reply.set_bootloader("bl");
  reply.set_brand("br");
  reply.set_device("d");
  reply.set_display("not carried");
  reply.set_host("h");
  reply.set_id("i");
  reply.set_manufacturer("m");
  reply.set_model("mo");
  reply.set_product("p");
  reply.set_serial("s");
  reply.set_time(18446744073709551615ull);
  reply.set_type("t");
  reply.set_user("u");
  auto info = toDeviceInfo(reply);
  EXPECT_EQ(info.board + info.bootloader + info.brand + info.device + info.host + info.id + info.manufacturer +
                info.model + info.product + info.serial + info.type + info.user,
            "bblbrdhimmopstu");
  EXPECT_EQ(info.time, 18446744073709551615ull);
  auto empty = toDeviceInfo(pelmora_proto::HmdVersionResponse());
  EXPECT_TRUE(empty.serial.empty());
  EXPECT_EQ(empty.time, 0u);
}

TEST(WifiConversion, StatusMapsAuthenticationsWhileScanKeepsRawNumbers) {
  // auth [0, 1, 2, 7]: 7 is no value of the schema's enumeration.
  std::string network = varintField(2, 0) + varintField(2, 1) + varintField(2, 2) + varintField(2, 7);
  pelmora_proto::WifiNetwork parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(std::string("\x0a\x03net", 5) + network));
  std::vector<int> raw(parsed.auth().begin(), parsed.auth().end());

  auto mapped = toWifiNetwork(parsed);
  EXPECT_EQ(mapped.ssid, "net");
  std::vector<WifiAuthentication> expectedMapped;
  for (int a : raw) {
    expectedMapped.push_back(toWifiAuth(a));
  }
  EXPECT_EQ(mapped.auth, expectedMapped);
  EXPECT_FALSE(mapped.signal.has_value());

  for (auto [in, out] : {std::pair{0, WifiAuthentication::NONE}, std::pair{1, WifiAuthentication::NONE},
                         std::pair{2, WifiAuthentication::EAP}, std::pair{3, WifiAuthentication::WPA},
                         std::pair{4, WifiAuthentication::WEP}, std::pair{7, WifiAuthentication::NONE},
                         std::pair{-1, WifiAuthentication::NONE}}) {
    EXPECT_EQ(toWifiAuth(in), out) << in;
  }

  pelmora_proto::WifiScanResponse scan;
  *scan.add_networks() = parsed;
  auto result = toWifiScanResult(scan);
  ASSERT_EQ(result.networks.size(), 1u);
  std::vector<WifiAuthentication> expectedRaw;
  for (int a : raw) {
    expectedRaw.push_back(static_cast<WifiAuthentication>(a));
  }
  EXPECT_EQ(result.networks[0].auth, expectedRaw);
  EXPECT_EQ(result.networks[0].signal, 0);
  EXPECT_TRUE(result.device_mac_address.empty());
  EXPECT_TRUE(toWifiScanResult(pelmora_proto::WifiScanResponse()).networks.empty());
}

TEST(WifiConversion, StatusPresenceAndReachability) {
  pelmora_proto::WifiStatusResponse empty;
  auto none = toWifiStatus(empty);
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.network.ssid.empty());
  EXPECT_FALSE(none.reachability.has_value());

  pelmora_proto::WifiStatusResponse reply;
  reply.set_enabled(true);
  reply.mutable_network()->set_ssid("cur");
  reply.mutable_network()->set_signal_level(-70);
  reply.set_reachability(pelmora_proto::CAPTIVE_PORTAL);
  for (const char* name : {"k1", "k2", "k3"}) {
    reply.add_known_networks()->set_ssid(name);
  }
  auto status = toWifiStatus(reply);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.network.ssid, "cur");
  EXPECT_EQ(status.network.signal, -70);
  EXPECT_EQ(status.reachability, ReachabilityStatus::CaptivePortal);
  ASSERT_EQ(status.known_networks.size(), 3u);
  EXPECT_EQ(status.known_networks[2].ssid, "k3");

  // Numbers the enumeration does not define arrive as absent: read as 0.
  for (auto [in, out] : {std::pair{0, ReachabilityStatus::Unknown}, std::pair{5, ReachabilityStatus::CaptivePortal},
                         std::pair{9, ReachabilityStatus::Unknown}, std::pair{-1, ReachabilityStatus::Unknown}}) {
    pelmora_proto::WifiCheckReachabilityResponse check;
    ASSERT_TRUE(check.ParsePartialFromString(varintField(1, in)));
    EXPECT_EQ(toReachabilityStatus(check), out) << in;
  }
}

TEST(RecordingConversion, SizesAndMetadataDefaultWhenAbsentAndDuplicatesStay) {
  pelmora_proto::ListRecordingsResponse reply;
  auto* a = reply.add_recording();
  a->set_name("same");
  auto* b = reply.add_recording();
  b->set_name("same");
  b->set_size(18446744073709551615ull);
  b->set_metadata("{}");
  auto list = toRecordingInfoList(reply);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_TRUE(list[0].metadata.empty());
  EXPECT_EQ(list[1].size, 18446744073709551615ull);
  EXPECT_EQ(list[1].metadata, "{}");
}

TEST(ProfileConversion, FullListHasThreeKeysAndPublicListOnlyCategoriesWithPublicProfiles) {
  pelmora_proto::DataFlowProfileListResponse empty;
  auto full = toRecordingProfileList(empty);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_TRUE(full["cloud"].profiles.empty() && full["native"].hash.empty() && full["user"].profiles.empty());
  EXPECT_TRUE(toPublicRecordingProfileList(empty).empty());

  pelmora_proto::DataFlowProfileListResponse reply;
  reply.mutable_native()->set_hash("nh");
  for (int i = 0; i < 3; ++i) {
    auto* p = reply.mutable_native()->add_profiles();
    p->set_name("n" + std::to_string(i));
    p->set_public_(i == 1);
    p->set_type(static_cast<pelmora_proto::ProfileType>(i == 1 ? 2 : (i == 0 ? 0 : 9)));
  }
  reply.mutable_user()->set_hash("uh");
  reply.mutable_user()->add_profiles()->set_name("private");
  full = toRecordingProfileList(reply);
  ASSERT_EQ(full["native"].profiles.size(), 3u);
  EXPECT_EQ(full["native"].profiles[0].type, ProfileType::UNDEFINED);
  EXPECT_EQ(full["native"].profiles[1].type, ProfileType::STREAMING);
  EXPECT_EQ(full["native"].profiles[2].type, ProfileType::UNDEFINED);
  EXPECT_EQ(full["user"].profiles.size(), 1u);

  auto pub = toPublicRecordingProfileList(reply);
  ASSERT_EQ(pub.size(), 1u);
  ASSERT_EQ(pub.count("native"), 1u);
  EXPECT_EQ(pub["native"].hash, "nh");
  ASSERT_EQ(pub["native"].profiles.size(), 1u);
  EXPECT_EQ(pub["native"].profiles[0].name, "n1");
}

TEST(OtherConversions, HashesInOrderAndCaRootPlusOne) {
  pelmora_proto::ListTrustedTlsClientCertsResponse reply;
  reply.add_hashes("b");
  reply.add_hashes("a");
  EXPECT_EQ(toListTrustedTlsClientCertsHashes(reply), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(toCaRoot(pelmora::streaming::CaRoot::ZORV_PROD), 1);
  EXPECT_EQ(toCaRoot(pelmora::streaming::CaRoot::TEST), 4);
  EXPECT_EQ(toCaRoot(pelmora::streaming::CaRoot::PUBLIC), pelmora_proto::PUBLIC);
}

} // namespace
} // namespace pelmora::sdk

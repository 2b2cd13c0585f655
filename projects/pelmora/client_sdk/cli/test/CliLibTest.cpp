#include <projects/pelmora/client_sdk/cli/CliLib.h>
#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

using pelmora::cli::AppConfig;
using pelmora::cli::AuthAction;
using pelmora::cli::DeviceAction;
using pelmora::cli::HotspotAction;
using pelmora::cli::ProfileAction;
using pelmora::cli::RecordingAction;
using pelmora::cli::TtsAction;
using pelmora::cli::WifiAction;
using pelmora::cli::parseCliArgs;
using pelmora::sdk::TimeDomainMappingMode;
using pelmora::sdk::WifiAuthentication;

namespace {

constexpr const char* kUuid = "123e4567-e89b-12d3-a456-426614174000";

struct Case {
  std::string args;
  bool accepted;
  std::function<void(const AppConfig&)> check; // only for accepted lines
};

class CliLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cli_lib_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "p.json") << "{}";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string profile() const { return (dir_ / "p.json").string(); }

  std::filesystem::path dir_;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto config = parseCliArgs(c.args);
    ASSERT_EQ(config.has_value(), c.accepted);
    if (config && c.check) {
      c.check(*config);
    }
  }
}

TEST_F(CliLibTest, GlobalOptionsAndRoot) {
  runCases({
      {"", false, nullptr},
      {"--help", false, nullptr},
      {"device status --help", false, nullptr},
      {"player", false, nullptr},
      {"streaming start", false, nullptr},
      {"device status recording list", false, nullptr},
      {"device status --serial ABC", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.serial, "ABC");
         EXPECT_EQ(c.device_action, DeviceAction::Status);
         EXPECT_EQ(c.auth_action, AuthAction::None);
         EXPECT_EQ(c.recording_action, RecordingAction::None);
       }},
      {"--serial ABC --device-ip 10.0.0.2 device status", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.serial, "ABC");
         EXPECT_EQ(c.device_ip, "10.0.0.2");
       }},
      {"device list", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.device_action, DeviceAction::List);
         EXPECT_EQ(c.ble_scan_timeout, 12);
         EXPECT_FALSE(c.ble_scan);
         EXPECT_EQ(c.recording_config.profile_name, "profile8");
         EXPECT_EQ(c.http_streaming_config.profile_name, "mp_streaming_demo");
         EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::USB_NCM);
         EXPECT_FALSE(c.http_streaming_config.advanced_config.endpoint.verify_server_certificates);
         EXPECT_EQ(c.webrtc_streaming_config.room, "default");
         EXPECT_EQ(c.plugin_config, "{}");
         EXPECT_TRUE(c.device_client_config.use_tls_v2);
         EXPECT_TRUE(c.recording_manager_options.list_as_table);
         EXPECT_TRUE(c.recording_manager_options.rename_from_metadata);
         EXPECT_FALSE(c.recording_manager_options.no_progress);
         // Only a start command clears the time-domain-mapping defaults.
         ASSERT_TRUE(c.time_domain_mapping.has_value());
         EXPECT_FLOAT_EQ(c.time_domain_mapping->rate_hz, 2.0f);
       }},
      {"device list --ble-scan --ble-scan-timeout 1", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.ble_scan);
         EXPECT_EQ(c.ble_scan_timeout, 1);
       }},
      {"device list --ble-scan-timeout 2147483647", true,
       [](const AppConfig& c) { EXPECT_EQ(c.ble_scan_timeout, 2147483647); }},
      {"device list --ble-scan-timeout 0", false, nullptr},
      {"device list --ble-scan-timeout -3", false, nullptr},
      {"device list --ble-scan-timeout soon", false, nullptr},
      {"device list --ble-scan-timeout 2147483648", false, nullptr},
      {"device status --ble --serial X", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.ble);
         EXPECT_EQ(c.serial, "X");
       }},
  });
}

TEST_F(CliLibTest, AuthCommands) {
  runCases({
      {"auth", false, nullptr},
      {"auth pair", true, [](const AppConfig& c) { EXPECT_EQ(c.auth_action, AuthAction::Pair); }},
      {"auth pair --ble", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.auth_action, AuthAction::PairBle);
         EXPECT_FALSE(c.ble); // the subcommand's own flag, not the global one
       }},
      {"--ble auth pair", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.auth_action, AuthAction::Pair);
         EXPECT_TRUE(c.ble);
       }},
      {"auth unpair", true, [](const AppConfig& c) { EXPECT_EQ(c.auth_action, AuthAction::Unpair); }},
      {"auth unpair --ble --serial S1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.auth_action, AuthAction::UnpairBle);
         EXPECT_EQ(c.serial, "S1");
       }},
      {"auth check", true, [](const AppConfig& c) { EXPECT_EQ(c.auth_action, AuthAction::Check); }},
      {"auth remove-certs", true, [](const AppConfig& c) { EXPECT_EQ(c.auth_action, AuthAction::RemoveCerts); }},
      {"auth remove-ble-creds", true,
       [](const AppConfig& c) { EXPECT_EQ(c.auth_action, AuthAction::RemoveBleCreds); }},
      {"auth forget", false, nullptr},
      {"auth check --ble", true, [](const AppConfig& c) { EXPECT_TRUE(c.ble); }},
  });
}

TEST_F(CliLibTest, DeviceCommands) {
  runCases({
      {"device", false, nullptr},
      {"device wifi", false, nullptr},
      {"device hotspot", false, nullptr},
      {"device tts", false, nullptr},
      {"device profile", false, nullptr},
      {"device info", false, nullptr},
      {"device wifi scan", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.device_action, DeviceAction::Wifi);
         EXPECT_EQ(c.wifi_action, WifiAction::Scan);
       }},
      {"device wifi connect --ssid Home", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.wifi_action, WifiAction::Connect);
         EXPECT_EQ(c.ssid, "Home");
         EXPECT_EQ(c.auth, WifiAuthentication::WPA);
         EXPECT_FALSE(c.hidden);
         EXPECT_TRUE(c.password.empty());
       }},
      {"device wifi connect --ssid Home --auth WEP", true,
       [](const AppConfig& c) { EXPECT_EQ(c.auth, WifiAuthentication::WEP); }},
      {"device wifi connect --ssid Home --auth 4", true,
       [](const AppConfig& c) { EXPECT_EQ(c.auth, WifiAuthentication::WEP); }},
      {"device wifi connect --ssid Home --auth None --password 's3cr et' --hidden --username u --disable-other "
       "--skip-internet-check",
       true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.auth, WifiAuthentication::NONE);
         EXPECT_EQ(c.password, "s3cr et");
         EXPECT_TRUE(c.hidden);
         EXPECT_EQ(c.username, "u");
         EXPECT_TRUE(c.disable_other);
         EXPECT_TRUE(c.skip_internet_check);
       }},
      {"device wifi connect --ssid Home --auth wpa3", false, nullptr},
      {"device wifi connect --ssid Home --auth 0", false, nullptr},
      {"device wifi connect --ssid Home --auth 5", false, nullptr},
      {"device wifi connect", false, nullptr},
      {"device wifi forget --ssid Home", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.wifi_action, WifiAction::Forget);
         EXPECT_EQ(c.ssid, "Home");
       }},
      {"device wifi forget", false, nullptr},
      {"device wifi keep-on", false, nullptr},
      {"device wifi keep-on --set 1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.wifi_action, WifiAction::KeepOn);
         EXPECT_TRUE(c.set);
       }},
      {"device wifi keep-on --set false", true, [](const AppConfig& c) { EXPECT_FALSE(c.set); }},
      {"device wifi keep-on --set maybe", false, nullptr},
      {"device hotspot start", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.device_action, DeviceAction::Hotspot);
         EXPECT_EQ(c.hotspot_action, HotspotAction::Start);
         EXPECT_TRUE(c.wifi_hotspot_config.enabled);
         EXPECT_EQ(c.wifi_hotspot_config.band, pelmora_proto::BAND_5GHZ);
         EXPECT_EQ(c.wifi_hotspot_config.bandwidth, pelmora_proto::BW_40MHZ);
         EXPECT_EQ(c.wifi_hotspot_config.country_code, "00");
       }},
      {"device hotspot start --wifi-band band_6ghz --channel-bandwidth 3", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.wifi_hotspot_config.band, pelmora_proto::BAND_6GHZ);
         EXPECT_EQ(c.wifi_hotspot_config.bandwidth, pelmora_proto::BW_160MHZ);
       }},
      {"device hotspot start --wifi-band 0 --channel-bandwidth BW_20MHZ", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.wifi_hotspot_config.band, pelmora_proto::BAND_2GHZ);
         EXPECT_EQ(c.wifi_hotspot_config.bandwidth, pelmora_proto::BW_20MHZ);
       }},
      {"device hotspot start --wifi-band 3", false, nullptr},
      {"device hotspot start --channel-bandwidth BW_320MHZ", false, nullptr},
      {"device hotspot stop", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.hotspot_action, HotspotAction::Stop);
         EXPECT_FALSE(c.wifi_hotspot_config.enabled);
       }},
      {"device hotspot status", true,
       [](const AppConfig& c) { EXPECT_EQ(c.hotspot_action, HotspotAction::Status); }},
      {"device tts start --tts-text 'hello there'", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.device_action, DeviceAction::Tts);
         EXPECT_EQ(c.tts_action, TtsAction::Start);
         EXPECT_EQ(c.tts_text, "hello there");
       }},
      {"device tts start", false, nullptr},
      {"device tts stop", true, [](const AppConfig& c) { EXPECT_EQ(c.tts_action, TtsAction::Stop); }},
      {"device data-quality-stats", true,
       [](const AppConfig& c) { EXPECT_EQ(c.device_action, DeviceAction::DataQualityStats); }},
      {"device profile list", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.device_action, DeviceAction::Profile);
         EXPECT_EQ(c.profile_action, ProfileAction::List);
       }},
      {"device profile add /nonexistent/missing.json", false, nullptr},
      {"device profile add", false, nullptr},
      {"device profile remove", false, nullptr},
      {"device profile remove p1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.profile_action, ProfileAction::Remove);
         EXPECT_EQ(c.name, "p1");
       }},
      {"device profile pull p1 -o out.json", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.profile_action, ProfileAction::Pull);
         EXPECT_EQ(c.name, "p1");
         EXPECT_EQ(c.profile_output, "out.json");
       }},
  });
  runCases({{"device profile add " + profile(), true, [this](const AppConfig& c) {
               EXPECT_EQ(c.profile_action, ProfileAction::Add);
               EXPECT_EQ(c.profile, profile());
             }}});
}

TEST_F(CliLibTest, RecordingCommandsAndTimeDomainMapping) {
  std::string uuid = kUuid;
  runCases({
      {"recording", false, nullptr},
      {"recording sessions", false, nullptr},
      {"recording start", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::Start);
         EXPECT_FALSE(c.time_domain_mapping.has_value());
         EXPECT_FALSE(c.recording_config.time_domain_mapping_config.has_value());
         EXPECT_FALSE(c.time_domain_mapping_channel_given);
         EXPECT_EQ(c.recording_config.profile_name, "profile8");
       }},
      {"recording start --time-domain-mapping-rate-hz 5", true,
       [](const AppConfig& c) {
         ASSERT_TRUE(c.recording_config.time_domain_mapping_config.has_value());
         const auto& t = *c.recording_config.time_domain_mapping_config;
         EXPECT_EQ(t.mode, TimeDomainMappingMode::BROADCASTER);
         EXPECT_EQ(t.channel_number, 0u);
         EXPECT_EQ(t.broadcaster_id, 0u);
         EXPECT_FLOAT_EQ(t.rate_hz, 5.0f);
         EXPECT_FALSE(c.time_domain_mapping_channel_given);
       }},
      {"recording start --time-domain-mapping-channel 0", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.time_domain_mapping.has_value());
         EXPECT_TRUE(c.time_domain_mapping_channel_given);
       }},
      {"recording start --time-domain-mapping-channel 4294967295", true,
       [](const AppConfig& c) { EXPECT_EQ(c.time_domain_mapping->channel_number, 4294967295u); }},
      {"recording start --time-domain-mapping-channel 4294967296", false, nullptr},
      {"recording start --time-domain-mapping-mode RECEIVER", true,
       [](const AppConfig& c) { EXPECT_EQ(c.time_domain_mapping->mode, TimeDomainMappingMode::RECEIVER); }},
      {"recording start --time-domain-mapping-mode 1", true,
       [](const AppConfig& c) { EXPECT_EQ(c.time_domain_mapping->mode, TimeDomainMappingMode::RECEIVER); }},
      {"recording start --time-domain-mapping-mode listener", false, nullptr},
      {"recording start --cross-device-camera-sync --cross-device-camera-sync-offset-us -2147483648", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.time_domain_mapping->cross_device_camera_sync);
         EXPECT_EQ(c.time_domain_mapping->cross_device_camera_sync_offset_us, -2147483647 - 1);
       }},
      {"recording start --all --external-broadcaster-id 77", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.all);
         EXPECT_EQ(c.external_broadcaster_id, 77u);
         // The external id alone counts as asking for time-domain mapping.
         EXPECT_TRUE(c.time_domain_mapping.has_value());
       }},
      {"recording start --all --external-broadcaster-id 77 --broadcaster X", false, nullptr},
      {"recording start --all --external-broadcaster-id 77 --disable-time-domain-mapping", false, nullptr},
      {"recording start --all --external-broadcaster-id 77 --time-domain-mapping-mode receiver", false, nullptr},
      {"recording start --all --external-broadcaster-id 77 --time-domain-mapping-broadcaster-id 5", false, nullptr},
      {"recording start --external-broadcaster-id 77", false, nullptr},
      {"recording start --all --external-broadcaster-id 0", false, nullptr},
      {"recording start --json-profile /nonexistent.json", false, nullptr},
      {"recording start --profile p2 --recording-name walk --all --broadcaster B --disable-time-domain-mapping", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_config.profile_name, "p2");
         EXPECT_EQ(c.recording_config.recording_name, "walk");
         EXPECT_EQ(c.broadcaster, "B");
         EXPECT_TRUE(c.disable_time_domain_mapping);
       }},
      {"recording start --all --serial X", true,
       [](const AppConfig& c) {
         // Refused by the application, not by the parser.
         EXPECT_TRUE(c.all);
         EXPECT_EQ(c.serial, "X");
       }},
      {"recording stop --all", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::Stop);
         EXPECT_TRUE(c.all);
       }},
      {"recording list", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::List);
         EXPECT_TRUE(c.time_domain_mapping.has_value());
       }},
      {"recording info " + uuid, true,
       [uuid](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::Info);
         EXPECT_EQ(c.uuid, uuid);
       }},
      {"recording info -u " + uuid, true, [uuid](const AppConfig& c) { EXPECT_EQ(c.uuid, uuid); }},
      {"recording delete --uuid " + uuid, true,
       [](const AppConfig& c) { EXPECT_EQ(c.recording_action, RecordingAction::Delete); }},
      {"recording info", false, nullptr},
      {"recording info 00000000-0000-0000-0000-000000000000", false, nullptr},
      {"recording info not-a-uuid", false, nullptr},
      {"recording delete", false, nullptr},
      {"recording download --session S1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::Download);
         EXPECT_EQ(c.session_id, "S1");
         EXPECT_TRUE(c.uuid.empty());
       }},
      {"recording download " + uuid + " -o out.zrf", true,
       [](const AppConfig& c) { EXPECT_EQ(c.output, "out.zrf"); }},
      {"recording download bad", false, nullptr},
      {"recording download-all -o d", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::DownloadAll);
         EXPECT_EQ(c.output, "d");
       }},
      {"recording delete-all", true,
       [](const AppConfig& c) { EXPECT_EQ(c.recording_action, RecordingAction::DeleteAll); }},
      {"recording sessions list", true,
       [](const AppConfig& c) { EXPECT_EQ(c.recording_action, RecordingAction::SessionsList); }},
      {"recording sessions info S1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording_action, RecordingAction::SessionsInfo);
         EXPECT_EQ(c.session_id, "S1");
       }},
      {"recording sessions info", false, nullptr},
  });
}

TEST(BroadcasterId, MultiDeviceStartGetsOneUnlessDisabledOrExternal) {
  struct Row {
    bool disable;
    std::uint32_t external;
    std::optional<std::uint32_t> given;
    bool engaged;
    std::optional<std::uint32_t> expected; // empty: any non-zero
  };
  const Row rows[] = {
      {false, 0, std::nullopt, true, std::nullopt},
      {true, 0, std::nullopt, false, std::nullopt},
      {false, 77, std::nullopt, true, 77u},
      {false, 77, 5u, true, 77u},
      {false, 0, 5u, true, 5u},
      {false, 0, 0u, true, std::nullopt},
  };
  for (const auto& row : rows) {
    AppConfig config = pelmora::cli::createDefaultConfig();
    config.disable_time_domain_mapping = row.disable;
    config.external_broadcaster_id = row.external;
    if (row.given) {
      config.time_domain_mapping = pelmora::sdk::TimeDomainMappingConfig{};
      config.time_domain_mapping->broadcaster_id = *row.given;
    }
    pelmora::cli::ensureBroadcasterIdForMultiDeviceTdm(config);
    ASSERT_EQ(config.time_domain_mapping.has_value(), row.engaged);
    if (!row.engaged) {
      continue;
    }
    if (row.expected) {
      EXPECT_EQ(config.time_domain_mapping->broadcaster_id, *row.expected);
    } else {
      EXPECT_NE(config.time_domain_mapping->broadcaster_id, 0u);
    }
  }
}

TEST(BroadcasterId, DrawsAreNonZeroAndVary) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = pelmora::sdk::generateTimeDomainMappingBroadcasterId();
    ASSERT_NE(id, 0u);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 990u);
}

} // namespace

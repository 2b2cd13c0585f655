#include <projects/pelmora/client_sdk/cli/CliLib.h>
#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>

using pelmora::cli::AppConfig;
using pelmora::cli::AuthAction;
using pelmora::cli::DeviceAction;
using pelmora::cli::HotspotAction;
using pelmora::cli::ProfileAction;
using pelmora::cli::RecordingAction;
using pelmora::cli::StreamingAction;
using pelmora::cli::TtsAction;
using pelmora::cli::WifiAction;
using pelmora::cli::parseCliArgs;
using pelmora::sdk::TimeDomainMappingMode;
using pelmora::sdk::WifiAuthentication;
using Headers = std::vector<std::pair<std::string, std::string>>;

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
      {"streaming start recording list", false, nullptr},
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

TEST_F(CliLibTest, StreamingCommandsActionsAndRefusals) {
  runCases({
      {"streaming start", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Start);
         EXPECT_FALSE(c.webrtc);
         EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::USB_NCM);
         EXPECT_EQ(c.http_streaming_config.profile_name, "mp_streaming_demo");
         EXPECT_FALSE(c.http_streaming_config.time_domain_mapping_config);
         EXPECT_FALSE(c.time_domain_mapping_channel_given);
       }},
      {"streaming start --interface WIFI_SAP", true,
       [](const AppConfig& c) { EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::WIFI_SAP); }},
      {"streaming start --interface 3", true,
       [](const AppConfig& c) { EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::WIFI_SAP); }},
      {"streaming start --interface wifi", false, nullptr},
      {"streaming webrtc start --signaling-url tcp://h:1 --interface usb", false, nullptr},
      {"streaming start --time-domain-mapping-channel 11 --batch-period-ms -5", true,
       [](const AppConfig& c) {
         ASSERT_TRUE(c.http_streaming_config.time_domain_mapping_config);
         EXPECT_EQ(c.http_streaming_config.time_domain_mapping_config->channel_number, 11u);
         EXPECT_TRUE(c.time_domain_mapping_channel_given);
         EXPECT_EQ(c.http_streaming_config.batch_period_ms, -5);
       }},
      {"streaming start --all --external-broadcaster-id 7", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.all);
         EXPECT_EQ(c.external_broadcaster_id, 7u);
       }},
      {"streaming start --external-broadcaster-id 0 --all", false, nullptr},
      {"streaming start --external-broadcaster-id 7", false, nullptr},
      {"streaming start --external-broadcaster-id 7 --all --broadcaster X", false, nullptr},
      {"streaming start --verify-server-certs", true,
       [](const AppConfig& c) { EXPECT_TRUE(c.http_streaming_config.advanced_config.endpoint.verify_server_certificates); }},
      {"streaming start --no-verify-server-certs", true,
       [](const AppConfig& c) { EXPECT_FALSE(c.http_streaming_config.advanced_config.endpoint.verify_server_certificates); }},
      {"streaming stop --remove-ephemeral-certs --local-certs-dir /x/y", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Stop);
         EXPECT_TRUE(c.http_streaming_config.security_options.use_ephemeral_certs);
         EXPECT_EQ(c.http_streaming_config.security_options.local_certs_root_path, "/x/y");
       }},
      {"streaming webrtc start --signaling-url tcp://h:1 -r --recording-profile p9", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Start);
         EXPECT_TRUE(c.webrtc);
         EXPECT_TRUE(c.record);
         EXPECT_EQ(c.recording_config.profile_name, "p9");
         EXPECT_EQ(c.webrtc_streaming_config.pcie_batch_period_ms, 10);
         EXPECT_FALSE(c.webrtc_streaming_config.time_domain_mapping_config);
       }},
      {"streaming webrtc start --signaling-url tcp://h:1 --recording-profile p9", false, nullptr},
      {"streaming webrtc start", false, nullptr},
      {"streaming webrtc start --signaling-url u --pcie-batch-period-ms 9", false, nullptr},
      {"streaming webrtc start --signaling-url u --pcie-batch-period-ms 10", true, nullptr},
      {"streaming webrtc stop", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Stop);
         EXPECT_TRUE(c.webrtc);
       }},
      {"streaming", false, nullptr},
      {"streaming webrtc", false, nullptr},
      {"streaming sessions", false, nullptr},
      {"streaming sessions info", false, nullptr},
      {"streaming sessions info abc-1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::SessionsInfo);
         EXPECT_EQ(c.session_id, "abc-1");
       }},
      {"streaming sessions list", true,
       [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::SessionsList); }},
      {"streaming profiles", true, [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::Profiles); }},
      {"streaming uninstall-certs", true,
       [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::UninstallCerts); }},
      {"streaming install-certs --device S1 --device S2 S3 --use-ephemeral-certs", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::InstallCerts);
         EXPECT_EQ(c.device, (std::vector<std::string>{"S1", "S2", "S3"}));
         EXPECT_TRUE(c.http_streaming_config.security_options.use_ephemeral_certs);
         EXPECT_FALSE(c.user_defined_certs);
       }},
      {"streaming install-certs user-defined-certs", true,
       [](const AppConfig& c) {
         ASSERT_TRUE(c.user_defined_certs);
         EXPECT_TRUE(c.user_defined_certs->publisher_cert.empty() && c.user_defined_certs->cert_name.empty());
       }},
      {"streaming install-certs user-defined-certs --cert /no/such.pem", false, nullptr},
  });
}

TEST_F(CliLibTest, StreamingCertificateFilesAreReadWhole) {
  const auto file = [this](const char* name) { return (dir_ / name).string(); };
  std::ofstream(dir_ / "cert.pem") << "CERT\n";
  std::ofstream(dir_ / "pass.txt") << "secret\n";
  auto config = parseCliArgs("streaming install-certs user-defined-certs --cert " + file("cert.pem") +
                             " --key-password " + file("pass.txt") + " --cert-name mine");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->user_defined_certs);
  EXPECT_EQ(config->user_defined_certs->publisher_cert, "CERT\n");
  EXPECT_EQ(config->user_defined_certs->key_password, "secret\n");
  EXPECT_EQ(config->user_defined_certs->cert_name, "mine");
  EXPECT_TRUE(config->user_defined_certs->publisher_key.empty());
}

TEST_F(CliLibTest, StreamingHeadersSplitAtTheFirstSeparatorAndBadOnesAreSkipped) {
  auto& log = dovu::logging::testing::CaptureSink::instance();
  dovu::logging::getChannel("VeskZov2Cli:CliLib").setLevel(dovu::logging::Level::Info);
  log.begin();
  auto config = parseCliArgs(R"(streaming start --header "a:b=c" "d=e:f" ":x" "y:" "plain" --header "g: h")");
  log.end();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->http_streaming_config.advanced_config.endpoint.headers,
            (Headers{{"a", "b=c"}, {"d", "e:f"}, {"g", " h"}}));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.channel == "VeskZov2Cli:CliLib") {
      warnings.push_back(line.message);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Invalid header format ':x', expected 'name:value' or 'name=value'",
                          "Invalid header format 'y:', expected 'name:value' or 'name=value'",
                          "Invalid header format 'plain', expected 'name:value' or 'name=value'",
                      }));
  EXPECT_FALSE(pelmora::cli::parseHttpHeader(""));
}

TEST_F(CliLibTest, StreamingTurnAndStunValues) {
  struct TurnCase {
    std::string value;
    std::string url, username, credential;
  };
  const TurnCase cases[] = {
      {"turn:h:1", "turn:h:1", "", ""},
      {"turn:h:1,user", "turn:h:1", "user", ""},
      {"turn:h:1,user,pa,ss,word", "turn:h:1", "user", "pa,ss,word"},
      {"turn:h:1,", "turn:h:1", "", ""},
  };
  for (const auto& c : cases) {
    auto server = pelmora::cli::parseTurnServer(c.value);
    EXPECT_EQ(server.url, c.url) << c.value;
    EXPECT_EQ(server.username, c.username) << c.value;
    EXPECT_EQ(server.credential, c.credential) << c.value;
  }
  auto config = parseCliArgs("streaming webrtc start --signaling-url u --stun stun:a:1 stun:b:2 --turn t,u,c");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->webrtc_streaming_config.stun_servers.size(), 2u);
  EXPECT_EQ(config->webrtc_streaming_config.stun_servers[1].url, "stun:b:2");
  ASSERT_EQ(config->webrtc_streaming_config.turn_servers.size(), 1u);
  EXPECT_EQ(config->webrtc_streaming_config.turn_servers[0].credential, "c");
}

} // namespace

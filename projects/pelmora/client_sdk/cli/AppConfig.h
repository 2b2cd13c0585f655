// The one record that carries a run of vesk-zov2-cli: the connection target,
// the action the command words chose, every option value and the SDK records
// handed to the device client and the device. The option tree binds its
// options into it; the application object takes it over by move.
//
//   pelmora::cli::AppConfig config = pelmora::cli::createDefaultConfig();
//   config.device_action = pelmora::cli::DeviceAction::Status;
//   pelmora::cli::App app(std::move(config));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libraries/logging/Level.h>
#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>
#include <projects/pelmora/client_sdk/sdk/DeviceTarget.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>

namespace pelmora::cli {

inline constexpr std::int32_t kDefaultBleScanTimeoutSec = 12;

enum class AuthAction : std::int32_t { None = 0, Pair = 1, PairBle = 2, Unpair = 3, UnpairBle = 4, Check = 5, RemoveCerts = 6, RemoveBleCreds = 7 };

enum class DeviceAction : std::int32_t {
  None = 0,
  List = 1,
  Calibration = 2,
  Info = 3,
  Status = 4,
  Wifi = 5,
  Hotspot = 6,
  Profile = 8,
  Tts = 9,
  Ota = 10,
  Plugin = 11,
  DataQualityStats = 12,
};

enum class RecordingAction : std::int32_t {
  None = 0,
  Start = 1,
  Stop = 2,
  List = 3,
  Info = 4,
  Delete = 5,
  DeleteAll = 6,
  Download = 7,
  DownloadAll = 8,
  SessionsList = 9,
  SessionsInfo = 10,
};

enum class StreamingAction : std::int32_t { None = 0, Start = 1, Stop = 2, Profiles = 3, InstallCerts = 4, UninstallCerts = 5, SessionsList = 6, SessionsInfo = 7 };
enum class ProfileAction : std::int32_t { None = 0, List = 1, Add = 2, Remove = 3, Pull = 4 };
enum class WifiAction : std::int32_t { None = 0, Scan = 1, Connect = 2, Forget = 3, KeepOn = 4 };
enum class HotspotAction : std::int32_t { None = 0, Status = 1, Start = 2, Stop = 3 };
enum class TtsAction : std::int32_t { None = 0, Start = 1, Stop = 2 };
enum class OtaAction : std::int32_t { None = 0, Status = 1, Enable = 2, Disable = 3 };
enum class PluginAction : std::int32_t { None = 0, Activate = 1, Deactivate = 2 };

struct AppConfig {
  dovu::logging::Level log_level = dovu::logging::Level::Info;
  sdk::DeviceClientConfig device_client_config;
  std::string device_ip;
  std::string serial;
  bool ble = false;
  bool ble_scan = false;
  std::int32_t ble_scan_timeout = kDefaultBleScanTimeoutSec;
  AuthAction auth_action = AuthAction::None;
  DeviceAction device_action = DeviceAction::None;
  RecordingAction recording_action = RecordingAction::None;
  sdk::RecordingConfig recording_config;
  std::string uuid;
  std::string output;
  sdk::RecordingClientWrapperOptions recording_manager_options;
  StreamingAction streaming_action = StreamingAction::None;
  sdk::HttpStreamingConfig http_streaming_config;
  sdk::WebRtcStreamingConfig webrtc_streaming_config;
  bool webrtc = false;
  bool record = false;
  bool ntp_sync = false;
  std::optional<sdk::StreamingCertsPem> user_defined_certs;
  std::vector<std::string> device;
  ProfileAction profile_action = ProfileAction::None;
  std::string profile;
  std::string name;
  std::string profile_output;
  WifiAction wifi_action = WifiAction::None;
  std::string ssid;
  std::string password;
  sdk::WifiAuthentication auth = sdk::WifiAuthentication::NONE;
  bool hidden = false;
  std::string username;
  bool disable_other = false;
  bool skip_internet_check = false;
  bool set = false;
  HotspotAction hotspot_action = HotspotAction::None;
  sdk::WifiHotspotConfig wifi_hotspot_config;
  TtsAction tts_action = TtsAction::None;
  std::string tts_text;
  OtaAction ota_action = OtaAction::None;
  PluginAction plugin_action = PluginAction::None;
  std::string plugin_name;
  std::string plugin_config = "{}";
  bool all = false;
  bool disable_time_domain_mapping = false;
  std::string broadcaster;
  std::uint32_t external_broadcaster_id = 0; // 0: none given
  std::string session_id;
  std::optional<sdk::TimeDomainMappingConfig> time_domain_mapping;
  bool time_domain_mapping_channel_given = false;
};

// A record with the program's defaults (they differ from the SDK records'
// own in the profiles, the TLS version and the streaming endpoint).
AppConfig createDefaultConfig();

} // namespace pelmora::cli

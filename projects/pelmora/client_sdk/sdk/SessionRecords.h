// What a caller hands the device object before a recording or streaming
// session (recording, HTTP and WebRTC streaming configurations, with an
// optional sub-GHz time-domain-mapping part) and the session records it reads
// back from the glasses. Plain aggregates; the device object keeps its own
// copies.
//
//   pelmora::sdk::RecordingConfig config;
//   config.profile_name = "profile9";
//   device->setRecordingConfig(config);
//   auto name = device->startRecording();   // tl::expected<std::string, Error>
//
// Carries the protocol schema (the recording metadata is its message).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>
#include <projects/pelmora/proto/Schema.h>

namespace pelmora::streaming {

// TLS credentials of the glasses towards a streaming receiver (PEM texts).
struct SslAuthentication {
  std::string certificate;
  std::string private_key;
  std::string key_password;
};

// Where an HTTP stream goes. `ca_root` names a built-in root, or the path of
// a CA root file of the user's, which the glasses cannot take: a stream that
// verifies the receiver against such a file is refused.
struct Endpoint {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers; // name, value
  std::variant<CaRoot, std::filesystem::path> ca_root = CaRoot::PUBLIC;
  bool verify_server_certificates = true;
  std::optional<SslAuthentication> auth;
};

struct HttpStreamerConfig {
  Endpoint endpoint;
};

} // namespace pelmora::streaming

namespace pelmora::sdk {

// Same numbers as the protocol's SubGhzMode.
enum class TimeDomainMappingMode : std::int32_t {
  BROADCASTER = 0,
  RECEIVER = 1,
};

struct TimeDomainMappingConfig {
  TimeDomainMappingMode mode = TimeDomainMappingMode::BROADCASTER;
  std::uint32_t channel_number = 0; // always taken as asked for
  std::uint32_t broadcaster_id = 0; // 0: none given
  float rate_hz = 0.0F;
  bool cross_device_camera_sync = false;
  std::int32_t cross_device_camera_sync_offset_us = 0;
};

struct RecordingConfig {
  std::string profile_name;
  std::string custom_profile; // path of a profile JSON file; wins over profile_name
  pelmora_proto::RecordingMetadata metadata;
  std::string recording_name;
  pelmora_proto::RecordingType recording_type = pelmora_proto::RecordingType(0);
  std::optional<TimeDomainMappingConfig> time_domain_mapping_config;
};

struct HttpStreamingConfig {
  std::string profile_name;
  std::string profile_json; // path of a profile JSON file; wins over profile_name
  std::string streaming_cert_name; // of the set on the glasses; filled by the first start
  std::int32_t streaming_interface = 0; // pelmora_proto::StreamingInterface number
  StreamingSecurityOptions security_options;
  pelmora::streaming::HttpStreamerConfig advanced_config;
  std::optional<std::int32_t> wifi_hotspot_band; // pelmora_proto::WifiBand number
  std::optional<std::int32_t> wifi_hotspot_bandwidth; // pelmora_proto::WifiChannelBandwidth number
  bool keep_streaming_on_disconnection = false;
  std::int32_t batch_period_ms = 0;
  std::int32_t pcie_batch_period_ms = 0; // written by the start
  std::vector<std::uint16_t> pcie_batch_trigger_message_ids;
  std::optional<TimeDomainMappingConfig> time_domain_mapping_config;
};

struct WebRtcStunServer {
  std::string url;
};

struct WebRtcTurnServer {
  std::string url;
  std::string username;
  std::string credential;
};

struct WebRtcStreamingConfig {
  std::string profile_name;
  std::string profile_json;
  std::int32_t streaming_interface = 0;
  std::string signaling_url;
  std::string auth_token;
  std::string room;
  std::string room_password;
  std::vector<WebRtcStunServer> stun_servers;
  std::vector<WebRtcTurnServer> turn_servers;
  std::int32_t pcie_batch_period_ms = 0;
  std::optional<std::int32_t> wifi_hotspot_band;
  std::optional<std::int32_t> wifi_hotspot_bandwidth;
  std::optional<TimeDomainMappingConfig> time_domain_mapping_config;
};

struct RecordingState {
  bool is_recording = false;
  std::optional<std::string> recording_name;
  std::optional<std::uint64_t> start_time_ms;
  std::optional<std::string> profile_name;
};

struct StreamingInfo {
  bool is_streaming = false;
  std::optional<std::uint64_t> start_time_ms;
  std::optional<std::string> profile_name;
  std::optional<std::string> streaming_interface; // "WIFI_STA", "USB_NCM", ... or "UNKNOWN"
};

struct DeviceSessionState {
  RecordingState recording;
  StreamingInfo streaming;
};

} // namespace pelmora::sdk

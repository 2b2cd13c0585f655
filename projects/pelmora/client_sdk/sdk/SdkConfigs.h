// The plain value records with which a program configures the second-
// generation SDK for recordings, streaming and time-domain mapping. No
// behaviour beyond value semantics: a
// program fills them (the command-line program from its options) and hands
// them to the device client and device operations, which copy them.
//
//   pelmora::sdk::RecordingConfig recording;
//   recording.profile_name = "profile8";
//   recording.time_domain_mapping_config = pelmora::sdk::TimeDomainMappingConfig{};
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>
#include <projects/pelmora/proto/Schema.h>

namespace pelmora::streaming {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Carried unchanged to the glasses' configuration; nothing on the host reads it.
struct SslAuthentication {
  std::string certificate;
  std::string private_key;
  std::string key_password;
};

// The receiver's default mDNS host name; the endpoint's default URL is built on it.
inline constexpr const char* kDefaultReceiverHostName = "vesk-zov2-receiver";

struct Endpoint {
  std::string url = std::string("https://") + kDefaultReceiverHostName + ".local:6768";
  std::vector<HttpHeader> headers;
  // A path stands for a user-supplied root, which the device operations do not send.
  std::variant<CaRoot, std::filesystem::path> ca_root = CaRoot::TEST;
  bool verify_server_certificates = true;
  std::optional<SslAuthentication> auth;
};

// The device-side streamer's configuration. Only the endpoint is read on the
// host; the tuning members travel with copies of the record.
struct HttpStreamerConfig {
  Endpoint endpoint;
  std::int64_t min_batch_messages = 1;
  std::int64_t max_batch_bytes = std::numeric_limits<std::int64_t>::max();
  std::vector<std::uint16_t> flush_message_ids;
  std::chrono::milliseconds flush_interval{1000};
  std::int32_t sender_threads = 2;
  std::int32_t connections = 1;
  std::vector<std::array<char, 32>> reserved_entries;
  bool compress = true;
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds retry_delay{0};
  std::chrono::milliseconds retry_max_delay{0};
  bool drop_on_overflow = false;
  bool reconnect = true;
  std::optional<std::string> proxy;
  std::int32_t priority = 0;
};

} // namespace pelmora::streaming

namespace pelmora::sdk {

enum class TimeDomainMappingMode : std::int32_t {
  BROADCASTER = 0,
  RECEIVER = 1,
};

struct TimeDomainMappingConfig {
  TimeDomainMappingMode mode = TimeDomainMappingMode::BROADCASTER;
  std::uint32_t channel_number = 0;
  std::uint32_t broadcaster_id = 0; // 0: none chosen yet
  float rate_hz = 2.0f;
  bool cross_device_camera_sync = false;
  std::int32_t cross_device_camera_sync_offset_us = 0;
};

struct TimeDomainMappingDeviceCountry {
  std::string serial;
  std::string country_code; // empty when the glasses report none
};

struct RecordingConfig {
  std::string profile_name;
  std::string custom_profile; // path of a profile JSON file, read at start
  pelmora_proto::RecordingMetadata metadata;
  std::string recording_name;
  pelmora_proto::RecordingType recording_type = pelmora_proto::RECORDING_TYPE_PROTOTYPE;
  std::optional<TimeDomainMappingConfig> time_domain_mapping_config;
};

struct HttpStreamingConfig {
  std::string profile_name;
  std::string profile_json; // path; preferred over profile_name when set
  std::string streaming_cert_name;
  pelmora_proto::StreamingInterface streaming_interface = pelmora_proto::USB_NCM;
  StreamingSecurityOptions security_options;
  streaming::HttpStreamerConfig advanced_config;
  std::optional<pelmora_proto::WifiBand> wifi_hotspot_band;
  std::optional<pelmora_proto::WifiChannelBandwidth> wifi_hotspot_bandwidth;
  bool keep_streaming_on_disconnection = false;
  std::int32_t batch_period_ms = 0; // 0: real time
  std::int32_t pcie_batch_period_ms = 10;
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
  pelmora_proto::StreamingInterface streaming_interface = pelmora_proto::WIFI_STA;
  std::string signaling_url;
  std::string auth_token;
  std::string room = "default";
  std::string room_password;
  std::vector<WebRtcStunServer> stun_servers;
  std::vector<WebRtcTurnServer> turn_servers;
  std::int32_t pcie_batch_period_ms = 10;
  std::optional<pelmora_proto::WifiBand> wifi_hotspot_band;
  std::optional<pelmora_proto::WifiChannelBandwidth> wifi_hotspot_bandwidth;
  std::optional<TimeDomainMappingConfig> time_domain_mapping_config;
};

// A broadcaster id for a time-domain mapping: uniform in 1..4294967295,
// never 0, from a per-thread generator seeded once from std::random_device.
std::uint32_t generateTimeDomainMappingBroadcasterId();

} // namespace pelmora::sdk

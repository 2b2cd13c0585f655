// Records of the second-generation glasses that the SDK hands out beside the
// shared ones of vesk/sdk/DeviceRecords.h: Wi-Fi status and scan results,
// recording-profile summaries by category, the streaming certificate set and
// its options. Plain aggregates filled by the conversions of
// ProtobufConversion.h and by StreamingCertHelper.
//
//   pelmora::sdk::WifiStatus status = device->wifiStatus().value();
//   if (status.reachability == pelmora::sdk::ReachabilityStatus::Ok) { ... }
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::streaming {

// The built-in CA roots a streaming endpoint may name, in the order of the
// protocol's CaRoot values 1 to 4.
enum class CaRoot : std::int32_t {
  ZORV_PROD,
  ZORV_CLOUD,
  PUBLIC,
  TEST,
};

} // namespace pelmora::streaming

namespace pelmora::sdk {

enum class WifiAuthentication : std::int32_t {
  WifiAuthenticationUnknown = 0,
  NONE = 1,
  EAP = 2,
  WPA = 3,
  WEP = 4,
};

enum class ReachabilityStatus : std::int32_t {
  Unknown = 0,
  Ok = 1,
  TervixServerUnreachable = 2,
  InternetUnreachable = 3,
  RouterUnreachable = 4,
  CaptivePortal = 5,
};

struct WifiNetwork {
  std::string ssid;
  std::vector<WifiAuthentication> auth; // in reply order
  std::optional<std::int32_t> signal; // as reported, unconverted
};

struct WifiStatus {
  bool enabled = false;
  WifiNetwork network; // all empty when the glasses report none
  std::optional<ReachabilityStatus> reachability;
  std::vector<WifiNetwork> known_networks;
};

struct WifiScanResult {
  std::vector<WifiNetwork> networks;
  std::string device_mac_address;
};

// How the glasses' own hotspot is switched. `band` and `bandwidth` carry the
// protocol's WifiBand (2.4/5/6 GHz: 0/1/2) and WifiChannelBandwidth
// (20/40/80/160 MHz: 0..3) numbers. The glasses pick the country themselves:
// `country_code` is never sent.
struct WifiHotspotConfig {
  bool enabled = false;
  std::int32_t band = 0;
  std::string country_code;
  std::int32_t bandwidth = 0;
};

enum class ProfileType : std::int32_t {
  UNDEFINED = 0,
  RECORDING = 1,
  STREAMING = 2,
};

// Summary of one recording or streaming profile the glasses offer.
struct RecordingProfile {
  std::string name;
  std::string description;
  ProfileType type = ProfileType::UNDEFINED;
};

// One category ("cloud", "native" or "user") of the glasses' profiles.
struct DataFlowProfileList {
  std::string hash; // the glasses' hash of the list, passed on untouched
  std::vector<RecordingProfile> profiles; // in the glasses' order
};

// Where the local streaming certificate set lives.
struct StreamingSecurityOptions {
  bool use_ephemeral_certs = false;
  std::filesystem::path local_certs_root_path; // empty: the default directory
};

// A streaming certificate set in PEM text, for installation on the glasses.
struct StreamingCertsPem {
  std::string root_ca_cert;
  std::string publisher_cert;
  std::string publisher_key;
  std::string key_password;
  std::string cert_name;
};

} // namespace pelmora::sdk

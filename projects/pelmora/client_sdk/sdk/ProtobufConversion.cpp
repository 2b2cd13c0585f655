#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>

#include <projects/pelmora/proto/Schema.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("PelmoraProtobufConversion");

namespace pelmora::sdk {
namespace {

ProfileType toProfileType(int type) {
  switch (type) {
    case pelmora_proto::RECORDING:
      return ProfileType::RECORDING;
    case pelmora_proto::STREAMING:
      return ProfileType::STREAMING;
    default:
      return ProfileType::UNDEFINED;
  }
}

RecordingProfile toRecordingProfile(const pelmora_proto::RecordingProfile& profile) {
  return RecordingProfile{profile.name(), profile.description(), toProfileType(profile.type())};
}

DataFlowProfileList toDataFlowProfileList(const pelmora_proto::DataFlowProfileList& list) {
  DataFlowProfileList out;
  out.profiles.reserve(static_cast<std::size_t>(list.profiles_size()));
  for (const auto& profile : list.profiles()) {
    out.profiles.push_back(toRecordingProfile(profile));
  }
  out.hash = list.hash();
  return out;
}

DataFlowProfileList toPublicDataFlowProfileList(const pelmora_proto::DataFlowProfileList& list) {
  DataFlowProfileList out;
  for (const auto& profile : list.profiles()) {
    if (profile.public_()) {
      out.profiles.push_back(toRecordingProfile(profile));
    }
  }
  out.hash = list.hash();
  return out;
}

} // namespace

vesk::sdk::DeviceState toDeviceState(const pelmora_proto::HmdStatusResponse& reply) {
  if (!reply.has_device_state()) {
    return vesk::sdk::DeviceState::Unknown;
  }
  switch (static_cast<int>(reply.device_state())) {
    case pelmora_proto::READY:
      return vesk::sdk::DeviceState::Ready;
    case pelmora_proto::NOT_READY:
      return vesk::sdk::DeviceState::NotReady;
    case pelmora_proto::DEEP_SLEEP:
      return vesk::sdk::DeviceState::DeepSleep;
    default:
      DOVU_LOGW("Unknown device state: {}", static_cast<std::int64_t>(reply.device_state()));
      return vesk::sdk::DeviceState::Unknown;
  }
}

vesk::sdk::DeviceMode toDeviceMode(const pelmora_proto::DeviceMode& mode) {
  switch (static_cast<int>(mode)) {
    case pelmora_proto::RESEARCH:
      return vesk::sdk::DeviceMode::Research;
    case pelmora_proto::PARTNER:
      return vesk::sdk::DeviceMode::Partner;
    case pelmora_proto::PROTOTYPE:
      return vesk::sdk::DeviceMode::Prototype;
    default:
      DOVU_LOGW("Unknown device mode: {}", static_cast<std::int64_t>(mode));
      return vesk::sdk::DeviceMode::Prototype;
  }
}

vesk::sdk::DeviceStatus toDeviceStatus(const pelmora_proto::HmdStatusResponse& reply) {
  vesk::sdk::DeviceStatus status;
  status.battery_level = reply.battery_level();
  status.charger_connected = reply.charger_connected();
  status.charging = reply.charging();
  status.wifi_enabled = reply.wifi_enabled();
  status.wifi_configured = reply.wifi_configured();
  status.wifi_connected = reply.wifi_connected();
  status.wifi_ip_address = reply.wifi_ip_address();
  status.wifi_device_name = reply.wifi_device_name();
  status.wifi_ssid = reply.wifi_ssid();
  status.logged_in = reply.sanvir_logged_in();
  status.developer_mode = reply.developer_mode();
  status.adb_enabled = reply.adb_enabled();
  status.thermal_mitigation_triggered = reply.thermal_mitigation_triggered();
  status.skin_temp_celsius = reply.skin_temp_celsius();
  status.device_state = toDeviceState(reply);
  status.default_recording_profile = reply.default_recording_profile();
  status.is_recording_allowed = reply.is_recording_allowed();
  status.device_mode = toDeviceMode(reply.device_mode());
  status.nux_completed = reply.nux_completed();
  status.country_code = reply.wifi_country_code();
  return status;
}

vesk::sdk::DeviceInfo toDeviceInfo(const pelmora_proto::HmdVersionResponse& reply) {
  vesk::sdk::DeviceInfo info;
  info.board = reply.board();
  info.bootloader = reply.bootloader();
  info.brand = reply.brand();
  info.device = reply.device();
  info.host = reply.host();
  info.id = reply.id();
  info.manufacturer = reply.manufacturer();
  info.model = reply.model();
  info.product = reply.product();
  info.serial = reply.serial();
  info.time = reply.time();
  info.type = reply.type();
  info.user = reply.user();
  return info;
}

WifiAuthentication toWifiAuth(int auth) {
  switch (auth) {
    case pelmora_proto::EAP:
      return WifiAuthentication::EAP;
    case pelmora_proto::WPA:
      return WifiAuthentication::WPA;
    case pelmora_proto::WEP:
      return WifiAuthentication::WEP;
    default:
      return WifiAuthentication::NONE;
  }
}

WifiNetwork toWifiNetwork(const pelmora_proto::WifiNetwork& network) {
  WifiNetwork out;
  out.ssid = network.ssid();
  out.auth.reserve(static_cast<std::size_t>(network.auth_size()));
  for (int auth : network.auth()) {
    out.auth.push_back(toWifiAuth(auth));
  }
  if (network.has_signal_level()) {
    out.signal = network.signal_level();
  }
  return out;
}

ReachabilityStatus toReachabilityStatus(const pelmora_proto::WifiCheckReachabilityResponse& reply) {
  auto value = static_cast<std::uint32_t>(reply.reachability());
  if (value <= static_cast<std::uint32_t>(ReachabilityStatus::CaptivePortal)) {
    return static_cast<ReachabilityStatus>(value);
  }
  return ReachabilityStatus::Ok;
}

WifiStatus toWifiStatus(const pelmora_proto::WifiStatusResponse& reply) {
  WifiStatus status;
  if (reply.has_enabled()) {
    status.enabled = reply.enabled();
  }
  if (reply.has_network()) {
    status.network = toWifiNetwork(reply.network());
  }
  if (reply.has_reachability()) {
    pelmora_proto::WifiCheckReachabilityResponse check;
    check.set_reachability(reply.reachability());
    status.reachability = toReachabilityStatus(check);
  }
  status.known_networks.reserve(static_cast<std::size_t>(reply.known_networks_size()));
  for (const auto& network : reply.known_networks()) {
    status.known_networks.push_back(toWifiNetwork(network));
  }
  return status;
}

WifiScanResult toWifiScanResult(const pelmora_proto::WifiScanResponse& reply) {
  WifiScanResult result;
  result.networks.reserve(static_cast<std::size_t>(reply.networks_size()));
  for (const auto& network : reply.networks()) {
    WifiNetwork out;
    out.ssid = network.ssid();
    for (int auth : network.auth()) {
      out.auth.push_back(static_cast<WifiAuthentication>(auth));
    }
    out.signal = network.has_signal_level() ? network.signal_level() : 0;
    result.networks.push_back(std::move(out));
  }
  if (reply.has_device_mac_address()) {
    result.device_mac_address = reply.device_mac_address();
  }
  return result;
}

std::vector<vesk::sdk::RecordingInfo> toRecordingInfoList(const pelmora_proto::ListRecordingsResponse& reply) {
  std::vector<vesk::sdk::RecordingInfo> out;
  out.reserve(static_cast<std::size_t>(reply.recording_size()));
  for (const auto& recording : reply.recording()) {
    vesk::sdk::RecordingInfo info;
    info.name = recording.name();
    info.size = recording.has_size() ? recording.size() : 0;
    if (recording.has_metadata()) {
      info.metadata = recording.metadata();
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::map<std::string, DataFlowProfileList> toRecordingProfileList(
    const pelmora_proto::DataFlowProfileListResponse& reply) {
  std::map<std::string, DataFlowProfileList> out;
  out["cloud"] = toDataFlowProfileList(reply.cloud());
  out["native"] = toDataFlowProfileList(reply.native());
  out["user"] = toDataFlowProfileList(reply.user());
  return out;
}

std::map<std::string, DataFlowProfileList> toPublicRecordingProfileList(
    const pelmora_proto::DataFlowProfileListResponse& reply) {
  std::map<std::string, DataFlowProfileList> out;
  auto add = [&out](const char* key, const pelmora_proto::DataFlowProfileList& list) {
    auto filtered = toPublicDataFlowProfileList(list);
    if (!filtered.profiles.empty()) {
      out[key] = std::move(filtered);
    }
  };
  add("cloud", reply.cloud());
  add("native", reply.native());
  add("user", reply.user());
  return out;
}

std::vector<std::string> toListTrustedTlsClientCertsHashes(
    const pelmora_proto::ListTrustedTlsClientCertsResponse& reply) {
  return {reply.hashes().begin(), reply.hashes().end()};
}

int toCaRoot(pelmora::streaming::CaRoot root) {
  return static_cast<int>(root) + 1;
}

} // namespace pelmora::sdk

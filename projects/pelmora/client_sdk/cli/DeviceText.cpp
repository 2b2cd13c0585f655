#include <projects/pelmora/client_sdk/cli/DeviceText.h>

#include <ctime>
#include <ostream>
#include <sstream>

#include <projects/pelmora/proto/Schema.h>

namespace vesk::sdk {
namespace {

std::string localCalendarTime(std::uint64_t milliseconds) {
  auto seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) {
    return {};
  }
  char text[128];
  std::size_t n = std::strftime(text, sizeof(text), "%c", &tm);
  return std::string(text, n);
}

template <std::size_t N>
void writeName(std::ostream& out, std::int32_t value, const char* const (&names)[N]) {
  if (value >= 0 && static_cast<std::size_t>(value) < N) {
    out << names[value];
  } else {
    out << value;
  }
}

} // namespace

std::ostream& operator<<(std::ostream& out, const DeviceInfo& info) {
  out << "Board: " << info.board << "\nBootloader: " << info.bootloader << "\nBrand: " << info.brand
      << "\nDevice: " << info.device << "\nHost: " << info.host << "\nID: " << info.id
      << "\nManufacturer: " << info.manufacturer << "\nModel: " << info.model << "\nProduct: " << info.product
      << "\nSerial: " << info.serial << "\nTime: " << info.time << " - " << localCalendarTime(info.time)
      << "\nType: " << info.type << "\nUser: " << info.user;
  return out;
}

std::ostream& operator<<(std::ostream& out, const DeviceStatus& status) {
  static const char* const kStates[] = {"Unknown", "Ready", "NotReady", "DeepSleep"};
  static const char* const kModes[] = {"Research", "Partner", "Prototype"};
  out << std::boolalpha;
  out << "Battery level: " << status.battery_level << "\nCharger connected: " << status.charger_connected
      << "\nCharging: " << status.charging << "\nWi-Fi enabled: " << status.wifi_enabled
      << "\nWi-Fi configured: " << status.wifi_configured << "\nWi-Fi connected: " << status.wifi_connected
      << "\nWi-Fi IP address: " << status.wifi_ip_address << "\nWi-Fi device name: " << status.wifi_device_name
      << "\nWi-Fi SSID: " << status.wifi_ssid << "\nUser logged-in: " << status.logged_in
      << "\nDeveloper mode: " << status.developer_mode << "\nADB enabled: " << status.adb_enabled
      << "\nThermal mitigation triggered: " << status.thermal_mitigation_triggered
      << "\nSkin temp celsius: " << status.skin_temp_celsius << "\nDevice state: ";
  writeName(out, static_cast<std::int32_t>(status.device_state), kStates);
  out << "\nRecording profile: " << status.default_recording_profile
      << "\nRecording allowed: " << status.is_recording_allowed << "\nDevice mode: ";
  writeName(out, static_cast<std::int32_t>(status.device_mode), kModes);
  out << "\nNux completed: " << status.nux_completed << "\nCountry code: " << status.country_code;
  return out;
}

} // namespace vesk::sdk

namespace pelmora::sdk {

std::ostream& operator<<(std::ostream& out, const WifiNetwork& network) {
  static const char* const kAuth[] = {"WifiAuthenticationUnknown", "NONE", "EAP", "WPA", "WEP"};
  out << "SSID: " << network.ssid;
  if (!network.auth.empty()) {
    out << ", auth: [";
    for (std::size_t i = 0; i < network.auth.size(); ++i) {
      if (i > 0) {
        out << ", ";
      }
      auto value = static_cast<std::int32_t>(network.auth[i]);
      if (value >= 0 && value < 5) {
        out << kAuth[value];
      } else {
        out << value;
      }
    }
    out << "]";
  }
  if (network.signal) {
    out << ", signal: " << *network.signal;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const WifiScanResult& result) {
  out << "Found " << result.networks.size() << " networks.";
  for (const auto& network : result.networks) {
    out << "\n - " << network;
  }
  return out;
}

} // namespace pelmora::sdk

namespace pelmora::cli {

std::string hotspotStatusText(const pelmora_proto::WifiHotspotStatusResponse& status) {
  static const char* const kBands[] = {"BAND_2GHZ", "BAND_5GHZ", "BAND_6GHZ"};
  static const char* const kBandwidths[] = {"BW_20MHZ", "BW_40MHZ", "BW_80MHZ", "BW_160MHZ"};
  auto name = [](std::int32_t value, const auto& names) {
    return value >= 0 && static_cast<std::size_t>(value) < std::size(names) ? std::string(names[value])
                                                                             : std::to_string(value);
  };
  std::ostringstream out;
  out << "Wifi hotspot status\n";
  out << "      enabled: " << (status.enabled() ? 1 : 0) << "\n";
  out << "      ssid: " << status.ssid() << "\n";
  out << "      passphrase: " << (status.passphrase().empty() ? "" : "(set, not shown)") << "\n";
  out << "      wifi band: " << name(status.band(), kBands) << "\n";
  out << "      wifi channel bandwidth: " << name(status.bandwidth(), kBandwidths) << "\n";
  return out.str();
}

} // namespace pelmora::cli

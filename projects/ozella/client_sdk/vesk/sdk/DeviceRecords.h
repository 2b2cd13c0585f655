// Records of a pair of glasses that both generations of the SDK hand out:
// identity (DeviceInfo), condition (DeviceStatus) and one stored recording
// (RecordingInfo). Plain aggregates; the device generations fill them from
// their own protocol replies.
//
//   vesk::sdk::DeviceInfo info = device->info().value();
//   fmt::print("{} {}\n", info.serial, info.model);
#pragma once

#include <cstdint>
#include <string>

#include <projects/ozella/client_sdk/vesk/sdk/DeviceMode.h>

namespace vesk::sdk {

// Identity of a pair of glasses, as their version reply states it.
struct DeviceInfo {
  std::string board;
  std::string bootloader;
  std::string brand;
  std::string device;
  std::string host;
  std::string id;
  std::string manufacturer;
  std::string model;
  std::string product;
  std::string serial;
  std::uint64_t time = 0; // the glasses' clock, milliseconds since the Unix epoch
  std::string type;
  std::string user;
};

// Readiness of the glasses; 0 means not reported or not recognised.
enum class DeviceState : std::int32_t {
  Unknown = 0,
  Ready = 1,
  NotReady = 2,
  DeepSleep = 3,
};

// Condition of a pair of glasses, as their status reply states it.
struct DeviceStatus {
  std::uint32_t battery_level = 0;
  bool charger_connected = false;
  bool charging = false;
  bool wifi_enabled = false;
  bool wifi_configured = false;
  bool wifi_connected = false;
  std::string wifi_ip_address;
  std::string wifi_device_name;
  std::string wifi_ssid;
  bool logged_in = false;
  bool developer_mode = false;
  bool adb_enabled = false;
  bool thermal_mitigation_triggered = false;
  float skin_temp_celsius = 0.0f;
  DeviceState device_state = DeviceState::Unknown;
  std::string default_recording_profile;
  bool is_recording_allowed = false;
  DeviceMode device_mode = DeviceMode::Research;
  bool nux_completed = false;
  std::string country_code;
};

// One recording stored on the glasses.
struct RecordingInfo {
  std::string name; // the recording's uuid
  std::uint64_t size = 0; // bytes
  std::string metadata; // the recording's metadata JSON as the glasses store it
};

} // namespace vesk::sdk

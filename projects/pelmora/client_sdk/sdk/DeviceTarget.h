// What the device client connects to and how it is set up: the connection
// target, the client's settings and the public options of the
// recording-manager client.
//
//   pelmora::sdk::DeviceTarget target{.ip = "192.168.1.20", .serial = "", .use_ble = false};
//   auto device = client->connect(target);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora::sdk {

// Empty when both `ip` and `serial` are empty (`use_ble` does not count): the
// controller then finds the single reachable pair of glasses by itself.
struct DeviceTarget {
  std::string ip; // address on the network; empty when unknown
  std::string serial; // empty when unknown
  bool use_ble = false; // connect over BLE instead of the network
};

struct DeviceClientConfig {
  std::optional<std::string> adb_path; // absent: the controller keeps its own
  bool use_tls_v2 = false;
  std::int32_t reconnection_attempts = 2; // kept only; reconnection counts its own
  bool recording_manager_use_mdns = false;
  bool recording_manager_use_adb_forwarding = false;
  std::uint16_t recording_manager_port = 0; // 0: the controller's default
  bool enable_device_monitoring = false;
};

// The first six options of the recording-manager client, in its order (the
// client's own record adds resuming downloads, on, and raw-then-convert, off).
struct RecordingClientWrapperOptions {
  bool no_progress = false; // no progress bar during downloads and conversions
  bool list_as_table = false; // recordings listed as a table sorted by start time
  bool include_calibration = false; // descriptions keep calibration and profile
  bool timestamped_batch_names = false; // batch downloads prefix the start time
  bool strict_stream_recovery = false;
  bool rename_from_metadata = false; // downloads named after the metadata
};

} // namespace pelmora::sdk

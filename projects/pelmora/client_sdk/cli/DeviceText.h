// The reports vesk-zov2-cli prints for the glasses' records: identity,
// status, Wi-Fi scan and hotspot status, one field per line.
//
//   std::ostringstream out;
//   out << status;                      // "Battery level: 80\nCharger connected: true\n..."
//   DOVU_LOGI("{}", out.str());
#pragma once

#include <iosfwd>
#include <string>

#include <projects/ozella/client_sdk/vesk/sdk/DeviceRecords.h>
#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>

namespace pelmora_proto {
class WifiHotspotStatusResponse;
} // namespace pelmora_proto

namespace vesk::sdk {
std::ostream& operator<<(std::ostream& out, const DeviceInfo& info);
// Switches the stream to write booleans as true/false.
std::ostream& operator<<(std::ostream& out, const DeviceStatus& status);
} // namespace vesk::sdk

namespace pelmora::sdk {
std::ostream& operator<<(std::ostream& out, const WifiNetwork& network);
std::ostream& operator<<(std::ostream& out, const WifiScanResult& result);
} // namespace pelmora::sdk

namespace pelmora::cli {

// The hotspot report, each line ended by a line feed. The passphrase is a
// secret: it is shown only as whether one is set, never its text.
std::string hotspotStatusText(const pelmora_proto::WifiHotspotStatusResponse& status);

} // namespace pelmora::cli

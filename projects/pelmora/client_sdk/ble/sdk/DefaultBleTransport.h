// Installs the device controller's two process-wide BLE hooks, built on the
// host's first BLE adapter: the transport factory and the serial scanner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::sdk::internal {

void registerDefaultBleTransport();
// The serials seen within `timeout` (early when every wanted one was seen),
// or nothing when the host cannot scan.
std::optional<std::vector<std::string>> scanBleSerials(std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& wanted);

} // namespace pelmora::sdk::internal

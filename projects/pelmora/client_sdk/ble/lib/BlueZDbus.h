// The D-Bus backend of the BLE library layer: the host's Bluetooth daemon
// reached over the system bus (or the bus named by `busAddress`, which tests
// point at a private bus).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>

namespace SimpleBLE::bluez {

// The adapters the daemon lists, or nothing when the bus or the daemon
// cannot be reached.
std::optional<std::vector<Adapter>> systemAdapters();
std::optional<std::vector<Adapter>> adaptersOnBus(const std::string& busAddress);

} // namespace SimpleBLE::bluez

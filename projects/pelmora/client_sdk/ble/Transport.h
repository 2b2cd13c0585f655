// The byte-transport interface of the BLE control channel. The chain for one
// pair of glasses is GATT (BLETransport) inside fragmentation
// (FragmentedTransport) inside encryption (EncryptedTransport); every layer
// implements this interface and forwards the write size of the GATT layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pelmora::ble {

using Bytes = std::vector<std::uint8_t>;

// The glasses' control service and characteristic, compared as exact text.
inline constexpr const char* kControlServiceUuid = "0000f3a1-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kControlCharacteristicUuid = "4e677936-744f-35dd-fe59-d57b65f6bd69";

// Opening the GATT transport failed; passes through the layers above.
class TransportOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Establishes the transport; throws on failure.
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void send(const Bytes& data) = 0;
  // The next received byte string; empty means nothing could be received.
  virtual Bytes receive() = 0;
  // The largest byte string one GATT write carries (0 before open).
  virtual std::int32_t getMtu() = 0;
  // Switches the GATT receive path to notifications.
  virtual void activateNotifications() = 0;
};

} // namespace pelmora::ble

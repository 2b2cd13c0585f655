// One pair of glasses reached over BLE: builds the chain GATT ->
// fragmentation -> encryption on `connect`, runs the caller over its top,
// and offers the headset status and ping requests.
//
//   BrevantConnection c(peripheral, secret, &handler, true, "", notifications, serial);
//   c.connect();                 // throws TransportOpenError or the library's errors
//   if (c.isAuthenticated()) { auto s = c.headsetStatus(); }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>

namespace pelmora::ble {

class DeviceHandler;
class EncryptedTransport;
class FragmentedTransport;

struct HeadsetStatus {
  std::optional<std::uint32_t> battery_level;
  std::optional<bool> charger_connected;
  std::optional<bool> fast_charger_connected;
  std::optional<bool> charging;
  std::optional<bool> wifi_connected;
  std::optional<bool> controller_primary_connected;
  std::optional<bool> controller_secondary_connected;
  std::optional<std::uint32_t> controller_primary_battery_level;
  std::optional<std::uint32_t> controller_secondary_battery_level;
};

struct PingResult {
  pelmora_proto::PingResponse response;
  std::int32_t mtu = 0; // the GATT write size at the time of the reply
};

class BrevantConnection {
 public:
  BrevantConnection(const SimpleBLE::Peripheral& peripheral, const std::string& userSecret, DeviceHandler* handler,
                    bool secondaryClient, const std::string& reservedText, bool supportsCcsNotifications,
                    const std::string& serial);
  ~BrevantConnection();

  // A fresh caller and chain, opened. Throws what opening throws.
  void connect();
  // Closes the chain; nothing before connect.
  void disconnect();
  // All fields empty when the exchange fails.
  HeadsetStatus headsetStatus();
  // No value unless the reply is SUCCESS and parses.
  std::optional<PingResult> ping(std::uint32_t responseSize);
  bool isAuthenticated() const;
  std::shared_ptr<Caller> caller() const { return caller_; }
  // Called by the BLE library, on its thread, whenever the link goes down
  // after `connect` (also after our own `disconnect`); an empty one removes
  // it. Opening the chain again replaces it.
  void setLinkLostHandler(std::function<void()> handler);

 private:
  void releaseChain();

  SimpleBLE::Peripheral peripheral_;
  std::string userSecret_;
  DeviceHandler* handler_;
  bool secondaryClient_;
  std::string reservedText_;
  bool supportsCcsNotifications_;
  std::string serial_;
  std::shared_ptr<FragmentedTransport> fragmentedTransport_;
  std::shared_ptr<EncryptedTransport> transport_;
  std::shared_ptr<Caller> caller_;
};

} // namespace pelmora::ble

// The events of the BLE scan and pairing flow. Senders hold a plain pointer
// they do not own; its owner keeps it alive longer than every sender.
#pragma once

#include <string>

namespace pelmora::ble {

class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;
  // A companion manager saw this serial for the first time.
  virtual void onScanResult(const std::string& serial) = 0;
  // A running scan was stopped with notification.
  virtual void onScanStopped() = 0;
  // A primary client's connection to these glasses is authenticated.
  virtual void onPairResult(const std::string& serial) = 0;
  virtual void onSecondaryClientPendingApproval(const std::string& /*text*/, bool /*flag*/) {}
  virtual void onSecondaryClientApproved() = 0;
  // Rejected by the glasses, or connecting the secondary client failed.
  virtual void onSecondaryClientRejected() = 0;
};

} // namespace pelmora::ble

// The SDK's receiver of BLE scan and pairing events: collects the serials
// seen and turns the pairing outcome into futures that complete once (the
// first outcome wins).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelko/Unit.h>
#include <zelko/futures/Promise.h>

#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>

namespace zelko {
template <class T>
class SemiFuture;
} // namespace zelko

namespace pelmora::sdk::internal {

class BleDeviceHandler : public pelmora::ble::DeviceHandler {
 public:
  ~BleDeviceHandler() override;

  void onScanResult(const std::string& serial) override;
  void onScanStopped() override {}
  void onPairResult(const std::string& serial) override;
  void onSecondaryClientApproved() override;
  void onSecondaryClientRejected() override;

  void completePairingSuccess();
  void completePairingFailure(const std::string& message);
  // Completes with the outcome; at once when it is known.
  zelko::SemiFuture<zelko::Unit> waitForPairingComplete();
  bool isPairingSuccessful() const { return pairingSuccessful_.load(); }
  std::vector<std::string> getDiscoveredDevices() const;
  void setOnDeviceFoundCallback(std::function<void(const std::string&)> callback);

 private:
  void complete(std::optional<std::string> failure);

  mutable std::mutex mutex_; // guards discoveredSerials_, pairingCompleted_, failure_, waiters_ and onDeviceFound_
  std::vector<std::string> discoveredSerials_;
  std::atomic<bool> pairingSuccessful_{false};
  bool pairingCompleted_ = false;
  std::optional<std::string> failure_;
  std::vector<zelko::Promise<zelko::Unit>> waiters_;
  std::function<void(const std::string&)> onDeviceFound_;
};

} // namespace pelmora::sdk::internal

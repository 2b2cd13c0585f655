#include <projects/pelmora/client_sdk/ble/sdk/BleDeviceHandler.h>

#include <stdexcept>

#include <zelko/futures/Future.h>

namespace pelmora::sdk::internal {

BleDeviceHandler::~BleDeviceHandler() = default;

void BleDeviceHandler::onScanResult(const std::string& serial) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discoveredSerials_.push_back(serial);
    callback = onDeviceFound_;
  }
  if (callback) {
    callback(serial);
  }
}

void BleDeviceHandler::onPairResult(const std::string& /*serial*/) {
  completePairingSuccess();
}

void BleDeviceHandler::onSecondaryClientApproved() {
  completePairingSuccess();
}

void BleDeviceHandler::onSecondaryClientRejected() {
  completePairingFailure("BLE secondary client rejected by device");
}

void BleDeviceHandler::completePairingSuccess() {
  complete(std::nullopt);
}

void BleDeviceHandler::completePairingFailure(const std::string& message) {
  complete(message);
}

void BleDeviceHandler::complete(std::optional<std::string> failure) {
  std::vector<zelko::Promise<zelko::Unit>> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pairingCompleted_) {
      return;
    }
    pairingCompleted_ = true;
    pairingSuccessful_.exchange(!failure.has_value());
    failure_ = failure;
    waiters.swap(waiters_);
  }
  for (auto& p : waiters) {
    if (failure) {
      p.setException(std::runtime_error(*failure));
    } else {
      p.setValue();
    }
  }
}

zelko::SemiFuture<zelko::Unit> BleDeviceHandler::waitForPairingComplete() {
  zelko::Promise<zelko::Unit> promise;
  auto future = promise.getSemiFuture();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pairingCompleted_) {
    waiters_.push_back(std::move(promise));
    return future;
  }
  if (failure_) {
    promise.setException(std::runtime_error(*failure_));
  } else {
    promise.setValue();
  }
  return future;
}

std::vector<std::string> BleDeviceHandler::getDiscoveredDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discoveredSerials_;
}

void BleDeviceHandler::setOnDeviceFoundCallback(std::function<void(const std::string&)> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(onDeviceFound_, callback);
  }
}

} // namespace pelmora::sdk::internal

#include <projects/pelmora/client_sdk/ble/sdk/DefaultBleTransport.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/ble/CompanionManager.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleConnectionFactory.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleDeviceHandler.h>

DOVU_LOG_CHANNEL("BleTransportRegistration");

namespace pelmora::sdk::internal {
namespace {

std::shared_ptr<BleConnectionFactory> processFactory() {
  static std::once_flag once;
  static std::shared_ptr<BleConnectionFactory> factory;
  std::call_once(once, [] {
    auto adapters = SimpleBLE::Safe::Adapter::get_adapters();
    if (!adapters) {
      DOVU_LOGW("BLE transport is unavailable on this host");
      return;
    }
    if (adapters->empty()) {
      DOVU_LOGW("No BLE adapter found on this host");
      return;
    }
    factory = BleConnectionFactory::makeDefault(static_cast<SimpleBLE::Adapter>(adapters->front()));
  });
  return factory;
}

} // namespace

void registerDefaultBleTransport() {
  setGlobalBleTransportFactory([](const std::string& serial, bool secondaryClient) -> BleConnectionFactory::Result {
    if (auto factory = processFactory()) {
      return factory->createConnection(serial, secondaryClient);
    }
    return tl::unexpected(DeviceControlTransport::Error{
        vesk::sdk::ErrorCode::OperationNotAllowed,
        "No usable BLE adapter on this host (adapter missing, Bluetooth off, or permission denied)"});
  });
  setGlobalBleSerialScanner(scanBleSerials);
}

std::optional<std::vector<std::string>> scanBleSerials(std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& wanted) {
  auto adapters = SimpleBLE::Safe::Adapter::get_adapters();
  if (!adapters || adapters->empty()) {
    return std::nullopt;
  }
  auto& safe = adapters->front();
  if (safe.bluetooth_enabled() != std::optional<bool>(true)) {
    return std::nullopt;
  }
  SimpleBLE::Adapter adapter = safe;
  try {
    BleDeviceHandler handler;
    pelmora::ble::CompanionManager manager(adapter, &handler, "", false, "");
    std::set<std::string> wantedSet(wanted.begin(), wanted.end());
    std::set<std::string> seen;
    auto t0 = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    manager.startScanning("");
    auto deadline = t0 + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& serial : handler.getDiscoveredDevices()) {
        if (seen.insert(serial).second) {
          DOVU_LOGD("BLE discovery: saw {} after {} ms", serial, elapsedMs());
        }
      }
      if (!wantedSet.empty() &&
          std::all_of(wantedSet.begin(), wantedSet.end(), [&](const std::string& s) { return seen.count(s) > 0; })) {
        break;
      }
    }
    manager.stopScanning();
    auto result = handler.getDiscoveredDevices();
    DOVU_LOGD("BLE scan finished after {} ms, {} device(s) seen", elapsedMs(), result.size());
    return result;
  } catch (const std::exception& e) {
    DOVU_LOGW("BLE scan failed: {}", e.what());
    return std::nullopt;
  }
}

} // namespace pelmora::sdk::internal

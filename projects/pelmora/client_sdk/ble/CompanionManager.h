// Finds glasses by BLE scanning (control service plus manufacturer data of
// company 0x5D3E carrying the serial), remembers them by serial, and connects
// a serial on request. Events go to a DeviceHandler.
//
//   CompanionManager m(adapter, &handler, secret, true, "");
//   m.startScanning(""); ... m.stopScanning();
//   m.pair(serial); auto connection = m.takeConnection(serial);
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <projects/pelmora/client_sdk/ble/BrevantConnection.h>
#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>

namespace pelmora::ble {

class DeviceHandler;

class PelmoraBleScanner {
 public:
  virtual ~PelmoraBleScanner() = default;
  virtual void setCallbackOnScanFound(std::function<void(SimpleBLE::Peripheral)> callback) = 0;
  virtual void setCallbackOnScanUpdated(std::function<void(SimpleBLE::Peripheral)> callback) = 0;
  virtual void scanStart() = 0;
  virtual void scanStop() = 0;
  virtual std::vector<SimpleBLE::Peripheral> scanGetResults() = 0;
};

std::unique_ptr<PelmoraBleScanner> createSimpleBleScanner(SimpleBLE::Adapter& adapter);

inline constexpr std::uint16_t kCompanyId = 0x5D3E;

class CompanionManager {
 public:
  struct HeadsetInfo {
    std::string serial;
    SimpleBLE::Peripheral peripheral;
    bool supportsCcsNotifications = false;
    std::unique_ptr<BrevantConnection> connection;
  };

  CompanionManager(std::unique_ptr<PelmoraBleScanner> scanner, DeviceHandler* handler,
                   const std::string& userSecret, bool secondaryClient, const std::string& reservedText);
  CompanionManager(SimpleBLE::Adapter& adapter, DeviceHandler* handler, const std::string& userSecret,
                   bool secondaryClient, const std::string& reservedText);
  ~CompanionManager();

  // Throws (after a Warning) when the scanner cannot start.
  void startScanning(const std::string& filter);
  void stopScanning() { stopScanning(true); }
  void stopScanning(bool notify);
  void pair(const std::string& serial);
  void connectByPeripheral(const std::string& serial, const SimpleBLE::Peripheral& peripheral,
                           bool supportsCcsNotifications);
  void unpair(const std::string& serial);
  HeadsetStatus headsetStatus(const std::string& serial);
  std::optional<PingResult> ping(const std::string& serial, std::uint32_t responseSize);
  std::unique_ptr<BrevantConnection> takeConnection(const std::string& serial);
  std::optional<SimpleBLE::Peripheral> getPeripheral(const std::string& serial) const;
  bool getSupportsCcsNotifications(const std::string& serial) const;

  void pollScanResultsOnce();
  void onScanResult(SimpleBLE::Peripheral peripheral);
  void addDevice(const std::string& serial, const SimpleBLE::Peripheral& peripheral,
                 std::optional<bool> supportsCcsNotifications);

 private:
  void pollLoop();
  // Called with stateMutex_ held.
  void reportConnectFailure(HeadsetInfo& info, const std::string& prefix, const std::exception& e);

  std::unique_ptr<PelmoraBleScanner> scanner_;
  DeviceHandler* handler_;
  std::string userSecret_;
  bool secondaryClient_;
  std::string reservedText_;
  std::mutex controlMutex_; // serialises startScanning and stopScanning
  std::mutex scannerMutex_; // held around every call into the scanner
  std::condition_variable wakeUp_;
  std::thread pollingThread_;
  mutable std::mutex stateMutex_; // guards scanning_, pollingThread_ and devices_
  int scanning_ = 0;
  std::unordered_map<std::string, HeadsetInfo> devices_;
};

} // namespace pelmora::ble

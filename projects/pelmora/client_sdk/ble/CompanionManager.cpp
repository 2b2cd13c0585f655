#include <projects/pelmora/client_sdk/ble/CompanionManager.h>

#include <chrono>

#include <fmt/format.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>
#include <projects/pelmora/client_sdk/ble/Transport.h>

DOVU_LOG_CHANNEL("CompanionManager");

namespace pelmora::ble {
namespace {

class SimpleBleScanner : public PelmoraBleScanner {
 public:
  explicit SimpleBleScanner(SimpleBLE::Adapter adapter) : adapter_(std::move(adapter)) {}
  void setCallbackOnScanFound(std::function<void(SimpleBLE::Peripheral)> callback) override {
    adapter_.set_callback_on_scan_found(std::move(callback));
  }
  void setCallbackOnScanUpdated(std::function<void(SimpleBLE::Peripheral)> callback) override {
    adapter_.set_callback_on_scan_updated(std::move(callback));
  }
  void scanStart() override { adapter_.scan_start(); }
  void scanStop() override { adapter_.scan_stop(); }
  std::vector<SimpleBLE::Peripheral> scanGetResults() override { return adapter_.scan_get_results(); }

 private:
  SimpleBLE::Adapter adapter_;
};

} // namespace

std::unique_ptr<PelmoraBleScanner> createSimpleBleScanner(SimpleBLE::Adapter& adapter) {
  return std::make_unique<SimpleBleScanner>(adapter);
}

CompanionManager::CompanionManager(std::unique_ptr<PelmoraBleScanner> scanner, DeviceHandler* handler,
                                   const std::string& userSecret, bool secondaryClient,
                                   const std::string& reservedText)
    : scanner_(std::move(scanner)),
      handler_(handler),
      userSecret_(userSecret),
      secondaryClient_(secondaryClient),
      reservedText_(reservedText) {
  scanner_->setCallbackOnScanFound([this](SimpleBLE::Peripheral p) { onScanResult(std::move(p)); });
  scanner_->setCallbackOnScanUpdated([this](SimpleBLE::Peripheral p) { onScanResult(std::move(p)); });
}

CompanionManager::CompanionManager(SimpleBLE::Adapter& adapter, DeviceHandler* handler,
                                   const std::string& userSecret, bool secondaryClient,
                                   const std::string& reservedText)
    : CompanionManager(createSimpleBleScanner(adapter), handler, userSecret, secondaryClient, reservedText) {}

CompanionManager::~CompanionManager() {
  try {
    stopScanning(false);
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to stop BLE scan during destruction: {}", e.what());
  }
  try {
    scanner_->setCallbackOnScanFound(nullptr);
    scanner_->setCallbackOnScanUpdated(nullptr);
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to clear BLE scan callbacks during destruction: {}", e.what());
  }
  devices_.clear();
}

void CompanionManager::startScanning(const std::string& /*filter*/) {
  std::lock_guard<std::mutex> control(controlMutex_);
  std::thread previous;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    if (scanning_ == 1) {
      return;
    }
    previous = std::move(pollingThread_);
  }
  if (previous.joinable()) {
    previous.join();
  }
  DOVU_LOGD("Starting BLE scan...");
  try {
    std::lock_guard<std::mutex> scanner(scannerMutex_);
    scanner_->scanStart();
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to start BLE scan: {}", e.what());
    throw;
  }
  std::lock_guard<std::mutex> state(stateMutex_);
  scanning_ = 1;
  pollingThread_ = std::thread([this] { pollLoop(); });
}

void CompanionManager::pollLoop() {
  for (;;) {
    pollScanResultsOnce();
    std::unique_lock<std::mutex> state(stateMutex_);
    wakeUp_.wait_for(state, std::chrono::milliseconds(250), [this] { return scanning_ == 0; });
    if (scanning_ == 0) {
      break;
    }
  }
  pollScanResultsOnce();
}

void CompanionManager::stopScanning(bool notify) {
  std::lock_guard<std::mutex> control(controlMutex_);
  bool wasScanning = false;
  std::thread thread;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    wasScanning = scanning_ == 1;
    if (wasScanning) {
      scanning_ = 0;
      wakeUp_.notify_all();
    }
    thread = std::move(pollingThread_);
  }
  if (thread.joinable()) {
    thread.join();
  }
  if (!wasScanning) {
    return;
  }
  {
    std::lock_guard<std::mutex> scanner(scannerMutex_);
    scanner_->scanStop();
  }
  if (notify) {
    handler_->onScanStopped();
  }
}

void CompanionManager::pollScanResultsOnce() {
  try {
    std::vector<SimpleBLE::Peripheral> results;
    {
      std::lock_guard<std::mutex> scanner(scannerMutex_);
      results = scanner_->scanGetResults();
    }
    DOVU_LOGD("Polled {} BLE peripheral(s)", results.size());
    for (const auto& p : results) {
      onScanResult(p);
    }
  } catch (const SimpleBLE::Exception::BaseException& e) {
    DOVU_LOGW("Failed to poll BLE scan results: {}", e.what());
  }
}

void CompanionManager::onScanResult(SimpleBLE::Peripheral peripheral) {
  auto services = peripheral.services();
  auto control = std::find_if(services.begin(), services.end(),
                              [](const SimpleBLE::Service& s) { return s.uuid() == kControlServiceUuid; });
  if (control == services.end()) {
    return;
  }
  auto manufacturer = peripheral.manufacturer_data();
  if (DovuLogFileChannel::channel.isOn(dovu::logging::Level::Debug)) {
    std::string description = "mfg:";
    for (const auto& [company, payload] : manufacturer) {
      description += fmt::format(" 0x{:04x}={}B", company, payload.size());
    }
    description += " svc:";
    for (const auto& s : services) {
      const auto& uuid = s.uuid();
      description += fmt::format(" {}={}B", uuid.size() >= 8 ? uuid.substr(4, 4) : uuid, s.data().size());
    }
    DOVU_LOGD("Found Zorv device: {} [{}]", peripheral.address(), description);
  }
  auto entry = manufacturer.find(kCompanyId);
  if (entry == manufacturer.end()) {
    DOVU_LOGD("  dropped: no 0x5D3E manufacturer data yet");
    return;
  }
  const std::string& serial = entry->second;
  if (DovuLogFileChannel::channel.isOn(dovu::logging::Level::Debug)) {
    std::string hex;
    for (unsigned char c : serial) {
      hex += fmt::format("{:02x} ", c);
    }
    DOVU_LOGD("Found device with serial: {}", hex);
  }
  std::optional<bool> support = false;
  for (const auto& s : peripheral.services()) {
    if (s.uuid() == kControlServiceUuid) {
      if (s.data().size() >= 2) {
        support = (static_cast<unsigned char>(s.data()[1]) & 0x08) != 0;
      } else {
        support = std::nullopt;
      }
      break;
    }
  }
  addDevice(serial, peripheral, support);
}

void CompanionManager::addDevice(const std::string& serial, const SimpleBLE::Peripheral& peripheral,
                                 std::optional<bool> support) {
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    auto it = devices_.find(serial);
    if (it != devices_.end()) {
      it->second.peripheral = peripheral;
      if (support) {
        it->second.supportsCcsNotifications = *support;
      }
      return;
    }
    HeadsetInfo info;
    info.serial = serial;
    info.peripheral = peripheral;
    info.supportsCcsNotifications = support.value_or(true);
    devices_.emplace(serial, std::move(info));
  }
  DOVU_LOGD("Found device serial={} supports_ccs_notifications={}", serial,
            support ? (*support ? "yes" : "no") : "unknown");
  handler_->onScanResult(serial);
}

void CompanionManager::reportConnectFailure(HeadsetInfo& info, const std::string& prefix, const std::exception& e) {
  DOVU_LOGW("{} to {}: {}", prefix, info.serial, e.what());
  info.connection.reset();
  if (secondaryClient_) {
    handler_->onSecondaryClientRejected();
  }
}

void CompanionManager::pair(const std::string& serial) {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end()) {
    return;
  }
  auto& info = it->second;
  if (!info.connection) {
    info.connection = std::make_unique<BrevantConnection>(info.peripheral, userSecret_, handler_, secondaryClient_,
                                                          reservedText_, info.supportsCcsNotifications, serial);
    try {
      info.connection->connect();
    } catch (const TransportOpenError& e) {
      reportConnectFailure(info, "Failed to open BLE transport", e);
      return;
    } catch (const SimpleBLE::Exception::BaseException& e) {
      reportConnectFailure(info, "BLE stack error connecting", e);
      return;
    }
  }
  if (!secondaryClient_ && info.connection->isAuthenticated()) {
    handler_->onPairResult(serial);
  }
}

void CompanionManager::connectByPeripheral(const std::string& serial, const SimpleBLE::Peripheral& peripheral,
                                           bool supportsCcsNotifications) {
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    auto it = devices_.find(serial);
    if (it != devices_.end()) {
      it->second.peripheral = peripheral;
      it->second.supportsCcsNotifications = supportsCcsNotifications;
      auto old = std::move(it->second.connection);
      if (old) {
        try {
          old->disconnect();
        } catch (const std::exception& e) {
          DOVU_LOGW("disconnect() threw while resetting {} for scan-free reconnect: {}", serial, e.what());
        }
      }
    } else {
      HeadsetInfo info;
      info.serial = serial;
      info.peripheral = peripheral;
      info.supportsCcsNotifications = supportsCcsNotifications;
      devices_.emplace(serial, std::move(info));
    }
  }
  pair(serial);
}

void CompanionManager::unpair(const std::string& serial) {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end() || !it->second.connection) {
    return;
  }
  it->second.connection->disconnect();
  it->second.connection.reset();
}

HeadsetStatus CompanionManager::headsetStatus(const std::string& serial) {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end() || !it->second.connection) {
    return {};
  }
  return it->second.connection->headsetStatus();
}

std::optional<PingResult> CompanionManager::ping(const std::string& serial, std::uint32_t responseSize) {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end() || !it->second.connection) {
    return std::nullopt;
  }
  return it->second.connection->ping(responseSize);
}

std::unique_ptr<BrevantConnection> CompanionManager::takeConnection(const std::string& serial) {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end()) {
    return nullptr;
  }
  return std::move(it->second.connection);
}

std::optional<SimpleBLE::Peripheral> CompanionManager::getPeripheral(const std::string& serial) const {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  if (it == devices_.end()) {
    return std::nullopt;
  }
  return it->second.peripheral;
}

bool CompanionManager::getSupportsCcsNotifications(const std::string& serial) const {
  std::lock_guard<std::mutex> state(stateMutex_);
  auto it = devices_.find(serial);
  return it != devices_.end() && it->second.supportsCcsNotifications;
}

} // namespace pelmora::ble

#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IAdbController.h>
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Channel.h>
#include <libraries/logging/Log.h>

#include <algorithm>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceClientImpl");

namespace pelmora::sdk {

std::shared_ptr<IDeviceClient> IDeviceClient::create() {
  return std::make_shared<internal::DeviceClientImpl>();
}

void setLogLevel(dovu::logging::Level level) {
  dovu::logging::setGlobalLogLevel(dovu::logging::Level::Disabled);
  for (const char* name : {"VeskZov2SDK:DeviceController", "VeskZov2SDK:DeviceClient", "VeskZov2SDK:Device",
                           "RecordingClientWrapper", "VeskZov2SDK:StreamingCertHelper", "VeskAiSink",
                           "VeskAiSessionClient"}) {
    dovu::logging::getChannel(name).setLevel(level);
  }
}

namespace internal {

DeviceClientImpl::DeviceClientImpl() : controller_(std::make_shared<DeviceController>()) {
  DOVU_LOGD("DeviceClientImpl");
}

DeviceClientImpl::~DeviceClientImpl() {
  DOVU_LOGD("~DeviceClientImpl");
  DOVU_LOGT("disconnectAll");
  try {
    controller_->disconnectAll();
  } catch (const std::exception& e) {
    DOVU_LOGE("disconnectAll failed: {}", e.what());
  }
}

IDeviceClient::Result<std::shared_ptr<IDevice>> DeviceClientImpl::connect(const DeviceTarget& target) {
  return vesk::sdk::internal::wait(controller_->connect(DeviceController::ConnectionType::Secure, target),
                                   kWaitFigure);
}

void DeviceClientImpl::disconnect(const std::shared_ptr<IDevice>& device) {
  if (!device) {
    return;
  }
  controller_->disconnect(device->connectionId());
}

bool DeviceClientImpl::isConnected(const std::shared_ptr<IDevice>& device) {
  if (!device) {
    return false;
  }
  return controller_->isConnected(device->connectionId());
}

void DeviceClientImpl::disconnectAll() {
  DOVU_LOGT("disconnectAll");
  controller_->disconnectAll();
}

void DeviceClientImpl::setDeviceClientConfig(const DeviceClientConfig& settings) {
  config_ = settings;
  if (settings.adb_path) {
    controller_->setAdbPath(*settings.adb_path);
  }
  controller_->setTlsV2(settings.use_tls_v2);
  controller_->setRecordingManagerDiscoveryOptions(settings.recording_manager_use_mdns,
                                                   settings.recording_manager_use_adb_forwarding,
                                                   settings.recording_manager_port);
  // Only a change restarts or stops the monitor.
  if (settings.enable_device_monitoring != deviceMonitoringEnabled_) {
    deviceMonitoringEnabled_ = settings.enable_device_monitoring;
    controller_->setDeviceMonitoringEnabled(deviceMonitoringEnabled_);
  }
}

IDeviceClient::Result<std::vector<std::tuple<std::string, std::string>>> DeviceClientImpl::usbDevices() {
  // No time-out: adb's own calls are bounded.
  auto listed = controller_->usbDevices().via(vesk::sdk::internal::Executor::instance()).get();
  if (!listed) {
    return tl::unexpected(std::move(listed.error()));
  }
  std::vector<std::tuple<std::string, std::string>> devices;
  devices.reserve(listed->size());
  for (auto& device : *listed) {
    devices.emplace_back(std::move(device.serial), std::move(device.model));
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

IDeviceClient::Result<std::vector<DeviceTarget>> DeviceClientImpl::usbNetworkDevices() {
  auto found = vesk::sdk::internal::wait(controller_->usbNetworkDevices().semi(), kWaitFigure);
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  std::vector<DeviceTarget> targets;
  targets.reserve(found->size());
  for (auto& [serial, address] : *found) {
    targets.push_back(DeviceTarget{std::move(address), serial, false});
  }
  return targets;
}

IDeviceClient::Result<std::vector<std::string>> DeviceClientImpl::bleDevices() {
  return BleClientCredential::listPairedSerials();
}

IDeviceClient::Result<std::vector<std::string>> DeviceClientImpl::scanBleDevices(
    std::chrono::milliseconds scanTime, const std::vector<std::string>& serialFilter) {
  auto scanner = getGlobalBleSerialScanner();
  if (!scanner) {
    return tl::unexpected(vesk::sdk::Error<vesk::sdk::ErrorCode>{
        vesk::sdk::ErrorCode::OperationNotAllowed, "BLE scanning is not supported in this build/configuration"});
  }
  auto serials = scanner(scanTime, serialFilter);
  if (!serials) {
    return tl::unexpected(vesk::sdk::Error<vesk::sdk::ErrorCode>{
        vesk::sdk::ErrorCode::OperationNotAllowed,
        "Bluetooth is unavailable on this host (adapter missing, Bluetooth off, or permission denied)"});
  }
  return std::move(*serials);
}

std::vector<std::shared_ptr<IDevice>> DeviceClientImpl::activeConnections() const {
  DOVU_LOGT("activeConnections");
  return controller_->activeConnections();
}

void DeviceClientImpl::setRecordingManagerOptions(const RecordingClientWrapperOptions& options) {
  pelmora::RecordingClientWrapper::Options full;
  full.noProgress = options.no_progress;
  full.listAsTable = options.list_as_table;
  full.includeCalibration = options.include_calibration;
  full.timestampedBatchNames = options.timestamped_batch_names;
  full.strictStreamRecovery = options.strict_stream_recovery;
  full.renameFromMetadata = options.rename_from_metadata;
  full.resumeDownloads = true;
  full.rawThenConvert = false;
  controller_->setRecordingManagerOptions(full);
}

void DeviceClientImpl::setObserver(std::shared_ptr<DeviceClientObserver> observer) {
  controller_->setObserver(std::move(observer));
}

void DeviceClientImpl::setRecordingManagerTls(bool enabled) {
  controller_->setRecordingManagerTls(enabled);
}

zelko::coro::Task<IDeviceClient::Result<void>> DeviceClientImpl::co_disconnectAndCleanup(
    std::string connectionId) {
  controller_->disconnect(connectionId);
  co_return co_await controller_->co_cleanupConnectionState(connectionId);
}

} // namespace internal
} // namespace pelmora::sdk

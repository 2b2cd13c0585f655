// The device client: a thin blocking front of one device controller.
#pragma once

#include <memory>

#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <zelko/coro/Task.h>

namespace pelmora::sdk {
class DeviceController;
} // namespace pelmora::sdk

namespace pelmora::sdk::internal {

class DeviceClientImpl : public IDeviceClient {
 public:
  // The figure handed to the blocking wait of connect.
  static constexpr std::chrono::seconds kWaitFigure{20};

  DeviceClientImpl();
  ~DeviceClientImpl() override;

  Result<std::shared_ptr<IDevice>> connect(const DeviceTarget& target) override;
  void disconnect(const std::shared_ptr<IDevice>& device) override;
  bool isConnected(const std::shared_ptr<IDevice>& device) override;
  void disconnectAll() override;
  void setDeviceClientConfig(const DeviceClientConfig& settings) override;
  Result<std::vector<std::string>> scanBleDevices(std::chrono::milliseconds scanTime,
                                                  const std::vector<std::string>& serialFilter) override;
  std::vector<std::shared_ptr<IDevice>> activeConnections() const override;
  void setRecordingManagerTls(bool enabled) override;

  // Disconnects, then drops the connection's ADB forwards.
  zelko::coro::Task<Result<void>> co_disconnectAndCleanup(std::string connectionId);

  const std::shared_ptr<DeviceController>& controller() const { return controller_; }

 private:
  std::shared_ptr<DeviceController> controller_;
  DeviceClientConfig config_;
  bool deviceMonitoringEnabled_ = false;
};

} // namespace pelmora::sdk::internal

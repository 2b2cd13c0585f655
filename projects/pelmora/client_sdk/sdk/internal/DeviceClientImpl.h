// The device client: a thin blocking front of one device controller.
#pragma once

#include <filesystem>
#include <memory>

#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <zelko/coro/Task.h>
#include <zelko/futures/Future.h>

namespace pelmora_proto {
class InstallSecondaryBleClientSecretResponse;
} // namespace pelmora_proto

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

  Result<std::string> authenticate(const DeviceTarget& target) override;
  Result<std::string> authenticateBle(const DeviceTarget& target) override;
  Result<void> unpairBle(const std::string& serial) override;
  Result<std::shared_ptr<IDevice>> connect(const DeviceTarget& target) override;
  void disconnect(const std::shared_ptr<IDevice>& device) override;
  bool isConnected(const std::shared_ptr<IDevice>& device) override;
  void disconnectAll() override;
  void setDeviceClientConfig(const DeviceClientConfig& settings) override;
  Result<std::vector<std::tuple<std::string, std::string>>> usbDevices() override;
  Result<std::vector<DeviceTarget>> usbNetworkDevices() override;
  Result<std::vector<std::string>> bleDevices() override;
  Result<std::vector<std::string>> scanBleDevices(std::chrono::milliseconds scanTime,
                                                  const std::vector<std::string>& serialFilter) override;
  std::vector<std::shared_ptr<IDevice>> activeConnections() const override;
  void setRecordingManagerOptions(const RecordingClientWrapperOptions& options) override;
  void setRecordingManagerTls(bool enabled) override;
  void setObserver(std::shared_ptr<DeviceClientObserver> observer) override;

  // Disconnects, then drops the connection's ADB forwards.
  zelko::coro::Task<Result<void>> co_disconnectAndCleanup(std::string connectionId);

  // The pairing steps (see authenticate and authenticateBle). Every path past
  // the connect drops the pairing connection before it returns.
  zelko::coro::Task<Result<std::string>> co_authenticate(DeviceTarget target);
  zelko::coro::Task<Result<std::string>> co_installSecondaryBleCredentials(DeviceTarget target);
  zelko::SemiFuture<Result<void>> requestInstallTlsClientCerts(const std::string& connectionId,
                                                               const std::vector<char>& bundle);
  zelko::SemiFuture<Result<pelmora_proto::InstallSecondaryBleClientSecretResponse>>
  requestInstallSecondaryBleClientSecret(const std::string& connectionId,
                                         const std::filesystem::path& credentialDirectory);
  zelko::SemiFuture<Result<std::vector<std::string>>> requestListTrustedTlsClientCertsResponse(
      const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestRevokeAllTlsClientCerts(const std::string& connectionId);

  const std::shared_ptr<DeviceController>& controller() const { return controller_; }

 private:
  std::shared_ptr<DeviceController> controller_;
  DeviceClientConfig config_;
  bool deviceMonitoringEnabled_ = false;
};

} // namespace pelmora::sdk::internal

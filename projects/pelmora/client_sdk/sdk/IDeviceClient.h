// The entry point of the second-generation SDK. Create one client, apply the
// settings, connect glasses through it and drop it at the end: its
// destruction closes every connection (device objects kept afterwards then
// fail with InternalError "Connection not found").
//
//   auto client = pelmora::sdk::IDeviceClient::create();
//   client->setDeviceClientConfig(config);
//   auto device = client->connect({.ip = "", .serial = "1WM0...", .use_ble = false});
//   if (!device) fmt::print("{}\n", device.error());
//
// Blocking calls block only the calling thread and return only when the
// operation beneath has completed or failed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include <libraries/logging/Level.h>
#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/pelmora/client_sdk/sdk/DeviceTarget.h>

namespace pelmora::sdk {

class IDevice;
class DeviceClientObserver;

class IDeviceClient {
 public:
  template <typename T>
  using Result = tl::expected<T, vesk::sdk::Error<vesk::sdk::ErrorCode>>;

  static std::shared_ptr<IDeviceClient> create();

  virtual ~IDeviceClient() = default;
  // Pairs this host over TCP: on the plain pairing port it makes a new client
  // certificate for the glasses' serial, installs its PKCS#12 bundle on them
  // and returns the bundle's SHA-256 (64 lowercase hex digits) for the user
  // to compare on the companion app. Removes the local streaming
  // certificates first. Errors: the connect error, the certificate's, or the
  // glasses'.
  virtual Result<std::string> authenticate(const DeviceTarget& target) = 0;
  // Over the paired TLS connection, installs this host's BLE client secret
  // and stores the client id the glasses assign; returns that id.
  virtual Result<std::string> authenticateBle(const DeviceTarget& target) = 0;
  // Forgets the BLE credentials stored for `serial`; the glasses are not asked.
  virtual Result<void> unpairBle(const std::string& serial) = 0;
  // Opens a TLS control connection with the client certificate. An empty
  // target finds the single reachable pair of glasses; the controller's
  // error comes back unchanged.
  virtual Result<std::shared_ptr<IDevice>> connect(const DeviceTarget& target) = 0;
  // Closes the device's connection; an empty pointer or a gone connection is no error.
  virtual void disconnect(const std::shared_ptr<IDevice>& device) = 0;
  // Asks the glasses whether the connection still answers; false for an
  // empty pointer and for a connection that is gone.
  virtual bool isConnected(const std::shared_ptr<IDevice>& device) = 0;
  virtual void disconnectAll() = 0;
  virtual void setDeviceClientConfig(const DeviceClientConfig& settings) = 0;
  // The ADB devices as (serial, model), sorted by serial, then model; adb's
  // error when it cannot list them.
  virtual Result<std::vector<std::tuple<std::string, std::string>>> usbDevices() = 0;
  // The glasses announcing their control service by mDNS on USB networking
  // or Wi-Fi, in serial order, `use_ble` false; NoDevicesFound when none.
  virtual Result<std::vector<DeviceTarget>> usbNetworkDevices() = 0;
  // The serials whose BLE credentials this host keeps; never fails.
  virtual Result<std::vector<std::string>> bleDevices() = 0;
  // The BLE scanner installed at program start; OperationNotAllowed when
  // there is none or the host cannot scan.
  virtual Result<std::vector<std::string>> scanBleDevices(std::chrono::milliseconds scanTime,
                                                          const std::vector<std::string>& serialFilter) = 0;
  virtual std::vector<std::shared_ptr<IDevice>> activeConnections() const = 0;
  // Kept for the recording-manager clients of later connections.
  virtual void setRecordingManagerOptions(const RecordingClientWrapperOptions& options) = 0;
  virtual void setRecordingManagerTls(bool enabled) = 0;
  // Devices found on new interfaces, gone with their interface, and
  // connections dropped by an interface or a lost BLE link. Only a weak
  // reference is kept; the handlers run on SDK threads.
  virtual void setObserver(std::shared_ptr<DeviceClientObserver> observer) = 0;
};

// Sets the global level to Disabled and `level` on the SDK's channels.
void setLogLevel(dovu::logging::Level level);

} // namespace pelmora::sdk

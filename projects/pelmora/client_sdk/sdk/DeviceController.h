// The connection manager of the second-generation device client: it turns a
// DeviceTarget into an open, probed control connection (by address, through
// an ADB forward, or over BLE), keeps one connection per serial in its
// table, and carries every device operation as a request envelope over the
// connection's transport.
//
//   auto controller = std::make_shared<DeviceController>();
//   auto device = wait(controller->connect(ConnectionType::Secure, target), 20s);
//   auto info = wait(controller->sendRequest(id, pelmora_proto::HMD_VERSION, {}, &toDeviceInfo, 3), 20s);
//
// Internal to the SDK: its header carries the protocol schema because the
// typed request is a template every operation instantiates for its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <set>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>
#include <projects/pelmora/client_sdk/sdk/DeviceClientObserver.h>
#include <projects/pelmora/client_sdk/sdk/DeviceControlTransport.h>
#include <projects/pelmora/client_sdk/sdk/DeviceTarget.h>
#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>
#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>
#include <projects/pelmora/client_sdk/sdk/internal/ReplyCheck.h>
#include <projects/pelmora/proto/Schema.h>
#include <zelko/coro/Task.h>
#include <zelko/futures/Future.h>

namespace pelmora {
namespace mdns {
class MDnsResolver;
} // namespace mdns
} // namespace pelmora

namespace vesk::sdk::internal {
class AdbController;
struct AdbDevice;
} // namespace vesk::sdk::internal

namespace pelmora::sdk {

class IDevice;
namespace internal {
class DeviceImpl;
class NetworkInterfaceMonitor;
} // namespace internal

// One connection of the controller's table.
struct ConnectionInfo {
  // Shared with the requests in flight, which keep it alive past a disconnect.
  std::shared_ptr<DeviceControlTransport> transport;
  // Empty in the short-lived entry of an address-only target's serial lookup.
  std::shared_ptr<internal::DeviceImpl> device;
  // Local end of a TCP connection; unspecified for BLE and the lookup entry.
  boost::asio::ip::address localAddress;
};

class DeviceController : public std::enable_shared_from_this<DeviceController> {
 public:
  using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;
  template <typename T>
  using Result = tl::expected<T, Error>;
  using ConnectionType = vesk::sdk::internal::ConnectionType;

  // Time-out of every request sent for a device operation, per attempt.
  static constexpr std::chrono::milliseconds kRequestTimeout{20000};
  // A serialized envelope plus its length prefix may take at most this much.
  static constexpr std::size_t kMaxRequestBytes = 1000000;
  // The connection probe: one attempt of at most this long, at most kProbeTries.
  static constexpr std::chrono::milliseconds kProbeTimeout{5000};
  static constexpr int kProbeTries = 5;
  // Attempts after the first while no device is found over USB, and the pause.
  static constexpr int kUsbWaits = 6;
  static constexpr std::chrono::milliseconds kUsbWaitDelay{500};
  static constexpr int kReconnectAttempts = 3;
  static constexpr std::chrono::seconds kReconnectPause{2};

  // Where the glasses' control service was found by mDNS.
  struct ServiceInfo {
    std::string address;
    std::uint16_t port = 0;
  };

  DeviceController();
  ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // The connect road: attempts while the USB wait allows (no device found
  // over USB, not BLE, at most 6 more, 500 ms apart). Starts lazily, when the
  // future is consumed. A second connection to a serial replaces the first.
  zelko::SemiFuture<Result<std::shared_ptr<IDevice>>> connect(ConnectionType type, const DeviceTarget& target);
  // One attempt.
  zelko::coro::Task<Result<std::shared_ptr<IDevice>>> co_connect(ConnectionType type, DeviceTarget target);
  // Force-closes and forgets the connection; an unknown id is no error.
  void disconnect(const std::string& connectionId);
  // Drops the ADB forwards made for the serial; always succeeds.
  zelko::coro::Task<Result<void>> co_cleanupConnectionState(std::string connectionId);
  void disconnectAll();
  // The device objects of all connections, in table order.
  std::vector<std::shared_ptr<IDevice>> activeConnections() const;

  // Asks the glasses (one HMD_VERSION, 500 ms on a loopback connection, else
  // 1500 ms) and blocks for the answer; false for an unknown id.
  bool isConnected(const std::string& connectionId);
  // Disconnects, then up to 3 connects by serial, 2 s apart.
  zelko::coro::Task<Result<void>> co_reconnect(std::string connectionId);
  zelko::SemiFuture<Result<void>> reconnect(const std::string& connectionId);

  // Device monitoring: interfaces that appear get an mDNS look for glasses
  // on them, interfaces that go take their connections with them.
  void setObserver(std::shared_ptr<DeviceClientObserver> observer);
  void setDeviceMonitoringEnabled(bool enabled);
  void stopMonitoring();
  void onInterfaceAdded(const internal::NormalizedAddress& address);
  void onInterfaceRemoved(const internal::NormalizedAddress& address);
  void onBleDisconnect(const std::string& connectionId);

  // Request road. The envelope: version 1, the method, seq from the
  // controller's counter (consumed even when the envelope is refused), the
  // body when not empty. InternalError "Unsupported request size" when it
  // would not fit a frame.
  Result<std::vector<char>> buildRequest(const pelmora_proto::Method& method, std::string&& body);
  // The connection's transport, shared; InternalError "Connection not found".
  Result<std::shared_ptr<DeviceControlTransport>> getTransport(const std::string& connectionId);
  // Sends and parses the reply envelope; reply bytes that are not an
  // envelope are InternalError "Failed to parse response from device (N bytes)".
  // The transport stays alive until the exchange has ended.
  zelko::SemiFuture<Result<pelmora_proto::Response>> sendRequestImpl(std::shared_ptr<DeviceControlTransport> transport,
                                                                     const pelmora_proto::Method& method,
                                                                     std::string&& body, int attempts,
                                                                     std::chrono::milliseconds timeout);
  // For replies that carry nothing but their code.
  zelko::SemiFuture<Result<void>> sendRequest(const std::string& connectionId, const pelmora_proto::Method& method,
                                              std::string&& body, int attempts);
  // For replies whose body is the message Proto: a body that is not valid
  // wire data of Proto is InternalError and never reaches the converter.
  template <typename R, typename P>
  zelko::SemiFuture<Result<R>> sendRequest(const std::string& connectionId, const pelmora_proto::Method& method,
                                           std::string&& body, R (*converter)(const P&), int attempts);

  // Discovery lists. The glasses announcing both control-service kinds on
  // USB networking, serial -> address; NoDevicesFound when none answer.
  zelko::coro::Task<Result<std::map<std::string, std::string>>> usbNetworkDevices();
  // The ADB devices, unfiltered; the ADB controller's error when adb fails.
  zelko::coro::Task<Result<std::vector<vesk::sdk::internal::AdbDevice>>> co_usbDevices();
  zelko::SemiFuture<Result<std::vector<vesk::sdk::internal::AdbDevice>>> usbDevices();

  // Settings, read by later connects.
  void setAdbPath(const std::string& path);
  void setTlsV2(bool enabled);
  void setRecordingManagerTls(bool enabled);
  // Handed to every recording-manager client made from now on.
  void setRecordingManagerOptions(const pelmora::RecordingClientWrapper::Options& options);
  void setRecordingManagerDiscoveryOptions(bool useMdns, bool useAdb, std::uint16_t port);
  // Where the recording-manager service is (by mDNS, through an ADB
  // forward, or at the target's address) and its client from the installed
  // factory (none when no factory is installed).
  zelko::coro::Task<Result<std::shared_ptr<pelmora::RecordingClientWrapper>>> co_connectToRecordingManager(
      const DeviceTarget& target);
  // This controller's own BLE factory; an empty one falls back to the process-wide one.
  void setBleTransportFactory(BleTransportFactory factory);

  // The ADB controller, made on first need and again when the one held no
  // longer answers; the one to use, or the creator's error.
  zelko::coro::Task<Result<std::shared_ptr<vesk::sdk::internal::AdbController>>> co_ensureAdbController();

  // Connect steps, awaited one after another by co_connect.
  zelko::coro::Task<Result<DeviceTarget>> co_discoverDevice();
  zelko::coro::Task<Result<ServiceInfo>> getDeviceServiceInfo(const std::string& serial, const std::string& serviceType);
  zelko::coro::Task<Result<std::shared_ptr<DeviceControlTransport>>> createIpSocket(DeviceTarget target,
                                                                                   ConnectionType type);
  zelko::coro::Task<Result<std::shared_ptr<DeviceControlTransport>>> co_createAdbSocket(std::string serial,
                                                                                       ConnectionType type);
  zelko::coro::Task<Result<std::shared_ptr<DeviceControlTransport>>> socketConnection(std::string serial,
                                                                                     std::string host,
                                                                                     std::string port, bool ssl,
                                                                                     bool unused,
                                                                                     ControlTransportKind kind);

  // The mDNS service type of the glasses' control service.
  static const std::string kControlServiceType;
  static const std::string kRecordingManagerServiceType;
  // The instance-name kinds (text before the first '-') a control service's
  // glasses announce: the plain and the TLS service.
  static const std::vector<std::string> kControlServiceKinds;

 private:
  friend void setDefaultAdbPath(const std::string& path);
  static std::string& defaultAdbPath();

  // Browses the service type; the serial -> where map, or an error.
  zelko::coro::Task<Result<std::map<std::string, ServiceInfo>>> discoverDevicesThroughMdns(
      const std::string& serviceType);

  mutable std::mutex mutex_; // guards connections_, adbController_ and bleTransportFactory_
  std::unordered_map<std::string, ConnectionInfo> connections_;
  // Shared so that a connect keeps using the one it took while another replaces it.
  std::shared_ptr<vesk::sdk::internal::AdbController> adbController_;
  std::string adbPath_;
  std::atomic<std::uint64_t> sequenceCounter_{0};
  bool useTlsV2_ = true; // nothing turns it off
  bool recordingManagerUseMdns_ = false;
  bool recordingManagerUseAdb_ = false;
  std::uint16_t recordingManagerPort_ = 0;
  pelmora::RecordingClientWrapper::Options recordingClientOptions_ = defaultRecordingClientOptions();
  BleTransportFactory bleTransportFactory_;

  static pelmora::RecordingClientWrapper::Options defaultRecordingClientOptions();

  // Device monitoring, guarded by mutex_.
  void stopMonitoringLocked(std::unique_lock<std::mutex>& lock);
  void runInterfaceDiscovery(internal::NormalizedAddress address);
  void stopDiscoveryThreads();
  std::shared_ptr<internal::NetworkInterfaceMonitor> monitor_;
  std::weak_ptr<DeviceClientObserver> observer_;
  std::set<internal::NormalizedAddress> discoveringInterfaces_;
  std::map<internal::NormalizedAddress, std::string> interfaceDevices_;
  // Interface discovery threads belong to the controller, which ends and
  // joins them when it goes: none outlives it.
  std::list<std::thread> discoveryThreads_;
  bool discoveryStopping_ = false;
  std::condition_variable discoveryWake_;
  std::mutex resolversMutex_; // guards activeResolvers_
  std::set<mdns::MDnsResolver*> activeResolvers_;
};

// The adb executable of controllers constructed from now on.
void setDefaultAdbPath(const std::string& path);

// Undoes the " (N)" suffix an mDNS responder adds to resolve a name
// conflict; any other text is returned unchanged.
std::string normalizeMdnsSerial(const std::string& text);

// A serial used as a connection id, a file name and an adb argument must be
// one path component: not empty, not "." or "..", no '/', '\\' or control
// characters, at most 255 bytes.
bool isValidSerial(const std::string& serial);

template <typename R, typename P>
zelko::SemiFuture<DeviceController::Result<R>> DeviceController::sendRequest(const std::string& connectionId,
                                                                             const pelmora_proto::Method& method,
                                                                             std::string&& body,
                                                                             R (*converter)(const P&), int attempts) {
  auto transport = getTransport(connectionId);
  if (!transport) {
    return zelko::makeSemiFuture(Result<R>(tl::unexpected(std::move(transport.error()))));
  }
  return sendRequestImpl(std::move(*transport), method, std::move(body), attempts, kRequestTimeout)
      .deferValue([converter](Result<pelmora_proto::Response>&& reply) -> Result<R> {
        if (!reply) {
          return tl::unexpected(std::move(reply.error()));
        }
        if (auto failed = detail::replyCodeError(*reply)) {
          return tl::unexpected(std::move(*failed));
        }
        P message;
        // Required fields the glasses left out are no fault; bytes that are
        // not the message's wire form are.
        if (reply->has_body() && !message.ParsePartialFromString(reply->body())) {
          return tl::unexpected(detail::undecodableBody(*reply));
        }
        return converter(message);
      });
}

} // namespace pelmora::sdk

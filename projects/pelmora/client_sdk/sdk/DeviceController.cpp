#include <projects/pelmora/client_sdk/sdk/DeviceController.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbController.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/PlatformUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Factory.h>
#include <projects/pelmora/client_sdk/sdk/internal/NetworkInterfaceMonitor.h>
#include <projects/pelmora/proto/Envelope.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/futures/ThreadWheelTimekeeper.h>

#include <libraries/logging/Log.h>

#include <google/protobuf/stubs/common.h>

#include <fmt/format.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceController");

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using Error = DeviceController::Error;

tl::unexpected<Error> fail(ErrorCode code, std::string message) {
  return tl::unexpected(Error{code, std::move(message)});
}

// Keeps a transport alive for one exchange. The last owner must never let go
// on the socket's own I/O thread (the socket joins that thread when it goes).
// The reply continuation runs on its consumer's executor and lets go there;
// a continuation that never ran (its future was dropped) is destroyed where
// the reply arrived, the I/O thread, so its release goes to the SDK executor.
class TransportHold {
 public:
  explicit TransportHold(std::shared_ptr<DeviceControlTransport> transport) : transport_(std::move(transport)) {}
  TransportHold(TransportHold&&) noexcept = default;
  TransportHold& operator=(TransportHold&&) = delete;
  ~TransportHold() {
    if (transport_) {
      vesk::sdk::internal::Executor::instance()->add([transport = std::move(transport_)]() mutable {
        transport.reset();
      });
    }
  }
  // Called by the continuation on the consumer's thread.
  std::shared_ptr<DeviceControlTransport> take() { return std::move(transport_); }

 private:
  std::shared_ptr<DeviceControlTransport> transport_;
};

zelko::Timekeeper* sdkTimekeeper() {
  return vesk::sdk::internal::getTimeKeeper(false);
}

std::string joinSerials(const std::map<std::string, DeviceController::ServiceInfo>& devices) {
  std::string out;
  for (const auto& [serial, info] : devices) {
    if (!out.empty()) {
      out += ", ";
    }
    out += serial;
  }
  return out.empty() ? "none" : out;
}

} // namespace

const std::string DeviceController::kControlServiceType = "_vesk-control._tcp.local";
const std::string DeviceController::kRecordingManagerServiceType = "_recordingmanager._tcp.local";

bool isValidSerial(const std::string& serial) {
  return vesk::sdk::internal::TlsClientCertHelper::isValidDeviceId(serial) &&
         serial.find('\\') == std::string::npos;
}

std::string& DeviceController::defaultAdbPath() {
  static std::string path;
  return path;
}

void setDefaultAdbPath(const std::string& path) {
  DeviceController::defaultAdbPath() = path;
}

DeviceController::DeviceController() {
  DOVU_LOGD("DeviceController");
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  adbPath_ = defaultAdbPath();
}

DeviceController::~DeviceController() {
  DOVU_LOGD("~DeviceController");
  stopMonitoring();
  stopDiscoveryThreads();
  disconnectAll();
}

// --- Connect road --------------------------------------------------------

zelko::SemiFuture<DeviceController::Result<std::shared_ptr<IDevice>>> DeviceController::connect(
    ConnectionType type, const DeviceTarget& target) {
  auto road = [](std::shared_ptr<DeviceController> self, ConnectionType t,
                 DeviceTarget T) -> zelko::coro::Task<Result<std::shared_ptr<IDevice>>> {
    int waitsLeft = kUsbWaits;
    bool warned = false;
    while (true) {
      auto attempt = co_await self->co_connect(t, T);
      if (attempt) {
        co_return attempt;
      }
      if (waitsLeft == 0 || attempt.error().code != ErrorCode(-4) || T.use_ble) {
        co_return attempt;
      }
      if (!warned) {
        DOVU_LOGW("No devices found over USB, waiting for device to come online");
        warned = true;
      }
      --waitsLeft;
      co_await zelko::futures::sleep(kUsbWaitDelay, sdkTimekeeper());
    }
  };
  return road(shared_from_this(), type, target).semi();
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<IDevice>>> DeviceController::co_connect(
    ConnectionType type, DeviceTarget target) {
  if (vesk::sdk::internal::isRunningOnDevice()) {
    target.ip = "127.0.0.1";
  }
  if (target.ip.empty() && target.serial.empty()) {
    auto discovered = co_await co_discoverDevice();
    if (!discovered) {
      co_return tl::unexpected(std::move(discovered.error()));
    }
    target = std::move(*discovered);
  } else if (target.ip.empty()) {
    auto found = co_await getDeviceServiceInfo(target.serial, kControlServiceType);
    if (found) {
      target.ip = found->address;
    }
  }

  Result<std::shared_ptr<DeviceControlTransport>> opened = fail(ErrorCode::InternalError, "no transport");
  if (target.use_ble) {
    BleTransportFactory factory;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      factory = bleTransportFactory_ ? bleTransportFactory_ : internal::getGlobalBleTransportFactory();
    }
    if (!factory) {
      co_return fail(ErrorCode::OperationNotAllowed, "BLE transport is not supported in this build/configuration");
    }
    if (target.serial.empty()) {
      co_return fail(ErrorCode::OperationNotAllowed, "BLE connect requires a device serial");
    }
    auto made = factory(target.serial, true);
    if (made) {
      opened = std::shared_ptr<DeviceControlTransport>(std::move(*made));
    } else {
      opened = tl::unexpected(std::move(made.error()));
    }
  } else if (!target.ip.empty()) {
    opened = co_await createIpSocket(target, type);
  } else {
    opened = co_await co_createAdbSocket(target.serial, type);
  }
  if (!opened) {
    co_return tl::unexpected(std::move(opened.error()));
  }
  std::shared_ptr<DeviceControlTransport> transport = std::move(*opened);

  ControlTransportKind kind = transport->kind();
  auto connected = co_await transport->connect();
  if (!connected) {
    co_return tl::unexpected(std::move(connected.error()));
  }
  std::string id = transport->serialNumber();
  if (!isValidSerial(id)) {
    transport->forceClose();
    co_return fail(ErrorCode::BadArgument, "Invalid device serial: not a single path component");
  }
  target.serial = id;
  std::shared_ptr<pelmora::RecordingClientWrapper> recordingClient;
  auto recordingManager = co_await co_connectToRecordingManager(target);
  if (recordingManager) {
    recordingClient = std::move(*recordingManager);
  } else {
    DOVU_LOGD("Recording manager connection unavailable: {}. download/download-all/delete-all will not work on this "
              "connection.",
              recordingManager.error().message);
  }

  std::shared_ptr<internal::DeviceImpl> device;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto existing = connections_.find(id);
    std::shared_ptr<DeviceControlTransport> old;
    if (existing != connections_.end()) {
      DOVU_LOGD("Replacing existing connection for device serial {}", target.serial);
      existing->second.transport->forceClose();
      old = std::move(existing->second.transport);
      connections_.erase(existing);
    }
    device = vesk::sdk::internal::Factory::make_shared<internal::DeviceImpl>(id, shared_from_this(), recordingClient);
    ConnectionInfo info;
    if (kind == ControlTransportKind::Ble) {
      std::weak_ptr<DeviceController> weak = weak_from_this();
      transport->setDisconnectHandler([weak, id] {
        if (auto self = weak.lock()) {
          self->onBleDisconnect(id);
        }
      });
    } else {
      info.localAddress = transport->localAddress();
      // The monitor knows no loopback address: an ADB forward's connection
      // is local and has no interface that could go away.
      if (monitor_ && !info.localAddress.is_unspecified() && !info.localAddress.is_loopback() &&
          !monitor_->isAddressPresent(internal::NormalizedAddress::fromAsioAddress(info.localAddress))) {
        DOVU_LOGW("Interface disappeared during connect for {}", target.serial);
        transport->forceClose();
        lock.unlock();
        // Neither the new transport nor the replaced one is let go under the lock.
        old.reset();
        transport.reset();
        device.reset();
        co_return fail(ErrorCode::ConnectionLost, "USB interface disappeared during connection");
      }
    }
    info.transport = transport;
    info.device = device;
    connections_.emplace(id, std::move(info));
    // The replaced transport may be the last owner of its socket: it goes
    // after the lock is released, below.
    transport = std::move(old);
  }
  transport.reset();
  co_return std::shared_ptr<IDevice>(std::move(device));
}

zelko::coro::Task<DeviceController::Result<DeviceTarget>> DeviceController::co_discoverDevice() {
  std::map<std::string, ServiceInfo> devices;
  auto browsed = co_await discoverDevicesThroughMdns(kControlServiceType);
  if (browsed) {
    devices = std::move(*browsed);
  } else {
    DOVU_LOGD("mDNS discovery failed: {}", browsed.error().message);
  }
  if (devices.size() == 1) {
    const auto& [serial, info] = *devices.begin();
    DOVU_LOGD("Auto-discovered single device: {} @ {}", serial, info.address.empty() ? "(USB)" : info.address);
    co_return DeviceTarget{info.address, serial, false};
  }
  if (devices.empty()) {
    co_return fail(ErrorCode(-4), "No devices found. Check USB connection and USB networking.");
  }
  std::string list;
  for (const auto& [serial, info] : devices) {
    if (!list.empty()) {
      list += ", ";
    }
    list += serial;
    if (!info.address.empty()) {
      list += " @ " + info.address;
    }
  }
  co_return fail(ErrorCode(-5), fmt::format("Multiple devices found. Specify a device serial. Available: [{}]", list));
}

zelko::coro::Task<DeviceController::Result<DeviceController::ServiceInfo>> DeviceController::getDeviceServiceInfo(
    const std::string& serial, const std::string& serviceType) {
  auto browsed = co_await discoverDevicesThroughMdns(serviceType);
  if (!browsed) {
    co_return tl::unexpected(std::move(browsed.error()));
  }
  const auto& devices = *browsed;
  if (!serial.empty()) {
    auto found = devices.find(serial);
    if (found == devices.end()) {
      std::string available = joinSerials(devices);
      DOVU_LOGW("Device {} not found via mDNS (available: [{}]). Will attempt ADB connection instead.", serial,
                available);
      co_return fail(ErrorCode(-4), fmt::format("Device {} not discoverable via mDNS. Check that USB networking is "
                                                "enabled on the device. Available mDNS devices: [{}]",
                                                serial, available));
    }
    DOVU_LOGD("mDNS found the device with serial {} with ip {} and port {}", serial, found->second.address,
              found->second.port);
    co_return found->second;
  }
  if (devices.size() >= 2) {
    co_return fail(ErrorCode(-4), "Found more than one device connected over USB, please specify the device serial "
                                  "to use explicitly.");
  }
  if (devices.empty()) {
    co_return fail(ErrorCode(-4), "No devices found. Check USB connection and USB networking.");
  }
  DOVU_LOGD("mDNS found one device with serial {} with ip {} and port {}", devices.begin()->first,
            devices.begin()->second.address, devices.begin()->second.port);
  co_return devices.begin()->second;
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<DeviceControlTransport>>> DeviceController::createIpSocket(
    DeviceTarget target, ConnectionType type) {
  DOVU_LOGD("ipConnectSocket - {}", target.ip);
  if (target.serial.empty()) {
    auto socket = vesk::sdk::internal::DeviceClientSocket::create(
        target.ip, target.ip, std::to_string(vesk::sdk::internal::getServerPort(ConnectionType::Pairing)), false,
        useTlsV2_);
    if (!socket) {
      co_return tl::unexpected(std::move(socket.error()));
    }
    std::shared_ptr<DeviceControlTransport> plain =
        std::make_shared<TcpControlTransport>(std::move(*socket), ControlTransportKind::Network);
    auto connected = co_await plain->connect();
    if (!connected) {
      co_return tl::unexpected(std::move(connected.error()));
    }
    std::shared_ptr<DeviceControlTransport> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& entry = connections_[target.ip];
      previous = std::exchange(entry.transport, plain);
      entry.device.reset();
      entry.localAddress = boost::asio::ip::address();
    }
    previous.reset();
    plain.reset();
    std::string noBody;
    auto info = co_await sendRequest(target.ip, pelmora_proto::HMD_VERSION, std::move(noBody), &toDeviceInfo,
                                     internal::DeviceImpl::kAttempts);
    std::shared_ptr<DeviceControlTransport> lookup;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto entry = connections_.find(target.ip);
      if (entry != connections_.end() && !entry->second.device) {
        lookup = std::move(entry->second.transport);
        connections_.erase(entry);
      }
    }
    lookup.reset();
    if (!info) {
      co_return tl::unexpected(std::move(info.error()));
    }
    target.serial = info->serial;
  }
  std::string port = std::to_string(vesk::sdk::internal::getServerPort(type));
  co_return co_await socketConnection(target.serial, target.ip, port,
                                      type == ConnectionType::Secure, true, ControlTransportKind::Network);
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<vesk::sdk::internal::AdbController>>>
DeviceController::co_ensureAdbController() {
  DOVU_LOGT("co_ensureAdbController");
  std::shared_ptr<vesk::sdk::internal::AdbController> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = adbController_;
  }
  if (held) {
    auto version = co_await held->co_version();
    if (version) {
      co_return held;
    }
  }
  if (adbPath_.empty() && !defaultAdbPath().empty()) {
    adbPath_ = defaultAdbPath();
  }
  DOVU_LOGT("Creating adb controller");
  auto created = co_await vesk::sdk::internal::AdbController::create(adbPath_);
  if (!created) {
    co_return tl::unexpected(std::move(created.error()));
  }
  std::shared_ptr<vesk::sdk::internal::AdbController> made = std::move(*created);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = std::exchange(adbController_, made);
  }
  co_return made;
}

zelko::coro::Task<DeviceController::Result<std::vector<vesk::sdk::internal::AdbDevice>>>
DeviceController::co_usbDevices() {
  auto adb = co_await co_ensureAdbController();
  if (!adb) {
    co_return tl::unexpected(std::move(adb.error()));
  }
  co_return co_await (*adb)->co_devices();
}

zelko::SemiFuture<DeviceController::Result<std::vector<vesk::sdk::internal::AdbDevice>>>
DeviceController::usbDevices() {
  auto task = [](std::shared_ptr<DeviceController> self)
      -> zelko::coro::Task<Result<std::vector<vesk::sdk::internal::AdbDevice>>> {
    co_return co_await self->co_usbDevices();
  };
  return task(shared_from_this()).semi();
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<DeviceControlTransport>>>
DeviceController::co_createAdbSocket(std::string serial, ConnectionType type) {
  auto adb = co_await co_ensureAdbController();
  if (!adb) {
    co_return tl::unexpected(std::move(adb.error()));
  }
  auto& controller = **adb;
  if (!serial.empty()) {
    auto state = co_await controller.co_getState(serial);
    if (!state) {
      co_return tl::unexpected(std::move(state.error()));
    }
  } else {
    auto devices = co_await controller.co_devices();
    if (!devices) {
      co_return tl::unexpected(std::move(devices.error()));
    }
    if (devices->empty()) {
      co_return fail(ErrorCode(-4), "There are no devices connected over USB");
    }
    if (devices->size() > 1) {
      co_return fail(ErrorCode(-5), "There is more than one device connected over USB, please specify the device "
                                    "serial to use explicitly.");
    }
    serial = devices->front().serial;
  }
  DOVU_LOGD("Connecting to device {} over USB", serial);
  auto cleared = co_await controller.co_clearForwardingPorts(serial);
  if (!cleared) {
    co_return tl::unexpected(std::move(cleared.error()));
  }
  auto localPort = co_await controller.co_forwardTcpPort(serial, 0, vesk::sdk::internal::getServerPort(type));
  if (!localPort) {
    co_return tl::unexpected(std::move(localPort.error()));
  }
  std::string loopback = "127.0.0.1";
  co_return co_await socketConnection(serial, loopback, *localPort, type == ConnectionType::Secure, true,
                                      ControlTransportKind::Usb);
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<DeviceControlTransport>>>
DeviceController::socketConnection(std::string serial, std::string host, std::string port, bool ssl, bool /*unused*/,
                                   ControlTransportKind kind) {
  // The serial names the client certificate's directory and the connection.
  if (!isValidSerial(serial)) {
    co_return fail(ErrorCode::BadArgument, "Invalid device serial: not a single path component");
  }
  for (int attempt = 0;; ++attempt) {
    auto socket = vesk::sdk::internal::DeviceClientSocket::create(serial, host, port, ssl, useTlsV2_);
    if (!socket) {
      co_return tl::unexpected(std::move(socket.error()));
    }
    std::shared_ptr<DeviceControlTransport> transport =
        std::make_shared<TcpControlTransport>(std::move(*socket), kind);
    std::string noBody;
    auto probe = co_await sendRequestImpl(transport, pelmora_proto::HMD_VERSION, std::move(noBody), 1, kProbeTimeout);
    if (probe) {
      co_return transport;
    }
    auto code = probe.error().code;
    if ((code == ErrorCode::InternalError || code == ErrorCode::ConnectionLost) && attempt < kProbeTries - 1) {
      DOVU_LOGD("Failed to connect on attempt {}, disconnect and retry", attempt + 1);
      continue;
    }
    co_return tl::unexpected(std::move(probe.error()));
  }
}

// --- Connections ---------------------------------------------------------

void DeviceController::disconnect(const std::string& connectionId) {
  DOVU_LOGD("disconnect connection {}", connectionId);
  ConnectionInfo gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = connections_.find(connectionId);
    if (entry == connections_.end()) {
      return;
    }
    entry->second.transport->forceClose();
    gone = std::move(entry->second);
    connections_.erase(entry);
  }
  // `gone` lets go of the transport and device here, outside the lock.
}

zelko::coro::Task<DeviceController::Result<void>> DeviceController::co_cleanupConnectionState(
    std::string connectionId) {
  std::shared_ptr<vesk::sdk::internal::AdbController> adb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    adb = adbController_;
  }
  if (adb) {
    auto cleared = co_await adb->co_clearForwardingPorts(connectionId);
    if (!cleared) {
      DOVU_LOGW("Failed to clear forwarding ports for {}: {}", connectionId, cleared.error().message);
    }
  }
  co_return Result<void>{};
}

void DeviceController::disconnectAll() {
  DOVU_LOGT("disconnectAll");
  std::unordered_map<std::string, ConnectionInfo> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, info] : connections_) {
      info.transport->forceClose();
    }
    gone.swap(connections_);
  }
}

std::vector<std::shared_ptr<IDevice>> DeviceController::activeConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<IDevice>> out;
  out.reserve(connections_.size());
  for (const auto& [id, info] : connections_) {
    if (info.device) {
      out.push_back(info.device);
    }
  }
  return out;
}

bool DeviceController::isConnected(const std::string& connectionId) {
  std::shared_ptr<DeviceControlTransport> transport;
  bool loopback = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = connections_.find(connectionId);
    if (entry == connections_.end()) {
      DOVU_LOGI("Connection NOT found for connectionId: {}", connectionId);
      return false;
    }
    if (!entry->second.transport->connected()) {
      return false;
    }
    transport = entry->second.transport;
    loopback = entry->second.localAddress.is_loopback();
  }
  auto timeout = loopback ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1500);
  auto reply = sendRequestImpl(std::move(transport), pelmora_proto::HMD_VERSION, std::string(), 1, timeout)
                   .via(vesk::sdk::internal::Executor::instance())
                   .getTry();
  if (reply.hasException()) {
    DOVU_LOGI("Active connection check failed - device is disconnected. Error: {}", reply.exception().what());
    return false;
  }
  if (!reply.value()) {
    DOVU_LOGI("Active connection check failed - device is disconnected. Error: {}", reply.value().error().message);
    return false;
  }
  return true;
}

zelko::coro::Task<DeviceController::Result<void>> DeviceController::co_reconnect(std::string connectionId) {
  DOVU_LOGD("reconnect");
  disconnect(connectionId);
  Error last{ErrorCode::ConnectionLost, "Reconnect exhausted"};
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    // Named, not a temporary of the awaited expression: g++ 12 mishandles
    // braced temporaries that live across a suspension.
    DeviceTarget target;
    target.serial = connectionId;
    auto connected = co_await connect(ConnectionType::Secure, target);
    if (connected) {
      co_return Result<void>{};
    }
    last = std::move(connected.error());
    DOVU_LOGW("Reconnect to {} failed (attempt {}/{}): {}", connectionId, attempt, kReconnectAttempts, last.message);
    if (attempt < kReconnectAttempts) {
      co_await zelko::futures::sleep(kReconnectPause);
    }
  }
  co_return tl::unexpected(std::move(last));
}

zelko::SemiFuture<DeviceController::Result<void>> DeviceController::reconnect(const std::string& connectionId) {
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<DeviceController> controller, std::string id) -> zelko::coro::Task<Result<void>> {
    co_return co_await controller->co_reconnect(std::move(id));
  };
  return task(std::move(self), connectionId).semi();
}

// --- Requests ------------------------------------------------------------

DeviceController::Result<std::vector<char>> DeviceController::buildRequest(const pelmora_proto::Method& method,
                                                                           std::string&& body) {
  auto request = pelmora::proto::makeRequest(method, sequenceCounter_.fetch_add(1), std::move(body));
  std::size_t size = request.ByteSizeLong();
  if (size + vesk::sdk::internal::DeviceClientSocket::kLengthBytes > kMaxRequestBytes) {
    DOVU_LOGD("buildRequest - Unsupported request size: {}", fmt::format("{}b", size + 4));
    return fail(ErrorCode::InternalError, "Unsupported request size");
  }
  std::vector<char> bytes(size);
  request.SerializePartialToArray(bytes.data(), static_cast<int>(size));
  return bytes;
}

DeviceController::Result<std::shared_ptr<DeviceControlTransport>> DeviceController::getTransport(
    const std::string& connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = connections_.find(connectionId);
  if (entry == connections_.end()) {
    return fail(ErrorCode::InternalError, "Connection not found");
  }
  return entry->second.transport;
}

zelko::SemiFuture<DeviceController::Result<pelmora_proto::Response>> DeviceController::sendRequestImpl(
    std::shared_ptr<DeviceControlTransport> transport, const pelmora_proto::Method& method, std::string&& body,
    int attempts, std::chrono::milliseconds timeout) {
  DOVU_LOGD("sendRequest - device {}, method {}", transport->serialNumber(), static_cast<int>(method));
  auto bytes = buildRequest(method, std::move(body));
  if (!bytes) {
    return zelko::makeSemiFuture(Result<pelmora_proto::Response>(tl::unexpected(std::move(bytes.error()))));
  }
  auto reply = transport->request(std::move(*bytes), attempts, timeout);
  return std::move(reply).deferValue(
      [hold = TransportHold(std::move(transport))](
          tl::expected<std::vector<char>, Error>&& received) mutable -> Result<pelmora_proto::Response> {
        auto transport = hold.take();
        if (!received) {
          return tl::unexpected(std::move(received.error()));
        }
        pelmora_proto::Response response;
        if (!response.ParsePartialFromArray(received->data(), static_cast<int>(received->size()))) {
          DOVU_LOGE("Failed to parse response from device ({} bytes)", received->size());
          return fail(ErrorCode::InternalError,
                      fmt::format("Failed to parse response from device ({} bytes)", received->size()));
        }
        return response;
      });
}

zelko::SemiFuture<DeviceController::Result<void>> DeviceController::sendRequest(const std::string& connectionId,
                                                                                const pelmora_proto::Method& method,
                                                                                std::string&& body, int attempts) {
  auto transport = getTransport(connectionId);
  if (!transport) {
    return zelko::makeSemiFuture(Result<void>(tl::unexpected(std::move(transport.error()))));
  }
  return sendRequestImpl(std::move(*transport), method, std::move(body), attempts, kRequestTimeout)
      .deferValue([](Result<pelmora_proto::Response>&& reply) -> Result<void> {
        if (!reply) {
          return tl::unexpected(std::move(reply.error()));
        }
        if (auto failed = detail::replyCodeError(*reply)) {
          return tl::unexpected(std::move(*failed));
        }
        return {};
      });
}

// --- Settings ------------------------------------------------------------

void DeviceController::setAdbPath(const std::string& path) {
  adbPath_ = path;
}

void DeviceController::setTlsV2(bool enabled) {
  if (!enabled) {
    DOVU_LOGW("Disabling v2 TLS authentication is not supported in this build");
  }
}

void DeviceController::setRecordingManagerTls(bool enabled) {
  if (!enabled) {
    DOVU_LOGW("Disabling TLS for recording manager is no longer supported");
  }
}

pelmora::RecordingClientWrapper::Options DeviceController::defaultRecordingClientOptions() {
  pelmora::RecordingClientWrapper::Options options;
  options.listAsTable = true;
  options.renameFromMetadata = true;
  options.resumeDownloads = true;
  return options;
}

void DeviceController::setRecordingManagerOptions(const pelmora::RecordingClientWrapper::Options& options) {
  recordingClientOptions_ = options;
}

void DeviceController::setRecordingManagerDiscoveryOptions(bool useMdns, bool useAdb, std::uint16_t port) {
  recordingManagerUseMdns_ = useMdns;
  recordingManagerUseAdb_ = useAdb;
  recordingManagerPort_ = port;
}

void DeviceController::setBleTransportFactory(BleTransportFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(bleTransportFactory_, factory);
}

} // namespace pelmora::sdk

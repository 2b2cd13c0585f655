#include <projects/pelmora/client_sdk/sdk/DeviceControlTransport.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>
#include <zelko/futures/Future.h>

#include <libraries/logging/Log.h>

#include <mutex>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceControlTransport");

namespace pelmora::sdk {

void DeviceControlTransport::setDisconnectHandler(const std::function<void()>& /*handler*/) {}

boost::asio::ip::address DeviceControlTransport::localAddress() const {
  return boost::asio::ip::address();
}

TcpControlTransport::TcpControlTransport(std::unique_ptr<vesk::sdk::internal::DeviceClientSocket> socket,
                                         ControlTransportKind kind)
    : socket_(std::move(socket)), kind_(kind), serial_(socket_->serialNumber()) {}

TcpControlTransport::~TcpControlTransport() = default;

const std::string& TcpControlTransport::serialNumber() const {
  return serial_;
}

zelko::SemiFuture<tl::expected<void, DeviceControlTransport::Error>> TcpControlTransport::connect() {
  return socket_->connect(kConnectTimeout);
}

bool TcpControlTransport::connected() const {
  return socket_->connected();
}

void TcpControlTransport::disconnect() {
  socket_->disconnect();
}

void TcpControlTransport::forceClose() {
  socket_->forceClose();
}

ControlTransportKind TcpControlTransport::kind() const {
  return kind_;
}

boost::asio::ip::address TcpControlTransport::localAddress() const {
  try {
    return socket_->localAddress();
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to get local address: {}", e.what());
    return boost::asio::ip::address();
  }
}

zelko::SemiFuture<tl::expected<std::vector<char>, DeviceControlTransport::Error>> TcpControlTransport::request(
    std::vector<char>&& bytes, int attempts, std::chrono::milliseconds timeout) {
  return socket_->request(std::move(bytes), attempts, timeout);
}

namespace internal {
namespace {

struct BleRegistry {
  std::mutex mutex; // guards both slots
  BleTransportFactory factory;
  BleSerialScanner scanner;
};

BleRegistry& registry() {
  static BleRegistry instance;
  return instance;
}

} // namespace

void setGlobalBleTransportFactory(BleTransportFactory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::swap(r.factory, factory);
  factory = nullptr; // the old callable goes while the lock is held
}

BleTransportFactory getGlobalBleTransportFactory() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.factory;
}

void setGlobalBleSerialScanner(BleSerialScanner scanner) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::swap(r.scanner, scanner);
  scanner = nullptr;
}

BleSerialScanner getGlobalBleSerialScanner() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.scanner;
}

} // namespace internal
} // namespace pelmora::sdk

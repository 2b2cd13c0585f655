// One open control channel to one pair of glasses, carrying opaque request
// and reply bytes: over TCP (plain or TLS, straight to the glasses' address or
// through an ADB forward) or over BLE. The device controller owns one per
// connection; requests in flight share that ownership, so a disconnect never
// frees a transport under a running request.
//
// BLE is plugged in from outside: a process-wide transport factory and serial
// scanner that the BLE layer installs at program start, and a per-controller
// factory (DeviceController::setBleTransportFactory).
//
//   auto socket = DeviceClientSocket::create(serial, host, "52743", true, true);
//   auto transport = std::make_unique<TcpControlTransport>(std::move(*socket), ControlTransportKind::Network);
//   auto reply = transport->request(std::move(bytes), 3, std::chrono::milliseconds(20000));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko {
template <class T>
class SemiFuture;
} // namespace zelko
namespace vesk::sdk::internal {
class DeviceClientSocket;
} // namespace vesk::sdk::internal

namespace pelmora::sdk {

enum class ControlTransportKind : std::int32_t {
  Network = 0, // TCP straight to an address of the glasses
  Usb = 1, // TCP to a local port that ADB forwards to the glasses
  Ble = 2,
};

class DeviceControlTransport {
 public:
  using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;

  virtual ~DeviceControlTransport() = default;
  // The serial the transport was opened for.
  virtual const std::string& serialNumber() const = 0;
  // Opens the channel; completes at once when it is open.
  virtual zelko::SemiFuture<tl::expected<void, Error>> connect() = 0;
  virtual bool connected() const = 0;
  virtual void disconnect() = 0;
  // Closes at once; a pending request then fails with the channel's error.
  virtual void forceClose() = 0;
  virtual ControlTransportKind kind() const = 0;
  // Called when the link is lost, by transports that can tell (BLE). The
  // default ignores the handler.
  virtual void setDisconnectHandler(const std::function<void()>& handler);
  // The local end of the channel; the default is 0.0.0.0.
  virtual boost::asio::ip::address localAddress() const;
  // One exchange: the request bytes out, the reply bytes back, within
  // `timeout` per attempt and at most `attempts` attempts.
  virtual zelko::SemiFuture<tl::expected<std::vector<char>, Error>> request(std::vector<char>&& bytes,
                                                                            int attempts,
                                                                            std::chrono::milliseconds timeout) = 0;
};

// The TCP transport: a thin adapter over the device socket.
class TcpControlTransport final : public DeviceControlTransport {
 public:
  // Time allowed to open the connection.
  static constexpr std::chrono::milliseconds kConnectTimeout{60000};

  TcpControlTransport(std::unique_ptr<vesk::sdk::internal::DeviceClientSocket> socket, ControlTransportKind kind);
  ~TcpControlTransport() override;

  const std::string& serialNumber() const override;
  zelko::SemiFuture<tl::expected<void, Error>> connect() override;
  bool connected() const override;
  void disconnect() override;
  void forceClose() override;
  ControlTransportKind kind() const override;
  boost::asio::ip::address localAddress() const override;
  zelko::SemiFuture<tl::expected<std::vector<char>, Error>> request(std::vector<char>&& bytes, int attempts,
                                                                    std::chrono::milliseconds timeout) override;

 private:
  std::unique_ptr<vesk::sdk::internal::DeviceClientSocket> socket_;
  ControlTransportKind kind_;
  std::string serial_;
};

// Opens a BLE control transport to the glasses with the serial; the flag
// asks for the secondary-client authentication with the stored credentials.
using BleTransportFactory = std::function<tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>(
    const std::string& serial, bool secondaryClient)>;
// Scans for the time given; the serials seen (within the filter when it is
// not empty), or nothing when the host cannot scan at all.
using BleSerialScanner = std::function<std::optional<std::vector<std::string>>(
    std::chrono::milliseconds scanTime, const std::vector<std::string>& serialFilter)>;

namespace internal {

// The process-wide slots, empty at start. Getters return copies: replacing
// a slot never affects a copy already handed out.
void setGlobalBleTransportFactory(BleTransportFactory factory);
BleTransportFactory getGlobalBleTransportFactory();
void setGlobalBleSerialScanner(BleSerialScanner scanner);
BleSerialScanner getGlobalBleSerialScanner();

} // namespace internal
} // namespace pelmora::sdk

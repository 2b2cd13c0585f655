// The device controller's control transport over BLE: opens the controller's
// request envelope, runs the exchange through the BLE caller on this
// transport's one worker thread, and answers with a reply envelope carrying
// the controller's own sequence number.
//
//   auto t = BleControlTransport::fromConnection(serial, std::move(connection));
//   auto reply = t->request(std::move(bytes), 1, std::chrono::seconds(20));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/sdk/DeviceControlTransport.h>

namespace zelko {
class CPUThreadPoolExecutor;
} // namespace zelko
namespace pelmora::ble {
class BrevantConnection;
} // namespace pelmora::ble

namespace pelmora::sdk::internal {

class BleControlTransport final : public DeviceControlTransport {
 public:
  using CallFunction =
      std::function<pelmora::ble::CallResult(pelmora_proto::Method, const std::optional<std::string>&)>;

  BleControlTransport(std::string serial, std::unique_ptr<pelmora::ble::BrevantConnection> connection,
                      CallFunction call);
  ~BleControlTransport() override;

  // The connection must be connected (its caller exists).
  static std::unique_ptr<BleControlTransport> fromConnection(
      std::string serial, std::unique_ptr<pelmora::ble::BrevantConnection> connection);

  const std::string& serialNumber() const override { return serial_; }
  zelko::SemiFuture<tl::expected<void, Error>> connect() override;
  bool connected() const override { return link_->connected.load(); }
  void disconnect() override;
  void forceClose() override { disconnect(); }
  ControlTransportKind kind() const override { return ControlTransportKind::Ble; }
  // Called once, on a BLE library thread, when the link drops while this
  // transport still counts as connected; never for our own disconnect.
  void setDisconnectHandler(const std::function<void()>& handler) override;
  zelko::SemiFuture<tl::expected<std::vector<char>, Error>> request(std::vector<char>&& bytes, int attempts,
                                                                    std::chrono::milliseconds timeout) override;

  // The blocking exchange that `request` runs on the worker thread.
  tl::expected<std::vector<char>, Error> requestSync(std::vector<char> bytes);

 private:
  std::string serial_;
  std::unique_ptr<pelmora::ble::BrevantConnection> connection_;
  CallFunction call_;
  // Shared with the BLE library's link callback, which may outlive this
  // transport: it reaches the state only through a weak reference.
  struct Link {
    std::atomic<bool> connected{true};
    std::mutex mutex; // guards handler
    std::function<void()> handler;
  };
  std::shared_ptr<Link> link_;
  std::shared_ptr<zelko::CPUThreadPoolExecutor> executor_;
};

} // namespace pelmora::sdk::internal

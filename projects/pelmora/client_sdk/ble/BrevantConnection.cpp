#include <projects/pelmora/client_sdk/ble/BrevantConnection.h>

#include <sodium.h>

#include <projects/pelmora/client_sdk/ble/BLETransport.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

namespace pelmora::ble {

BrevantConnection::BrevantConnection(const SimpleBLE::Peripheral& peripheral, const std::string& userSecret,
                                     DeviceHandler* handler, bool secondaryClient, const std::string& reservedText,
                                     bool supportsCcsNotifications, const std::string& serial)
    : peripheral_(peripheral),
      userSecret_(userSecret),
      handler_(handler),
      secondaryClient_(secondaryClient),
      reservedText_(reservedText),
      supportsCcsNotifications_(supportsCcsNotifications),
      serial_(serial) {}

BrevantConnection::~BrevantConnection() {
  releaseChain();
  sodium_memzero(userSecret_.data(), userSecret_.size());
}

void BrevantConnection::releaseChain() {
  // The caller and the encrypted channel refer to each other; cutting the
  // caller's side lets the chain, and the peripheral handle in it, go.
  if (caller_) {
    caller_->setTransport(nullptr);
  }
}

void BrevantConnection::connect() {
  releaseChain();
  caller_ = std::make_shared<Caller>();
  auto gatt = std::make_unique<BLETransport>(peripheral_, supportsCcsNotifications_);
  fragmentedTransport_ = std::make_shared<FragmentedTransport>(std::move(gatt));
  transport_ = std::make_shared<EncryptedTransport>(std::move(fragmentedTransport_), userSecret_, caller_, handler_,
                                                    secondaryClient_, reservedText_, serial_);
  caller_->setTransport(transport_);
  transport_->open();
  if (supportsCcsNotifications_) {
    transport_->activateNotifications();
  }
}

void BrevantConnection::disconnect() {
  if (transport_) {
    transport_->close();
  }
}

HeadsetStatus BrevantConnection::headsetStatus() {
  HeadsetStatus status;
  if (!caller_) {
    return status;
  }
  auto body = caller_->sendReceive(pelmora_proto::HMD_STATUS, std::nullopt);
  pelmora_proto::HmdStatusResponse reply;
  if (!reply.ParseFromString(body)) {
    return status;
  }
#define VESK_COPY_FIELD(name)     \
  if (reply.has_##name()) {       \
    status.name = reply.name();   \
  }
  VESK_COPY_FIELD(battery_level)
  VESK_COPY_FIELD(charger_connected)
  VESK_COPY_FIELD(fast_charger_connected)
  VESK_COPY_FIELD(charging)
  VESK_COPY_FIELD(wifi_connected)
  VESK_COPY_FIELD(controller_primary_connected)
  VESK_COPY_FIELD(controller_secondary_connected)
  VESK_COPY_FIELD(controller_primary_battery_level)
  VESK_COPY_FIELD(controller_secondary_battery_level)
#undef VESK_COPY_FIELD
  return status;
}

std::optional<PingResult> BrevantConnection::ping(std::uint32_t responseSize) {
  if (!caller_) {
    return std::nullopt;
  }
  pelmora_proto::PingRequest request;
  request.set_response_size(responseSize);
  auto result = caller_->sendReceiveWithResult(pelmora_proto::PING, request.SerializeAsString());
  if (result.code != pelmora_proto::SUCCESS) {
    return std::nullopt;
  }
  PingResult out;
  if (!out.response.ParseFromString(result.body)) {
    return std::nullopt;
  }
  out.mtu = transport_ ? transport_->getMtu() : 0;
  return out;
}

void BrevantConnection::setLinkLostHandler(std::function<void()> handler) {
  peripheral_.set_callback_on_disconnected(std::move(handler));
}

bool BrevantConnection::isAuthenticated() const {
  return transport_ && transport_->isAuthenticated();
}

} // namespace pelmora::ble

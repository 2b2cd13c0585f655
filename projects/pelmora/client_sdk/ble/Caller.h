// One protocol exchange at a time over a BLE byte transport: the request
// envelope carries an 8-bit sequence number, and replies are read until the
// one with the same number arrives (lower numbers are stale and skipped).
//
//   auto caller = std::make_shared<Caller>();
//   caller->setTransport(transport);
//   CallResult r = caller->sendReceiveWithResult(pelmora_proto::HMD_STATUS, std::nullopt);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <projects/pelmora/proto/Schema.h>

namespace pelmora::ble {

class Transport;

struct CallResult {
  pelmora_proto::ResponseCode code = pelmora_proto::FAIL;
  std::string body;
};

class Caller {
 public:
  void setTransport(std::shared_ptr<Transport> transport);
  // One exchange on the default transport: the reply's code and body, or
  // FAIL and no body when no matching reply came. Transport exceptions pass.
  CallResult sendReceiveWithResult(pelmora_proto::Method method, const std::optional<std::string>& body);
  // The reply body on SUCCESS, otherwise empty.
  std::string sendReceive(pelmora_proto::Method method, const std::optional<std::string>& body);
  // As sendReceive, on the given transport; the default is left alone.
  std::string sendReceiveWithTransport(std::shared_ptr<Transport> transport, pelmora_proto::Method method,
                                       const std::optional<std::string>& body);
  CallResult sendReceiveImpl(std::shared_ptr<Transport> transport, pelmora_proto::Method method,
                             const std::optional<std::string>& body);

  // The number the next request carries.
  std::uint8_t nextSeq() const;

 private:
  std::shared_ptr<Transport> currentTransport();

  mutable std::mutex mutex_; // held for a whole exchange; guards seq_ and transport_
  std::uint8_t seq_ = 1;
  std::shared_ptr<Transport> transport_;
};

} // namespace pelmora::ble

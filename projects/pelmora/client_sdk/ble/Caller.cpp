#include <projects/pelmora/client_sdk/ble/Caller.h>

#include <projects/pelmora/client_sdk/ble/Transport.h>

namespace pelmora::ble {

void Caller::setTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = std::move(transport);
}

std::shared_ptr<Transport> Caller::currentTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_;
}

std::uint8_t Caller::nextSeq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}

CallResult Caller::sendReceiveWithResult(pelmora_proto::Method method, const std::optional<std::string>& body) {
  return sendReceiveImpl(currentTransport(), method, body);
}

std::string Caller::sendReceive(pelmora_proto::Method method, const std::optional<std::string>& body) {
  auto result = sendReceiveImpl(currentTransport(), method, body);
  return result.code == pelmora_proto::SUCCESS ? std::move(result.body) : std::string();
}

std::string Caller::sendReceiveWithTransport(std::shared_ptr<Transport> transport, pelmora_proto::Method method,
                                             const std::optional<std::string>& body) {
  auto result = sendReceiveImpl(std::move(transport), method, body);
  return result.code == pelmora_proto::SUCCESS ? std::move(result.body) : std::string();
}

CallResult Caller::sendReceiveImpl(std::shared_ptr<Transport> transport, pelmora_proto::Method method,
                                   const std::optional<std::string>& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  CallResult result;
  if (!transport) {
    return result;
  }
  pelmora_proto::Request request;
  request.set_version(1);
  request.set_method(method);
  request.set_seq(seq_);
  if (body) {
    request.set_body(*body);
  }
  std::string wire = request.SerializeAsString();
  transport->send(Bytes(wire.begin(), wire.end()));
  for (;;) {
    Bytes bytes = transport->receive();
    if (bytes.empty()) {
      return result;
    }
    pelmora_proto::Response reply;
    if (!reply.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return result;
    }
    const std::uint32_t seq = reply.seq();
    if (seq < seq_) {
      continue;
    }
    if (seq > seq_) {
      return result;
    }
    ++seq_;
    result.code = reply.has_code() ? reply.code() : pelmora_proto::SUCCESS;
    result.body = reply.body();
    return result;
  }
}

} // namespace pelmora::ble

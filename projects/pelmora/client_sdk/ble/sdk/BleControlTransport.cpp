#include <projects/pelmora/client_sdk/ble/sdk/BleControlTransport.h>

#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/futures/Future.h>

#include <projects/pelmora/client_sdk/ble/BrevantConnection.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

namespace pelmora::sdk::internal {

using vesk::sdk::ErrorCode;

BleControlTransport::BleControlTransport(std::string serial,
                                         std::unique_ptr<pelmora::ble::BrevantConnection> connection,
                                         CallFunction call)
    : serial_(std::move(serial)),
      connection_(std::move(connection)),
      call_(std::move(call)),
      link_(std::make_shared<Link>()),
      executor_(std::make_shared<zelko::CPUThreadPoolExecutor>(1)) {
  if (connection_) {
    connection_->setLinkLostHandler([weak = std::weak_ptr<Link>(link_)] {
      auto link = weak.lock();
      // Only the first news of a link that still counted as connected.
      if (!link || !link->connected.exchange(false)) {
        return;
      }
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(link->mutex);
        handler = link->handler;
      }
      if (handler) {
        handler();
      }
    });
  }
}

BleControlTransport::~BleControlTransport() {
  // The worker goes first: a running exchange still uses the connection.
  executor_.reset();
  // The link callback stays with the peripheral: it only reaches the state
  // through a weak reference, and clearing it could remove the callback of a
  // newer connection to the same glasses.
}

void BleControlTransport::setDisconnectHandler(const std::function<void()>& handler) {
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->handler = handler;
}

std::unique_ptr<BleControlTransport> BleControlTransport::fromConnection(
    std::string serial, std::unique_ptr<pelmora::ble::BrevantConnection> connection) {
  auto caller = connection->caller();
  CallFunction call = [caller](pelmora_proto::Method method, const std::optional<std::string>& body) {
    return caller->sendReceiveWithResult(method, body);
  };
  return std::make_unique<BleControlTransport>(std::move(serial), std::move(connection), std::move(call));
}

zelko::SemiFuture<tl::expected<void, DeviceControlTransport::Error>> BleControlTransport::connect() {
  return zelko::makeSemiFuture(tl::expected<void, Error>());
}

void BleControlTransport::disconnect() {
  link_->connected.exchange(false);
  if (connection_) {
    connection_->disconnect();
  }
}

zelko::SemiFuture<tl::expected<std::vector<char>, DeviceControlTransport::Error>> BleControlTransport::request(
    std::vector<char>&& bytes, int /*attempts*/, std::chrono::milliseconds timeout) {
  using Result = tl::expected<std::vector<char>, Error>;
  zelko::Promise<Result> promise;
  auto future = promise.getSemiFuture();
  executor_->add([this, bytes = std::move(bytes), promise = std::move(promise)]() mutable {
    try {
      promise.setValue(requestSync(std::move(bytes)));
    } catch (...) {
      promise.setException(zelko::exception_wrapper(std::current_exception()));
    }
  });
  return std::move(future)
      .within(std::chrono::microseconds(timeout.count() * 1000))
      .defer([](zelko::Try<Result>&& t) -> Result {
        if (t.hasException<zelko::FutureTimeout>()) {
          return tl::unexpected(Error{ErrorCode::ConnectionLost, "BLE request timed out"});
        }
        return std::move(t).value();
      });
}

tl::expected<std::vector<char>, DeviceControlTransport::Error> BleControlTransport::requestSync(
    std::vector<char> bytes) {
  pelmora_proto::Request request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return tl::unexpected(Error{ErrorCode::InternalError, "Failed to parse serialized BLE request"});
  }
  if (!link_->connected.load()) {
    return tl::unexpected(Error{ErrorCode::ConnectionLost, "BLE connection is closed"});
  }
  std::optional<std::string> body;
  if (request.has_body() && !request.body().empty()) {
    body = request.body();
  }
  pelmora::ble::CallResult result;
  try {
    result = call_(request.method(), body);
  } catch (const SimpleBLE::Exception::BaseException& e) {
    return tl::unexpected(Error{ErrorCode::ConnectionLost, e.what()});
  } catch (const pelmora::ble::ChannelNotSecuredError& e) {
    return tl::unexpected(Error{ErrorCode::ConnectionLost, e.what()});
  } catch (const pelmora::ble::FragmentationError& e) {
    return tl::unexpected(Error{ErrorCode::InternalError, e.what()});
  }
  pelmora_proto::Response reply;
  reply.set_seq(request.seq());
  reply.set_code(result.code);
  if (!result.body.empty()) {
    reply.set_body(result.body);
  }
  std::vector<char> out(reply.ByteSizeLong());
  if (!reply.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return tl::unexpected(Error{ErrorCode::InternalError, "Failed to serialize BLE response"});
  }
  return out;
}

} // namespace pelmora::sdk::internal

#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>


DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;

bool isUsbInterface(pelmora_proto::StreamingInterface interface) {
  return interface == pelmora_proto::USB_RNDIS || interface == pelmora_proto::USB_NCM;
}

bool carriesStreaming(const pelmora_proto::StartSessionRequest& request) {
  // The retired streaming form still marks a streaming session when sent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return request.has_http_streaming() || request.has_quenna_streaming() || request.has_webrtc_streaming();
#pragma GCC diagnostic pop
}

bool brokenUsbLink(const vesk::sdk::Error<ErrorCode>& error) {
  return error.code == ErrorCode::ConnectionLost || error.code == ErrorCode::InternalError;
}

// A session request's outcome, and whether the glasses answered it. Their
// own error codes overlap the transport's (9 is both a lost socket and the
// glasses' INTERNAL_ERROR), so only an unanswered request can mean that the
// link broke: a refusal is the glasses' word and reaches the caller as it is.
struct SessionReply {
  IDevice::Result<void> result;
  bool answered = false;
};

zelko::coro::Task<SessionReply> co_sendSessionRequest(std::shared_ptr<DeviceController> controller,
                                                      std::string connectionId, pelmora_proto::Method method,
                                                      std::string body, int attempts) {
  auto transport = controller->getTransport(connectionId);
  if (!transport) {
    co_return SessionReply{tl::unexpected(std::move(transport.error())), false};
  }
  auto reply = co_await controller->sendRequestImpl(std::move(*transport), method, std::move(body), attempts,
                                                    DeviceController::kRequestTimeout);
  if (!reply) {
    co_return SessionReply{tl::unexpected(std::move(reply.error())), false};
  }
  if (auto refused = detail::replyCodeError(*reply)) {
    co_return SessionReply{tl::unexpected(std::move(*refused)), true};
  }
  co_return SessionReply{IDevice::Result<void>{}, true};
}

} // namespace

DeviceImpl::DeviceImpl(std::string connectionId, std::shared_ptr<DeviceController> controller,
                       std::shared_ptr<pelmora::RecordingClientWrapper> recordingClient)
    : connectionId_(std::move(connectionId)),
      controller_(std::move(controller)),
      recordingClient_(std::move(recordingClient)) {
  const std::shared_ptr<DeviceController>& deviceController = controller_;
  DOVU_CHECK(deviceController, "Device controller must be valid");
  serial_ = connectionId_;
  DOVU_LOGT("Device");
}

DeviceImpl::~DeviceImpl() {
  DOVU_LOGT("~Device");
}

std::string DeviceImpl::connectionId() const {
  return connectionId_;
}

IDevice::Result<vesk::sdk::DeviceInfo> DeviceImpl::info() {
  return vesk::sdk::internal::wait(requestHmdVersion(connectionId_), kWaitFigure);
}

IDevice::Result<vesk::sdk::DeviceStatus> DeviceImpl::status() {
  return vesk::sdk::internal::wait(requestHmdStatus(connectionId_), kWaitFigure);
}

IDevice::Result<std::string> DeviceImpl::serial() {
  return serial_.value_or(std::string());
}

IDevice::Result<std::string> DeviceImpl::factoryCalibrationJson() {
  DOVU_LOGW("Did not implement");
  return std::string();
}

zelko::SemiFuture<IDevice::Result<vesk::sdk::DeviceInfo>> DeviceImpl::requestHmdVersion(
    const std::string& connectionId) {
  DOVU_LOGD("requestHmdVersion");
  return controller_->sendRequest(connectionId, pelmora_proto::HMD_VERSION, std::string(), &toDeviceInfo, kAttempts);
}

zelko::SemiFuture<IDevice::Result<vesk::sdk::DeviceStatus>> DeviceImpl::requestHmdStatus(
    const std::string& connectionId) {
  DOVU_LOGD("requestHmdStatus");
  return controller_->sendRequest(connectionId, pelmora_proto::HMD_STATUS, std::string(), &toDeviceStatus,
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<pelmora_proto::SessionStateResponse>> DeviceImpl::requestRecordingState(
    const std::string& connectionId, int attempts) {
  DOVU_LOGD("requestRecordingState");
  return controller_->sendRequest(connectionId, pelmora_proto::GET_SESSION_STATE, std::string(),
                                  &vesk::sdk::internal::identity<pelmora_proto::SessionStateResponse>, attempts);
}

void DeviceImpl::setPreValidatedTdmCountryCode(std::string countryCode) {
  preValidatedTdmCountryCode_ = std::move(countryCode);
}

bool DeviceImpl::usbStreamingStop() const {
  // The stop carries no configuration: the kept one tells which link the
  // session runs on. Without any, nothing streams over USB.
  if (webRtcStreamingConfig_) {
    return isUsbInterface(static_cast<pelmora_proto::StreamingInterface>(webRtcStreamingConfig_->streaming_interface));
  }
  if (httpStreamingConfig_) {
    return isUsbInterface(static_cast<pelmora_proto::StreamingInterface>(httpStreamingConfig_->streaming_interface));
  }
  return false;
}

zelko::coro::Task<IDevice::Result<void>> DeviceImpl::co_requestStartSession(
    std::string connectionId, pelmora_proto::StartSessionRequest request) {
  DOVU_LOGD("RequestStartSession");
  // Holds the device (and through it the controller) until the exchange ends,
  // also when the caller stopped waiting.
  auto self = shared_from_this();
  bool usbStreaming = carriesStreaming(request) && isUsbInterface(request.streaming_interface());
  std::string body = request.SerializePartialAsString();
  auto sent = co_await co_sendSessionRequest(controller_, connectionId, pelmora_proto::START_SESSION, std::move(body),
                                             usbStreaming ? 1 : kAttempts);
  if (sent.result || sent.answered || !usbStreaming || !brokenUsbLink(sent.result.error())) {
    co_return std::move(sent.result);
  }
  DOVU_LOGD("Ignoring broken promise error for USB streaming, waiting for reconnection");
  co_await zelko::futures::sleep(std::chrono::seconds(2));
  auto reconnected = co_await controller_->co_reconnect(connectionId);
  if (!reconnected) {
    co_return reconnected;
  }
  // The lost reply may have been a refusal: only the glasses' own state
  // tells that the session runs.
  co_return co_await co_confirmSessionState(std::move(connectionId), pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST,
                                            ErrorCode::FailedToStartStreaming, "start");
}

zelko::coro::Task<IDevice::Result<void>> DeviceImpl::co_requestStopSession(std::string connectionId,
                                                                           pelmora_proto::StopSessionRequest request) {
  DOVU_LOGD("requestStopSession");
  auto self = shared_from_this();
  bool usbStreaming = usbStreamingStop();
  std::string body = request.SerializePartialAsString();
  auto sent = co_await co_sendSessionRequest(controller_, connectionId, pelmora_proto::STOP_SESSION, std::move(body),
                                             usbStreaming ? 1 : kAttempts);
  if (sent.result || sent.answered || !usbStreaming || !brokenUsbLink(sent.result.error())) {
    co_return std::move(sent.result);
  }
  DOVU_LOGD("Ignoring broken promise error for USB streaming, waiting for reconnection");
  auto reconnected = co_await controller_->reconnect(connectionId);
  if (!reconnected) {
    co_return reconnected;
  }
  co_return co_await co_confirmSessionState(std::move(connectionId), pelmora_proto::SESSION_STATE_STOPPED_BY_REQUEST,
                                            ErrorCode::InternalError, "stop");
}

zelko::coro::Task<IDevice::Result<void>> DeviceImpl::co_confirmSessionState(std::string connectionId,
                                                                            pelmora_proto::SessionState expected,
                                                                            ErrorCode failure, const char* verb) {
  auto state = co_await requestRecordingState(connectionId, kAttempts);
  if (!state) {
    co_return tl::unexpected(std::move(state.error()));
  }
  if (state->session_state() == expected) {
    co_return Result<void>{};
  }
  co_return tl::unexpected(vesk::sdk::Error<ErrorCode>{
      failure,
      fmt::format("Failed to {} session. Current state: {} ", verb, static_cast<int>(state->session_state()))});
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStopSession(const std::string& connectionId) {
  pelmora_proto::StopSessionRequest request;
  request.set_source(pelmora_proto::SDK);
  return co_requestStopSession(connectionId, std::move(request)).semi();
}

} // namespace pelmora::sdk::internal

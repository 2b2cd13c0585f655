// HTTP and WebRTC streaming sessions of the device object and the streaming
// certificates they need on the glasses. Certificate keys and their
// passwords travel only in the install request's body, never in a log line.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>
#include <projects/pelmora/proto/ProfileJson.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <libraries/logging/Log.h>

#include <fmt/std.h>

#include <algorithm>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<ErrorCode>;

tl::unexpected<Error> fail(ErrorCode code, std::string message) {
  return tl::unexpected(Error{code, std::move(message)});
}

// The profile oneof of a streaming message: the JSON file wins over the name.
template <typename Message>
IDevice::Result<void> fillProfile(const std::string& profileJson, const std::string& profileName, Message& message) {
  if (!profileJson.empty()) {
    auto read = pelmora::proto::readCustomProfileFile(profileJson, *message.mutable_custom_profile());
    if (!read) {
      return fail(ErrorCode::OperationNotAllowed, read.error().message);
    }
    return {};
  }
  if (profileName.empty()) {
    return fail(ErrorCode::FailedToStartStreaming, "No profile name or custom profile provided");
  }
  message.set_profile_name(profileName);
  return {};
}

void setStreamingInterface(pelmora_proto::StartSessionRequest& request, std::int32_t value) {
  if (pelmora_proto::StreamingInterface_IsValid(value)) {
    request.set_streaming_interface(static_cast<pelmora_proto::StreamingInterface>(value));
  } else {
    request.GetReflection()->MutableUnknownFields(&request)->AddVarint(
        pelmora_proto::StartSessionRequest::kStreamingInterfaceFieldNumber,
        static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
}

void setHotspot(pelmora_proto::StartSessionRequest& request, const std::optional<std::int32_t>& band,
                const std::optional<std::int32_t>& bandwidth) {
  if (band && pelmora_proto::WifiBand_IsValid(*band)) {
    request.set_wifi_hotspot_band(static_cast<pelmora_proto::WifiBand>(*band));
  }
  if (bandwidth && pelmora_proto::WifiChannelBandwidth_IsValid(*bandwidth)) {
    request.set_wifi_hotspot_bandwidth(static_cast<pelmora_proto::WifiChannelBandwidth>(*bandwidth));
  }
}

template <typename T>
zelko::SemiFuture<IDevice::Result<void>> ready(T&& error) {
  return zelko::makeSemiFuture(IDevice::Result<void>(std::forward<T>(error)));
}

// The last step of both streaming starts: the validated sub-GHz part when
// the configuration asks for one, then the start itself.
zelko::SemiFuture<IDevice::Result<void>> startWithSubGhz(DeviceImpl& device, const std::string& connectionId,
                                                         const std::optional<TimeDomainMappingConfig>& tdm,
                                                         pelmora_proto::StartSessionRequest request) {
  if (tdm) {
    if (auto attached = device.attachValidatedSubGhzConfig(connectionId, *tdm, "streaming", request); !attached) {
      return ready(std::move(attached));
    }
  }
  return device.co_requestStartSession(connectionId, std::move(request)).semi();
}

} // namespace

void DeviceImpl::setHttpStreamingConfig(const HttpStreamingConfig& config) {
  httpStreamingConfig_ = std::make_shared<HttpStreamingConfig>(config);
  webRtcStreamingConfig_.reset();
}

std::shared_ptr<HttpStreamingConfig> DeviceImpl::httpStreamingConfig() const {
  return httpStreamingConfig_;
}

void DeviceImpl::setWebRtcStreamingConfig(const WebRtcStreamingConfig& config) {
  webRtcStreamingConfig_ = std::make_shared<WebRtcStreamingConfig>(config);
  httpStreamingConfig_.reset();
}

std::shared_ptr<WebRtcStreamingConfig> DeviceImpl::webRtcStreamingConfig() const {
  return webRtcStreamingConfig_;
}

void DeviceImpl::setNtpSync(bool enabled) {
  ntpSync_ = enabled;
}

bool DeviceImpl::ntpSync() const {
  return ntpSync_;
}

IDevice::Result<void> DeviceImpl::startStreaming(bool record) {
  if (webRtcStreamingConfig_) {
    return vesk::sdk::internal::wait(requestStartWebRtcStreamingSession(connectionId_, record), kWaitFigure);
  }
  if (record) {
    return fail(ErrorCode::OperationNotAllowed,
                "start_streaming(record=true) is only supported for WebRTC streaming; call setWebRtcStreamingConfig() "
                "before startStreaming() to record while streaming.");
  }
  if (auto ready = setupStreamingCerts(); !ready) {
    return ready;
  }
  return vesk::sdk::internal::wait(requestStartStreamingSession(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::stopStreaming() {
  return vesk::sdk::internal::wait(requestStopSession(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::setupStreamingCerts() {
  if (!httpStreamingConfig_) {
    DOVU_LOGE("Need to setup httpStreamingConfig before setting up streaming certs");
    return fail(ErrorCode::InternalError, "No httpStreamingConfig available");
  }
  HttpStreamingConfig& config = *httpStreamingConfig_;
  const auto endpoint = config.advanced_config.endpoint;
  StreamingCertsPem set;
  if (!config.security_options.local_certs_root_path.empty() && config.streaming_cert_name.empty()) {
    auto name = StreamingCertHelper::getStreamingCertName(config.security_options);
    if (!name) {
      return fail(ErrorCode::InternalError,
                  fmt::format("Cannot find certificates from {}", config.security_options.local_certs_root_path));
    }
    config.streaming_cert_name = *name;
  }
  if (!config.streaming_cert_name.empty()) {
    DOVU_LOGI("Using preinstalled streaming certs: {}", config.streaming_cert_name);
    return {};
  }
  if (!endpoint.auth) {
    try {
      StreamingCertHelper::ensureLocalStreamingCertsDir(config.security_options);
      StreamingCertHelper::removeLocalStreamingCerts(config.security_options);
    } catch (const std::exception& e) {
      return fail(ErrorCode::InternalError, fmt::format("{}: {}", typeid(e).name(), e.what()));
    }
    auto generated = StreamingCertHelper::generateStreamingCerts(config.security_options);
    if (!generated) {
      return tl::unexpected(std::move(generated.error()));
    }
    set = std::move(*generated);
    DOVU_LOGI("Generate streaming cert: {}", set.cert_name);
  } else {
    set.publisher_cert = endpoint.auth->certificate;
    set.publisher_key = endpoint.auth->private_key;
    set.key_password = endpoint.auth->key_password;
    set.cert_name = StreamingCertHelper::generateCertificateName("user_specified_auth");
    DOVU_LOGI("Using user specified auth : {}", set.cert_name);
  }
  if (!set.cert_name.empty()) {
    auto installed = vesk::sdk::internal::wait(requestInstallStreamingCerts(connectionId_, set), kWaitFigure);
    if (!installed) {
      DOVU_LOGW("Cannot install streaming certs: {}", vesk::sdk::toString(installed.error()));
      return installed;
    }
  }
  config.streaming_cert_name = set.cert_name;
  return {};
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStartStreamingSession(const std::string& connectionId) {
  if (!httpStreamingConfig_) {
    return ready(fail(ErrorCode::FailedToStartStreaming,
                      "HttpStreamingConfig is not set; call setStreamingConfig() before startStreaming()."));
  }
  HttpStreamingConfig& config = *httpStreamingConfig_;
  const auto& endpoint = config.advanced_config.endpoint;
  pelmora_proto::StartSessionRequest request;
  request.set_source(pelmora_proto::SDK);
  auto* http = request.mutable_http_streaming();
  if (auto profile = fillProfile(config.profile_json, config.profile_name, *http); !profile) {
    return ready(std::move(profile));
  }
  http->set_url(endpoint.url);
  if (endpoint.verify_server_certificates) {
    if (const auto* root = std::get_if<pelmora::streaming::CaRoot>(&endpoint.ca_root)) {
      http->set_ca_root(static_cast<pelmora_proto::CaRoot>(toCaRoot(*root)));
    } else {
      // The glasses only know their built-in roots: streaming while trusting
      // anything else than the user's file would verify against the wrong CA.
      DOVU_LOGE("User specific ca root not implemented");
      return ready(fail(ErrorCode::FailedToStartStreaming,
                        "User specific ca root not implemented: use a built-in CA root or turn off server "
                        "certificate verification"));
    }
  }
  http->set_streaming_certs(config.streaming_cert_name);
  http->set_verify_server_certificates(endpoint.verify_server_certificates);
  http->set_batch_period_ms(config.batch_period_ms);
  for (const auto& [name, value] : endpoint.headers) {
    auto* header = http->add_headers();
    header->set_name(name);
    header->set_value(value);
  }
  config.pcie_batch_period_ms = std::max(config.batch_period_ms / 2, 10);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  http->set_pcie_batch_period_ms(config.pcie_batch_period_ms);
#pragma GCC diagnostic pop
  for (auto id : config.pcie_batch_trigger_message_ids) {
    http->add_pcie_batch_trigger_message_ids(id);
  }
  setStreamingInterface(request, config.streaming_interface);
  setHotspot(request, config.wifi_hotspot_band, config.wifi_hotspot_bandwidth);
  request.set_keep_streaming_on_disconnection(config.keep_streaming_on_disconnection);
  return startWithSubGhz(*this, connectionId, config.time_domain_mapping_config, std::move(request));
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStartWebRtcStreamingSession(
    const std::string& connectionId, bool record) {
  if (!webRtcStreamingConfig_) {
    return ready(fail(ErrorCode::FailedToStartStreaming,
                      "WebRtcStreamingConfig is not set; call setWebRtcStreamingConfig() before startStreaming()."));
  }
  const WebRtcStreamingConfig& config = *webRtcStreamingConfig_;
  pelmora_proto::StartSessionRequest request;
  request.set_source(pelmora_proto::SDK);
  auto* webrtc = request.mutable_webrtc_streaming();
  if (auto profile = fillProfile(config.profile_json, config.profile_name, *webrtc); !profile) {
    return ready(std::move(profile));
  }
  if (config.signaling_url.empty()) {
    return ready(fail(ErrorCode::FailedToStartStreaming,
                      "WebRTC signaling URL is not set; provide a signaling_url (e.g. tcp://host:port)."));
  }
  webrtc->set_signaling_url(config.signaling_url);
  if (!config.auth_token.empty()) {
    webrtc->set_auth_token(config.auth_token);
  }
  for (const auto& stun : config.stun_servers) {
    webrtc->add_stun_servers()->set_url(stun.url);
  }
  for (const auto& turn : config.turn_servers) {
    auto* server = webrtc->add_turn_servers();
    server->set_url(turn.url);
    server->set_username(turn.username);
    server->set_credential(turn.credential);
  }
  if (!config.room.empty()) {
    webrtc->set_room(config.room);
  }
  if (!config.room_password.empty()) {
    webrtc->set_password(config.room_password);
  }
  setStreamingInterface(request, config.streaming_interface);
  request.set_pcie_batch_period_ms(config.pcie_batch_period_ms);
  setHotspot(request, config.wifi_hotspot_band, config.wifi_hotspot_bandwidth);
  if (ntpSync_) {
    request.set_real_time_mode(pelmora_proto::RTM_SNTP);
  }
  if (record) {
    if (auto attached = attachRecordingConfigToRequest(request); !attached) {
      return ready(std::move(attached));
    }
  }
  return startWithSubGhz(*this, connectionId, config.time_domain_mapping_config, std::move(request));
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestInstallStreamingCerts(const std::string& connectionId,
                                                                                  const StreamingCertsPem& pem) {
  DOVU_LOGD("requestInstallStreamingCerts");
  pelmora_proto::InstallStreamingCertsRequest request;
  auto* certs = request.mutable_streaming_certs();
  certs->set_root_ca(pem.root_ca_cert);
  certs->set_node_cert(pem.publisher_cert);
  certs->set_node_private_key(pem.publisher_key);
  if (!pem.key_password.empty()) {
    certs->set_key_password(pem.key_password);
  }
  request.set_name(pem.cert_name);
  DOVU_LOGI("Request installing streaming certs on device: {}", pem.cert_name);
  return controller_->sendRequest(connectionId, pelmora_proto::INSTALL_STREAMING_CERTS,
                                  request.SerializePartialAsString(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestUninstallStreamingCerts(const std::string& connectionId) {
  DOVU_LOGD("requestUninstallStreamingCerts");
  return controller_->sendRequest(connectionId, pelmora_proto::UNINSTALL_STREAMING_CERTS, std::string(), kAttempts);
}

IDevice::Result<void> DeviceImpl::installStreamingCerts(const StreamingCertsPem& pem) {
  DOVU_LOGD("installStreamingCerts");
  if (pem.publisher_cert.empty() || pem.publisher_key.empty()) {
    return fail(ErrorCode::StreamingCertsInstallFailed, "No streaming certs or key provided");
  }
  return vesk::sdk::internal::wait(requestInstallStreamingCerts(connectionId_, pem), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::installStreamingCerts() {
  DOVU_LOGD("installStreamingCerts");
  if (!httpStreamingConfig_) {
    return fail(ErrorCode::StreamingCertsInstallFailed, "No httpStreamingConfig available");
  }
  auto& options = httpStreamingConfig_->security_options;
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  if (!vesk::sdk::internal::IOUtils::fileExists(options.local_certs_root_path)) {
    return fail(ErrorCode::StreamingCertsInstallFailed, "Streaming certs local directory does not exist ");
  }
  DOVU_LOGI("Installing local streaming certs under: {}", options.local_certs_root_path);
  auto generated = StreamingCertHelper::generateStreamingCerts(options);
  if (!generated) {
    return tl::unexpected(std::move(generated.error()));
  }
  return vesk::sdk::internal::wait(requestInstallStreamingCerts(connectionId_, *generated), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::uninstallStreamingCerts() {
  DOVU_LOGD("uninstallStreamingCerts");
  if (!httpStreamingConfig_) {
    return fail(ErrorCode::StreamingCertsUninstallFailed, "No httpStreamingConfig available");
  }
  auto& options = httpStreamingConfig_->security_options;
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  if (options.use_ephemeral_certs) {
    return fail(ErrorCode::StreamingCertsUninstallFailed,
                "Uninstalling ephemeral certificates on device is not allowed");
  }
  if (!vesk::sdk::internal::IOUtils::fileExists(options.local_certs_root_path)) {
    return fail(ErrorCode::StreamingCertsUninstallFailed, "Streaming certs local directory does not exist");
  }
  DOVU_LOGI("Uninstalling local streaming certs from: {}", options.local_certs_root_path);
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  try {
    StreamingCertHelper::removeLocalStreamingCerts(options);
  } catch (const std::exception& e) {
    return fail(ErrorCode::StreamingCertsUninstallFailed, e.what());
  }
  return vesk::sdk::internal::wait(requestUninstallStreamingCerts(connectionId_), kWaitFigure);
}

} // namespace pelmora::sdk::internal

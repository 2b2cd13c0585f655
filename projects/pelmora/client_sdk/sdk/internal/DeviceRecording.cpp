// Recording sessions of the device object and the glasses' session state.
// The session lives on the glasses: nothing here remembers whether one runs,
// every query asks again.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/SessionState.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>
#include <projects/pelmora/proto/ProfileJson.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<ErrorCode>;

// A JSON string literal: quotation mark, reverse solidus and control
// characters escaped, every other byte as it is.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

} // namespace

void DeviceImpl::setRecordingConfig(const RecordingConfig& config) {
  auto copy = std::make_shared<RecordingConfig>(config);
  // Recordings made through the SDK are always prototypes (not encrypted).
  copy->recording_type = pelmora_proto::RECORDING_TYPE_PROTOTYPE;
  recordingConfig_ = std::move(copy);
}

IDevice::Result<void> DeviceImpl::attachRecordingConfigToRequest(pelmora_proto::StartSessionRequest& request) {
  if (!recordingConfig_) {
    return tl::unexpected(Error{
        ErrorCode::FailedToStartRecording,
        "RecordingConfig is not set; call setRecordingConfig() before starting a recording session."});
  }
  const RecordingConfig& config = *recordingConfig_;
  auto* recording = request.mutable_recording();
  if (!config.custom_profile.empty()) {
    auto read = pelmora::proto::readCustomProfileFile(config.custom_profile, *recording->mutable_custom_profile());
    if (!read) {
      return tl::unexpected(Error{ErrorCode::OperationNotAllowed, read.error().message});
    }
  } else if (config.profile_name.empty()) {
    return tl::unexpected(Error{ErrorCode::FailedToStartRecording, "No profile name or custom profile provided"});
  } else {
    recording->set_profile_name(config.profile_name);
  }
  auto* metadata = recording->mutable_metadata();
  *metadata = config.metadata;
  metadata->set_recording_type(config.recording_type);
  metadata->set_app_metadata("{\n      \"agent\": \"SDK\",\n      \"name\": " + jsonString(config.recording_name) +
                             "\n    }");
  recording->set_recording_type(config.recording_type);
  recording->set_recording_name(config.recording_name);
  return {};
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStartRecordingSession(const std::string& connectionId) {
  pelmora_proto::StartSessionRequest request;
  request.set_source(pelmora_proto::SDK);
  if (auto attached = attachRecordingConfigToRequest(request); !attached) {
    return zelko::makeSemiFuture(std::move(attached));
  }
  if (recordingConfig_->time_domain_mapping_config) {
    auto attached =
        attachValidatedSubGhzConfig(connectionId, *recordingConfig_->time_domain_mapping_config, "recording", request);
    if (!attached) {
      return zelko::makeSemiFuture(std::move(attached));
    }
  }
  return co_requestStartSession(connectionId, std::move(request)).semi();
}

IDevice::Result<std::string> DeviceImpl::startRecording() {
  if (!recordingConfig_) {
    return tl::unexpected(Error{ErrorCode::FailedToStartRecording, "RecordingConfig is not set"});
  }
  auto started = vesk::sdk::internal::wait(requestStartRecordingSession(connectionId_), kWaitFigure);
  if (!started) {
    return tl::unexpected(std::move(started.error()));
  }
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  if (state->session_state() != pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST) {
    return tl::unexpected(Error{ErrorCode::FailedToStartRecording,
                                fmt::format("Recording did not start. Current state: {}",
                                            static_cast<int>(state->session_state()))});
  }
  std::string name = state->has_current_recording() ? state->current_recording().name() : std::string();
  DOVU_LOGI("Recording hash: {} \nRecording profile: {} \nEncryption status: {}", name,
            recordingConfig_->custom_profile.empty() ? recordingConfig_->profile_name : "custom_profile",
            recordingConfig_->recording_type == pelmora_proto::RECORDING_TYPE_PROTOTYPE ? "not encrypted"
                                                                                         : "encrypted");
  return name;
}

IDevice::Result<void> DeviceImpl::stopRecording() {
  DOVU_LOGD("requestStopRecording");
  return vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::STOP_RECORDING, std::string(), kAttempts), kWaitFigure);
}

IDevice::Result<bool> DeviceImpl::isRecording() {
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  return sessionActive(*state) && !carriesStreaming(*state);
}

IDevice::Result<bool> DeviceImpl::isStreaming() {
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  return sessionActive(*state) && carriesStreaming(*state);
}

IDevice::Result<RecordingState> DeviceImpl::getRecordingState() {
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  return makeRecordingState(sessionActive(*state) && !carriesStreaming(*state), *state);
}

IDevice::Result<StreamingInfo> DeviceImpl::getStreamingInfo() {
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  return makeStreamingInfo(sessionActive(*state) && carriesStreaming(*state), state->current_http_streaming_info());
}

IDevice::Result<DeviceSessionState> DeviceImpl::getDeviceSessionState() {
  auto state = vesk::sdk::internal::wait(requestRecordingState(connectionId_, kAttempts), kWaitFigure);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  bool active = sessionActive(*state);
  bool streaming = carriesStreaming(*state);
  if (active && streaming && state->has_current_recording()) {
    DOVU_LOGW("Device reports both recording and streaming active simultaneously");
  }
  DeviceSessionState out;
  out.recording = makeRecordingState(active && !streaming, *state);
  out.streaming = makeStreamingInfo(active && streaming, state->current_http_streaming_info());
  return out;
}

namespace {
std::string dataQualityStats(const pelmora_proto::GetRecordingDataQualityStatsResponse& reply) {
  return reply.data_quality_stats();
}
} // namespace

IDevice::Result<std::string> DeviceImpl::getDataQualityStats() {
  return vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::GET_RECORDING_DATA_QUALITY_STATS,
                                                            std::string(), &dataQualityStats, kAttempts),
                                   kWaitFigure);
}

} // namespace pelmora::sdk::internal

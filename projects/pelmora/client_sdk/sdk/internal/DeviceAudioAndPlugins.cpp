// The device object's audio output (speech, audio files, spatializer),
// over-the-air update switch and plug-in operations: each one request that
// the glasses accept or refuse.
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>

#include <cstdio>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;

bool otaEnabled(const pelmora_proto::OtaEnabledResponse& reply) {
  return reply.enabled();
}

// One printf-style Info line per field set.
template <typename... Args>
void logSpatializer(const char* format, Args... args) {
  if (!DovuLogFileChannel::channel.isOn(dovu::logging::Level::Info)) {
    return;
  }
  char line[160];
  std::snprintf(line, sizeof(line), format, args...);
  DOVU_LOGI("{}", line);
}

} // namespace

IDevice::Result<void> DeviceImpl::renderTts(const std::string& text) {
  return vesk::sdk::internal::wait(requestRenderTts(connectionId_, text), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::stopTts() {
  return vesk::sdk::internal::wait(requestStopTts(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::playAudioFile(const std::string& file, bool loop) {
  return vesk::sdk::internal::wait(requestPlayAudioFile(connectionId_, file, loop), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::stopAudioFile() {
  return vesk::sdk::internal::wait(requestStopAudioFile(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::setSpatializerConfig(const AudioSpatializerConfig& config) {
  return vesk::sdk::internal::wait(requestSetSpatializerConfig(connectionId_, config), kWaitFigure);
}

IDevice::Result<bool> DeviceImpl::getOtaEnabled() {
  return vesk::sdk::internal::wait(requestOtaGetEnabled(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::setOtaEnabled(bool enabled) {
  return vesk::sdk::internal::wait(requestOtaSetEnabled(connectionId_, enabled), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::activatePlugin(const std::string& pluginName, const std::string& configurationJson) {
  if (pluginName.empty()) {
    return vesk::sdk::makeUnexpected(ErrorCode::BadArgument, "pluginName cannot be empty");
  }
  return vesk::sdk::internal::wait(requestActivatePlugin(connectionId_, pluginName, configurationJson), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::deactivatePlugin(const std::string& pluginName) {
  if (pluginName.empty()) {
    return vesk::sdk::makeUnexpected(ErrorCode::BadArgument, "pluginName cannot be empty");
  }
  return vesk::sdk::internal::wait(requestDeactivatePlugin(connectionId_, pluginName), kWaitFigure);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestRenderTts(const std::string& connectionId,
                                                                      const std::string& text) {
  DOVU_LOGD("requestRenderTts");
  pelmora_proto::RenderTtsRequest request;
  request.set_text(text);
  return controller_->sendRequest(connectionId, pelmora_proto::RENDER_TTS, request.SerializePartialAsString(),
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStopTts(const std::string& connectionId) {
  DOVU_LOGD("requestStopTts");
  return controller_->sendRequest(connectionId, pelmora_proto::STOP_TTS, std::string(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestPlayAudioFile(const std::string& connectionId,
                                                                          const std::string& file, bool loop) {
  DOVU_LOGD("requestPlayAudioFile");
  pelmora_proto::PlayAudioFileRequest request;
  request.set_file(file);
  request.set_loop(loop);
  return controller_->sendRequest(connectionId, pelmora_proto::PLAY_AUDIO_FILE, request.SerializePartialAsString(),
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestStopAudioFile(const std::string& connectionId) {
  DOVU_LOGD("requestStopAudioFile");
  return controller_->sendRequest(connectionId, pelmora_proto::STOP_AUDIO_FILE, std::string(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestSetSpatializerConfig(
    const std::string& connectionId, const AudioSpatializerConfig& config) {
  DOVU_LOGI("requestSetSpatializerConfig: enter");
  pelmora_proto::AudioSpatializerConfigRequest request;
  bool any = false;
  if (config.spatializer_mode) {
    any = true;
    auto mode = static_cast<int>(*config.spatializer_mode);
    request.set_spatializermode(static_cast<pelmora_proto::AudioSpatializerMode>(mode));
    logSpatializer("requestSetSpatializerConfig: spat mode has value %d", mode);
  }
  if (config.early_reflect_gain) {
    any = true;
    request.set_earlyreflectgain(*config.early_reflect_gain);
    logSpatializer("requestSetSpatializerConfig: early reflect gain has value %f",
                   static_cast<double>(*config.early_reflect_gain));
  }
  if (config.late_reverb_enable) {
    any = true;
    request.set_latereverbenable(*config.late_reverb_enable);
    logSpatializer("requestSetSpatializerConfig: late reverb enable has value %d", *config.late_reverb_enable ? 1 : 0);
  }
  if (config.late_reverb_config) {
    any = true;
    for (float v : *config.late_reverb_config) {
      request.add_latereverbconfig(v);
    }
    logSpatializer("requestSetSpatializerConfig: late reverb config has value %f",
                   static_cast<double>(config.late_reverb_config->front()));
  }
  if (config.source_config) {
    any = true;
    for (float v : *config.source_config) {
      request.add_sourceconfig(v);
    }
    if (!config.source_config->empty()) {
      logSpatializer("requestSetSpatializerConfig: audio source cart has value %f",
                     static_cast<double>(config.source_config->front()));
    }
  }
  if (config.reverb_config) {
    any = true;
    for (float v : *config.reverb_config) {
      request.add_reverbconfig(v);
    }
    logSpatializer("requestSetSpatializerConfig: reverb config has value %f",
                   static_cast<double>(config.reverb_config->front()));
  }
  if (config.source_range) {
    any = true;
    for (float v : *config.source_range) {
      request.add_sourcerange(v);
    }
    logSpatializer("requestSetSpatializerConfig: source range has value %f",
                   static_cast<double>(config.source_range->front()));
  }
  if (!any) {
    DOVU_LOGW("requestSetSpatializerConfig, no config specified");
    return zelko::makeSemiFuture(Result<void>{});
  }
  return controller_->sendRequest(connectionId, pelmora_proto::AUDIO_SPATIALIZER_CONFIG,
                                  request.SerializePartialAsString(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<bool>> DeviceImpl::requestOtaGetEnabled(const std::string& connectionId) {
  DOVU_LOGD("requestOtaGetEnabled");
  return controller_->sendRequest(connectionId, pelmora_proto::OTA_GET_ENABLED, std::string(), &otaEnabled,
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestOtaSetEnabled(const std::string& connectionId,
                                                                          bool enable) {
  DOVU_LOGD("requestOtaSetEnabled");
  pelmora_proto::OtaEnabledRequest request;
  request.set_enable(enable);
  return controller_->sendRequest(connectionId, pelmora_proto::OTA_SET_ENABLED, request.SerializePartialAsString(),
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestActivatePlugin(const std::string& connectionId,
                                                                           const std::string& pluginName,
                                                                           const std::string& configurationJson) {
  DOVU_LOGD("requestActivatePlugin: {}", pluginName);
  pelmora_proto::ActivatePluginRequest request;
  request.set_plugin_name(pluginName);
  if (!configurationJson.empty()) {
    request.set_configuration_json(configurationJson);
  }
  return controller_->sendRequest(connectionId, pelmora_proto::ACTIVATE_PLUGIN_REQUEST,
                                  request.SerializePartialAsString(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestDeactivatePlugin(const std::string& connectionId,
                                                                             const std::string& pluginName) {
  DOVU_LOGD("requestDeactivatePlugin: {}", pluginName);
  pelmora_proto::DeactivatePluginRequest request;
  request.set_plugin_name(pluginName);
  return controller_->sendRequest(connectionId, pelmora_proto::DEACTIVATE_PLUGIN_REQUEST,
                                  request.SerializePartialAsString(), kAttempts);
}

} // namespace pelmora::sdk::internal

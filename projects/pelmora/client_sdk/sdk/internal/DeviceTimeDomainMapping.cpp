// The sub-GHz part of a session start: the caller's time-domain-mapping
// configuration, checked against the region of the glasses' country, written
// into the start request.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>

#include <array>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {

using vesk::sdk::ErrorCode;

IDevice::Result<void> DeviceImpl::attachValidatedSubGhzConfig(const std::string& connectionId,
                                                              const TimeDomainMappingConfig& config,
                                                              std::string_view kind,
                                                              pelmora_proto::StartSessionRequest& request) {
  auto broadcasterId = resolveTimeDomainMappingBroadcasterId(config.mode, config.broadcaster_id);
  if (!broadcasterId) {
    return tl::unexpected(Error{broadcasterId.error().code, fmt::format("cannot start time-domain-mapping {}: {}",
                                                                        kind, broadcasterId.error().message)});
  }
  // A pre-validated country serves exactly one start.
  std::string country = std::move(preValidatedTdmCountryCode_);
  preValidatedTdmCountryCode_.clear();
  if (country.empty()) {
    auto status = vesk::sdk::internal::wait(requestHmdStatus(connectionId), kWaitFigure);
    if (!status) {
      return tl::unexpected(
          Error{status.error().code,
                fmt::format("cannot start time-domain-mapping {}: failed to read country code from glasses: {}", kind,
                            status.error().message)});
    }
    if (status->country_code.empty() || status->country_code == "00") {
      return tl::unexpected(
          Error{ErrorCode::BadArgument,
                fmt::format("cannot start time-domain-mapping {}: device reports no country code. Connect the Vesk "
                            "app to this device so it pushes a country, then retry.",
                            kind)});
    }
    country = status->country_code;
  }
  std::array<TimeDomainMappingDeviceCountry, 1> glasses = {{{connectionId, country}}};
  auto channel = resolveAndValidateTimeDomainMappingChannel(glasses, config.channel_number);
  if (!channel) {
    return tl::unexpected(std::move(channel.error()));
  }
  DOVU_LOGI(
      "Time domain mapping {} configuration: mode={}, channel={}, broadcaster_id={}, rate_hz={:.1f}, "
      "cross_device_camera_sync={}, cross_device_camera_sync_offset_us={}",
      kind, config.mode == TimeDomainMappingMode::BROADCASTER ? "broadcaster" : "receiver", config.channel_number,
      *broadcasterId, config.rate_hz, config.cross_device_camera_sync ? "true" : "false",
      config.cross_device_camera_sync_offset_us);
  pelmora_proto::SubGhzConfig subGhz;
  auto mode = static_cast<int>(config.mode);
  if (pelmora_proto::SubGhzMode_IsValid(mode)) {
    subGhz.set_mode(static_cast<pelmora_proto::SubGhzMode>(mode));
  } else {
    subGhz.GetReflection()->MutableUnknownFields(&subGhz)->AddVarint(
        pelmora_proto::SubGhzConfig::kModeFieldNumber, static_cast<std::uint64_t>(static_cast<std::int64_t>(mode)));
  }
  subGhz.set_channel_number(config.channel_number);
  subGhz.set_broadcaster_id(*broadcasterId);
  subGhz.set_rate_hz(config.rate_hz);
  subGhz.set_cross_device_camera_sync(config.cross_device_camera_sync ? pelmora::proto::kOptionalBoolTrue
                                                                      : pelmora::proto::kOptionalBoolFalse);
  subGhz.set_cross_device_camera_sync_offset_us(config.cross_device_camera_sync_offset_us);
  *request.mutable_subghz_config() = std::move(subGhz);
  return {};
}

} // namespace pelmora::sdk::internal

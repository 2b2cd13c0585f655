// Readings of the glasses' session-state reply. The recording metadata is
// the glasses' own JSON text and is read defensively.
#include <projects/pelmora/client_sdk/sdk/internal/SessionState.h>

#include <libraries/logging/Log.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

// Seconds from the glasses, as milliseconds. Only a finite, non-negative
// number whose milliseconds fit is taken: converting anything else to an
// unsigned count is undefined or silently wrong.
std::optional<std::uint64_t> startTimeMs(const nlohmann::json& value) {
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  if (value.is_number_unsigned()) {
    auto seconds = value.get<std::uint64_t>();
    return seconds <= kMaxSeconds ? std::optional<std::uint64_t>(seconds * 1000) : std::nullopt;
  }
  if (value.is_number_integer()) {
    auto seconds = value.get<std::int64_t>();
    return seconds >= 0 && static_cast<std::uint64_t>(seconds) <= kMaxSeconds
               ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(seconds) * 1000)
               : std::nullopt;
  }
  if (value.is_number_float()) {
    double seconds = value.get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= static_cast<double>(kMaxSeconds)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(seconds) * 1000;
  }
  return std::nullopt;
}

} // namespace

bool sessionActive(const pelmora_proto::SessionStateResponse& reply) {
  switch (reply.session_state()) {
    case pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST:
    case pelmora_proto::SESSION_STATE_STARTED_BY_CAPTURE_BUTTON:
    case pelmora_proto::SESSION_STATE_STARTED_BY_VOICE_COMMAND:
    case pelmora_proto::SESSION_STATE_STARTED_BY_RECOVERY:
      return true;
    default:
      return false;
  }
}

bool carriesStreaming(const pelmora_proto::SessionStateResponse& reply) {
  if (!reply.has_current_http_streaming_info()) {
    return false;
  }
  const auto& info = reply.current_http_streaming_info();
  return info.has_streaming_interface() || info.has_profile_name() || info.has_start_time_ms();
}

RecordingState makeRecordingState(bool recording, const pelmora_proto::SessionStateResponse& reply) {
  RecordingState state;
  state.is_recording = recording;
  if (!recording || !reply.has_current_recording()) {
    return state;
  }
  const auto& current = reply.current_recording();
  state.recording_name = current.name();
  if (!current.has_metadata()) {
    return state;
  }
  try {
    auto metadata = nlohmann::json::parse(current.metadata());
    if (!metadata.is_object() || !metadata.contains("recording") || !metadata["recording"].is_object()) {
      return state;
    }
    const auto& inner = metadata["recording"];
    if (auto start = inner.find("start_time"); start != inner.end() && start->is_number()) {
      state.start_time_ms = startTimeMs(*start);
      if (!state.start_time_ms) {
        DOVU_LOGW("Ignoring recording start time out of range: {}", start->dump());
      }
    }
    if (auto profile = inner.find("profile_name"); profile != inner.end() && profile->is_string()) {
      state.profile_name = profile->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    DOVU_LOGW("Failed to parse recording metadata: {}", e.what());
  }
  return state;
}

StreamingInfo makeStreamingInfo(bool streaming, const pelmora_proto::HttpStreamingInfo& info) {
  StreamingInfo out;
  out.is_streaming = streaming;
  if (!streaming) {
    return out;
  }
  if (info.has_start_time_ms()) {
    out.start_time_ms = info.start_time_ms();
  }
  if (info.has_profile_name()) {
    out.profile_name = info.profile_name();
  }
  if (info.has_streaming_interface()) {
    static constexpr const char* kNames[] = {"WIFI_STA", "USB_RNDIS", "USB_NCM", "WIFI_SAP", "WIFI_PROXY", "WIFI_ANY"};
    auto value = static_cast<int>(info.streaming_interface());
    out.streaming_interface = value >= 0 && value < 6 ? kNames[value] : "UNKNOWN";
  }
  return out;
}

} // namespace pelmora::sdk::internal

// The session-state reply as the glasses send it, recording metadata JSON
// included, read into the SDK's records: nothing may crash, and a start time
// is either absent or a whole number of seconds in milliseconds.
#include <projects/pelmora/client_sdk/sdk/internal/SessionState.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmora_proto::SessionStateResponse reply;
  if (size > 0 && data[0] % 2 == 0) {
    // Raw reply bytes.
    if (!reply.ParsePartialFromArray(data + 1, static_cast<int>(size - 1))) {
      return 0;
    }
  } else {
    // Metadata text only, in a running recording.
    reply.set_session_state(pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST);
    reply.mutable_current_recording()->set_name("r");
    reply.mutable_current_recording()->set_metadata(
        std::string(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0));
  }
  bool active = pelmora::sdk::internal::sessionActive(reply);
  bool streaming = pelmora::sdk::internal::carriesStreaming(reply);
  auto recording = pelmora::sdk::internal::makeRecordingState(active && !streaming, reply);
  auto info = pelmora::sdk::internal::makeStreamingInfo(active && streaming, reply.current_http_streaming_info());
  if (recording.start_time_ms && *recording.start_time_ms % 1000 != 0) {
    std::abort();
  }
  if (!recording.is_recording && (recording.recording_name || recording.start_time_ms || recording.profile_name)) {
    std::abort();
  }
  if (!info.is_streaming && (info.start_time_ms || info.profile_name || info.streaming_interface)) {
    std::abort();
  }
  return 0;
}

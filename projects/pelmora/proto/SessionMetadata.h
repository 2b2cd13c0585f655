// The metadata that goes with a new recording in a session start.
//
// The SDK keeps a RecordingMetadata that callers may fill; when a recording
// starts, a copy goes into RecordingConfig.metadata with the recording type
// and an app_metadata JSON text naming the SDK as agent and the recording.
//
//   *config.mutable_metadata() = pelmora::proto::recordingMetadataFor(
//       settings.metadata, pelmora_proto::RECORDING_TYPE_PROTOTYPE, settings.recording_name);
#pragma once

#include <string>
#include <string_view>

namespace pelmora_proto {
class RecordingMetadata;
enum RecordingType : int;
} // namespace pelmora_proto

namespace pelmora::proto {

// The app_metadata text: {"agent": "SDK", "name": <recordingName>} laid out as
// "{\n      \"agent\": \"SDK\",\n      \"name\": \"...\"\n    }". The name is a
// JSON string: quotation mark, backslash and control characters escaped, all
// other bytes unchanged.
std::string appMetadataJson(std::string_view recordingName);

// A copy of `base` with recording_type and app_metadata replaced; every other
// field stays as the caller set it.
pelmora_proto::RecordingMetadata recordingMetadataFor(const pelmora_proto::RecordingMetadata& base,
                                                      pelmora_proto::RecordingType type,
                                                      std::string_view recordingName);

} // namespace pelmora::proto

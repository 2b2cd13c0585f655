// Readings of the glasses' session-state reply shared by the recording and
// streaming operations of the device object.
#pragma once

#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>

namespace pelmora::sdk::internal {

// Started by request, capture button, voice command or recovery.
bool sessionActive(const pelmora_proto::SessionStateResponse& reply);
// The reply's HTTP streaming info has at least one field set.
bool carriesStreaming(const pelmora_proto::SessionStateResponse& reply);
// Optional fields stay absent unless `recording` and the glasses report them;
// a start time that is not a finite, non-negative count of seconds whose
// milliseconds fit 64 bits is left out.
RecordingState makeRecordingState(bool recording, const pelmora_proto::SessionStateResponse& reply);
StreamingInfo makeStreamingInfo(bool streaming, const pelmora_proto::HttpStreamingInfo& info);

} // namespace pelmora::sdk::internal

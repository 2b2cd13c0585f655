// Conversions between the SDK's streaming data types and the message ids
// the second-generation glasses tag their streamed messages with, and the
// camera-frame tests on message ids.
//
//   auto id = pelmora::sdk::getMessageId(vesk::sdk::StreamingDataType::Imu); // 0x8020
#pragma once

#include <projects/ozella/client_sdk/vesk/sdk/StreamingDataType.h>

#include <cstdint>

namespace pelmora::sdk {

// The message id of one data type; a value with no id is logged and
// returned unchanged (its low 16 bits).
std::uint16_t getMessageId(vesk::sdk::StreamingDataType type);
// The data type of a message id; an unknown id is logged and gives Unknown.
vesk::sdk::StreamingDataType getStreamingDataType(std::uint16_t messageId);

} // namespace pelmora::sdk

extern "C" {
// True for the camera-frame ids 0x8010 to 0x8017.
bool msg_is_camera_frame(std::uint16_t messageId);
// True for the camera frames the core pipeline handles (not the cropped one, not 0x8017).
bool msg_is_core_camera_frame(std::uint16_t messageId);
}

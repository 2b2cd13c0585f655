#include <projects/pelmora/client_sdk/sdk/StreamingDataTypeHelper.h>

#include <libraries/logging/Log.h>

#include <array>
#include <utility>

DOVU_LOG_CHANNEL("StreamingDataTypeHelper");

namespace pelmora::sdk {
namespace {

using vesk::sdk::StreamingDataType;

constexpr std::uint16_t kRawSlamCameraFrame = 0x8016;

constexpr std::array<std::pair<std::uint16_t, StreamingDataType>, 14> kIds = {{
    {0x8001, StreamingDataType::Audio},
    {0x8005, StreamingDataType::WifiBeacon},
    {0x8008, StreamingDataType::BatteryStatus},
    {0x8009, StreamingDataType::Speech},
    {0x8010, StreamingDataType::Slam},
    {0x8011, StreamingDataType::EyeTrack},
    {0x8012, StreamingDataType::Rgb},
    {0x8020, StreamingDataType::Imu},
    {0x8021, StreamingDataType::Baro},
    {0x8022, StreamingDataType::Magneto},
    {0x8030, StreamingDataType::EyeGaze},
    {0x8031, StreamingDataType::HandTracking},
    {0x8032, StreamingDataType::Vio},
    {0x8033, StreamingDataType::VioHighFrequency},
}};

} // namespace

std::uint16_t getMessageId(StreamingDataType type) {
  for (const auto& [id, known] : kIds) {
    if (known == type) {
      return id;
    }
  }
  auto value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(type) & 0xFFFF);
  DOVU_LOGE("Does not support converting to QUILLAN id {} yet", value);
  return value;
}

StreamingDataType getStreamingDataType(std::uint16_t messageId) {
  if (messageId == kRawSlamCameraFrame) {
    return StreamingDataType::Slam;
  }
  for (const auto& [id, known] : kIds) {
    if (id == messageId) {
      return known;
    }
  }
  DOVU_LOGE("Does not support converting from QUILLAN id {} yet", messageId);
  return StreamingDataType::Unknown;
}

} // namespace pelmora::sdk

extern "C" bool msg_is_camera_frame(std::uint16_t messageId) {
  return (messageId & ~std::uint16_t{7}) == 0x8010;
}

extern "C" bool msg_is_core_camera_frame(std::uint16_t messageId) {
  auto offset = static_cast<std::uint16_t>(messageId - 0x8010);
  return offset < 7 && ((0x6F >> offset) & 1) != 0;
}

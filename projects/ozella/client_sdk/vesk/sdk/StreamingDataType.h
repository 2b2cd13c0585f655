// The data types a device can stream, as single-bit flags so that a set of
// them fits one value; shared by both device generations.
#pragma once

#include <cstdint>

namespace vesk::sdk {

enum class StreamingDataType : std::uint32_t {
  Unknown = 0x1,
  Rgb = 0x2,
  Slam = 0x4,
  EyeTrack = 0x8,
  Vio = 0x10,
  Audio = 0x20,
  Imu = 0x40,
  Magneto = 0x80,
  Baro = 0x100,
  TimeSync = 0x200,
  WifiBeacon = 0x400,
  HandTracking = 0x800,
  EyeGaze = 0x1000,
  VioHighFrequency = 0x2000,
  Speech = 0x4000,
  BatteryStatus = 0x8000,
};

} // namespace vesk::sdk

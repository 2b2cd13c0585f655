// The mode a pair of glasses runs in, numbered as the first-generation
// protocol numbers it.
#pragma once

#include <cstdint>

namespace vesk::sdk {

enum class DeviceMode : std::int32_t {
  Research = 0,
  Partner = 1,
  Prototype = 2,
};

} // namespace vesk::sdk

// Records of the device object's content operations: what a recording
// download does when its target exists, and the audio spatializer settings.
//
//   device->setFileConflictAction(pelmora::sdk::FileConflictAction::REPLACE);
//   pelmora::sdk::AudioSpatializerConfig spat;
//   spat.reverb_config = std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f};
//   device->setSpatializerConfig(spat);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelmora::sdk {

// What a download does when its target file exists.
enum class FileConflictAction : std::int32_t {
  UNDEFINED = 0, // ask on the terminal, keep the answer
  KEEP_BOTH = 1, // write under a new unique name
  REPLACE = 2,
  STOP = 3, // cancel the download
};

enum class AudioSpatializerMode : std::int32_t {
  SPAT_PASSTHROUGH = 0,
  SPAT_DOWNMIX = 1,
  SPAT_SEPARATE_SOURCES = 2,
};

// Each field left empty is left unset in the request.
struct AudioSpatializerConfig {
  std::optional<AudioSpatializerMode> spatializer_mode;
  std::optional<float> early_reflect_gain;
  std::optional<bool> late_reverb_enable;
  std::optional<std::array<float, 12>> late_reverb_config;
  std::optional<std::vector<float>> source_config;
  std::optional<std::array<float, 4>> reverb_config;
  std::optional<std::array<float, 7>> source_range;
};

} // namespace pelmora::sdk

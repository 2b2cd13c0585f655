// Level names come from the environment: any bytes must parse to a level or
// to Default without reading outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <libraries/logging/Level.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto level = static_cast<std::uint32_t>(dovu::logging::nameToLevel(text));
  if (level > 5 && level != 15) {
    std::abort();
  }
  if (level != 15 && (size == 0 || size > 8)) {
    std::abort(); // no level name is longer than "Disabled"/"Warning"
  }
  (void)dovu::logging::levelName(static_cast<int>(size) - 4);
  return 0;
}

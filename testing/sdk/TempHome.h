// Points HOME at a fresh temporary directory before any static object of the
// program starts, so SDK code that reads HOME at start-up (the local data
// directory, stored client credentials) never touches the real home. Include
// in exactly one source file of a test program; the directory is removed
// when the program ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vesk::testing {

inline std::string& tempHomeDirectory() {
  static std::string dir;
  return dir;
}

} // namespace vesk::testing

// Priority 101 runs before every ordinary static initialiser of the program.
__attribute__((constructor(101))) inline void veskTestingSetTempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_home_XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    vesk::testing::tempHomeDirectory() = pattern;
    ::setenv("HOME", pattern.c_str(), 1);
  }
}

__attribute__((destructor(101))) inline void veskTestingRemoveTempHome() {
  if (!vesk::testing::tempHomeDirectory().empty()) {
    std::error_code ec;
    std::filesystem::remove_all(vesk::testing::tempHomeDirectory(), ec);
  }
}

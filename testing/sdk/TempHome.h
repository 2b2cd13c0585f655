// Points HOME at a fresh temporary directory before any static object of the
// program starts, so SDK code that reads HOME at start-up (the local data
// directory, stored client credentials) never touches the real home. Include
// in exactly one source file of a test program; the directory is removed
// when the program ends.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace vesk::testing {

// Plain storage: it must outlive every static destructor, as the removal
// below runs after them.
inline char* tempHomeBuffer() {
  static char dir[PATH_MAX] = {};
  return dir;
}

inline std::string tempHomeDirectory() {
  return tempHomeBuffer();
}

} // namespace vesk::testing

// Priority 101 runs before every ordinary static initialiser of the program.
__attribute__((constructor(101))) inline void veskTestingSetTempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_home_XXXXXX";
  if (pattern.size() < PATH_MAX && ::mkdtemp(pattern.data()) != nullptr) {
    std::strcpy(vesk::testing::tempHomeBuffer(), pattern.c_str());
    ::setenv("HOME", pattern.c_str(), 1);
  }
}

__attribute__((destructor(101))) inline void veskTestingRemoveTempHome() {
  const char* dir = vesk::testing::tempHomeBuffer();
  if (*dir != '\0') {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir), ec);
  }
}

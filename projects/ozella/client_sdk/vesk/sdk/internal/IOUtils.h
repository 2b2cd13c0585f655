// Paths and directories of the SDK: the per-user data directory (~/.vesk/,
// where client credentials live), directory creation and existence tests
// that never throw.
//
//   auto dir = IOUtils::localDataPath();          // "/home/me/.vesk/"
//   if (IOUtils::createDir(dir / "x")) { ... }
#pragma once

#include <filesystem>
#include <string>

namespace vesk::sdk::internal {

class IOUtils {
 public:
  // The path separator as text: "/".
  static std::string platformSlash();
  // Appends "/" unless `path` already ends with one; "" becomes "/".
  static void normalizeTrailingPath(std::string& path);
  // Creates the directory and its missing parents; true when it exists
  // afterwards. Failures are logged, never thrown.
  static bool createDir(const std::filesystem::path& path);
  // Whether anything exists at the path (symbolic links followed); false,
  // with a logged line, when the query itself fails.
  static bool fileExists(const std::filesystem::path& path);
  static bool fileExists(const std::string& path);
  // "$HOME/.vesk/" with $HOME as it was when the program started, created on
  // the first call and cached for the life of the process. Empty when no
  // home directory can be found (neither HOME nor the password database).
  static std::filesystem::path localDataPath();
};

} // namespace vesk::sdk::internal

#include <projects/pelmora/common/utils/VeskStateDir.h>

#include <cstdlib>
#include <filesystem>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskStateDir");

namespace pelmora {
namespace {

namespace fs = std::filesystem;

bool makeSureExists(const fs::path& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (!ec && !exists) {
    fs::create_directories(path, ec);
  }
  if (ec) {
    DOVU_LOGE("Failed to create directory {}: {}", path.string(), ec.message());
    return false;
  }
  return true;
}

} // namespace

std::string getVeskStateDir(const std::string& sub) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    DOVU_LOGW("HOME not set, falling back to temp directory");
  }
  const bool useHome = home != nullptr && *home != '\0';
  const fs::path base = useHome ? fs::path(home) : fs::temp_directory_path();
  const fs::path primary = base / ".vesk" / sub;
  if (useHome) {
    makeSureExists(base);
  }
  if (makeSureExists(primary)) {
    DOVU_LOGD("Created Vesk state directory: {}", primary.string());
    return primary.string();
  }
  const fs::path fallback = fs::temp_directory_path() / ".vesk" / sub;
  if (makeSureExists(fallback)) {
    DOVU_LOGW("Using fallback Vesk state directory: {}", fallback.string());
    return fallback.string();
  }
  return primary.string();
}

} // namespace pelmora

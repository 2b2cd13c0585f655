#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <libraries/logging/Log.h>

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

DOVU_LOG_CHANNEL("VeskSdk:IOUtils");

namespace vesk::sdk::internal {
namespace {

// HOME as the program found it; the password database stands in when HOME is
// unset, so the data directory never becomes a path relative to the current
// directory.
std::string readHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

const std::string& homeDirectory() {
  static const std::string home = readHome();
  return home;
}

// Read while the program starts, before anything can change the environment.
[[maybe_unused]] const bool homeReadAtStart = !homeDirectory().empty();

} // namespace

std::string IOUtils::platformSlash() {
  return "/";
}

void IOUtils::normalizeTrailingPath(std::string& path) {
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
}

bool IOUtils::fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    DOVU_LOGE("File does not exist, reason: {}", ec.message());
    return false;
  }
  return std::filesystem::status_known(status) && status.type() != std::filesystem::file_type::not_found;
}

bool IOUtils::fileExists(const std::string& path) {
  return fileExists(std::filesystem::path(path));
}

bool IOUtils::createDir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    DOVU_LOGE("Failed to create directory {}: {}", path.string(), ec.message());
    return false;
  }
  return fileExists(path);
}

std::filesystem::path IOUtils::localDataPath() {
  // Computed once; concurrent first callers wait for the one that computes.
  static const std::filesystem::path cached = [] {
    const std::string& home = homeDirectory();
    if (home.empty()) {
      DOVU_LOGE("Failed to create localDataPath {}: {}", "", "no home directory");
      return std::filesystem::path();
    }
    std::filesystem::path path = home + "/" + ".vesk/";
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      DOVU_LOGE("Failed to create localDataPath {}: {}", path.string(), ec.message());
    } else {
      DOVU_LOGD("Created localDataPath at {}", path.string());
    }
    return path;
  }();
  return cached;
}

} // namespace vesk::sdk::internal

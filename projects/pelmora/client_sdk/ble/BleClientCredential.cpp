#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <sodium.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:BleClientCredentialHelper");

namespace pelmora::sdk::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxCredentialFileSize = 1024;
constexpr std::size_t kSecretBytes = 32;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

std::mutex& credentialMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<fs::path> userStateRoot() {
  for (const char* name : {"USERPROFILE", "APPDATA", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return fs::path(value) / ".vesk";
    }
  }
  return std::nullopt;
}

// Where the BLE transport caches the address it found for a serial.
fs::path bleCacheUuidPath(const std::string& serial) {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".vesk" / "ble-cache" / (serial + ".uuid");
}

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Makes the directory and its missing parents owner-only from the start, so
// that no other user can enter them between creation and a later chmod.
std::error_code makeDirectories(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return {};
  }
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return lastError();
    }
  }
  if (!fs::is_directory(path, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

void restrictDirectory(const fs::path& directory) {
  std::error_code ec;
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    DOVU_LOGW("Failed to restrict BLE credential directory permissions: {}", ec.message());
  }
}

std::optional<std::string> readSmallCredentialFile(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      DOVU_LOGW("Failed to stat BLE credential file {}: {}", path.string(), ec.message());
    }
    return std::nullopt;
  }
  if (size > kMaxCredentialFileSize) {
    DOVU_LOGW("Ignoring oversized BLE credential file {}", path.string());
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DOVU_LOGW("Failed to open BLE credential file {}", path.string());
    return std::nullopt;
  }
  // The file may have grown since it was measured: never read past the cap.
  std::string content(kMaxCredentialFileSize + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxCredentialFileSize) {
    DOVU_LOGW("Ignoring oversized BLE credential file {}", path.string());
    return std::nullopt;
  }
  return content;
}

// Written in place under the directory's lock. The file is created 0600 by
// open itself; an existing one is narrowed to 0600 before anything is written.
bool writeCredentialFile(const fs::path& path, const std::string& content) {
  auto parent = path.parent_path();
  if (makeDirectories(parent)) {
    return false;
  }
  restrictDirectory(parent);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    return false;
  }
  if (::fchmod(fd, kFileMode) != 0) {
    DOVU_LOGW("Failed to restrict BLE credential file permissions: {}", lastError().message());
    ::close(fd);
    std::error_code ignored;
    fs::remove(path, ignored);
    return false;
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool removeFile(const fs::path& path, std::error_code& ec) {
  fs::remove(path, ec);
  return !ec;
}

} // namespace

struct BleClientCredential::Lock::Impl {
  std::unique_lock<std::mutex> mutexLock;
  int fd = -1;
  bool acquired = false;
};

BleClientCredential::Lock::Lock(const fs::path& credentialDirectory) : impl_(std::make_unique<Impl>()) {
  impl_->mutexLock = std::unique_lock<std::mutex>(credentialMutex());
  if (makeDirectories(credentialDirectory)) {
    DOVU_LOGW("Failed to create BLE credential directory {}", credentialDirectory.string());
    return;
  }
  restrictDirectory(credentialDirectory);
  auto lockPath = credentialDirectory / ".lock";
  impl_->fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  int locked = -1;
  if (impl_->fd >= 0) {
    do {
      locked = ::flock(impl_->fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  if (impl_->fd < 0 || locked != 0) {
    if (impl_->fd >= 0) {
      ::close(impl_->fd);
      impl_->fd = -1;
    }
    DOVU_LOGW("Failed to lock BLE credential directory {}", credentialDirectory.string());
    return;
  }
  impl_->acquired = true;
}

BleClientCredential::Lock::~Lock() {
  if (impl_->fd >= 0) {
    ::flock(impl_->fd, LOCK_UN);
    ::close(impl_->fd);
  }
}

bool BleClientCredential::Lock::acquired() const {
  return impl_->acquired;
}

bool BleClientCredential::isValidSerial(const std::string& serial) {
  return !serial.empty() && serial != "." && serial != ".." && serial.find('/') == std::string::npos &&
         serial.find('\\') == std::string::npos;
}

bool BleClientCredential::isValidSecret(const std::string& text) {
  if (text.size() != 2 * kSecretBytes) {
    return false;
  }
  for (char c : text) {
    if (!isHexDigit(c)) {
      return false;
    }
  }
  return true;
}

bool BleClientCredential::isValidClientId(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? text[i] != '-' : !isHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> BleClientCredential::getClientCredentialPathWithoutCreating(const std::string& serial) {
  if (!isValidSerial(serial)) {
    DOVU_LOGW("Invalid device serial for BLE credential path: {}", serial);
    return std::nullopt;
  }
  auto root = userStateRoot();
  if (!root) {
    DOVU_LOGW("Cannot locate BLE credential directory because user home is not set");
    return std::nullopt;
  }
  return *root / "ble-client" / serial;
}

std::optional<fs::path> BleClientCredential::getClientCredentialPath(const std::string& serial) {
  auto path = getClientCredentialPathWithoutCreating(serial);
  if (!path) {
    return std::nullopt;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*path, ec))) {
    return path;
  }
  if (makeDirectories(*path) || !fs::exists(*path, ec)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> BleClientCredential::getSecret(const fs::path& credentialDirectory) {
  auto text = readSmallCredentialFile(credentialDirectory / "secret");
  if (!text || !isValidSecret(*text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> BleClientCredential::getOrCreateSecret(const fs::path& credentialDirectory) {
  Lock lock(credentialDirectory);
  if (!lock.acquired()) {
    DOVU_LOGW("Failed to lock BLE credential directory {}", credentialDirectory.string());
    return std::nullopt;
  }
  auto path = credentialDirectory / "secret";
  auto stored = readSmallCredentialFile(path);
  if (stored && isValidSecret(*stored)) {
    return stored;
  }
  if (stored) {
    DOVU_LOGW("Regenerating invalid BLE secret from {}", path.string());
  }
  if (sodium_init() < 0) {
    DOVU_LOGW("Failed to save BLE secret to {}", path.string());
    return std::nullopt;
  }
  unsigned char bytes[kSecretBytes];
  randombytes_buf(bytes, sizeof(bytes));
  char hex[2 * kSecretBytes + 1];
  sodium_bin2hex(hex, sizeof(hex), bytes, sizeof(bytes));
  sodium_memzero(bytes, sizeof(bytes));
  std::string secret(hex, 2 * kSecretBytes);
  sodium_memzero(hex, sizeof(hex));
  if (!writeCredentialFile(path, secret)) {
    DOVU_LOGW("Failed to save BLE secret to {}", path.string());
    return std::nullopt;
  }
  return secret;
}

std::optional<std::string> BleClientCredential::loadClientId(const fs::path& credentialDirectory) {
  Lock lock(credentialDirectory);
  if (!lock.acquired()) {
    DOVU_LOGW("Failed to lock BLE credential directory {}", credentialDirectory.string());
    return std::nullopt;
  }
  auto path = credentialDirectory / "client_id";
  auto text = readSmallCredentialFile(path);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  if (!isValidClientId(*text)) {
    DOVU_LOGW("Ignoring invalid BLE client_id from {}", path.string());
    return std::nullopt;
  }
  return text;
}

bool BleClientCredential::saveClientId(const fs::path& credentialDirectory, const std::string& clientId) {
  Lock lock(credentialDirectory);
  if (!lock.acquired()) {
    DOVU_LOGW("Failed to lock BLE credential directory {}", credentialDirectory.string());
    return false;
  }
  if (clientId.empty()) {
    DOVU_LOGW("Refusing to save empty BLE client_id");
    return false;
  }
  auto path = credentialDirectory / "client_id";
  if (!writeCredentialFile(path, clientId)) {
    DOVU_LOGW("Failed to save BLE client_id to {}", path.string());
    return false;
  }
  return true;
}

bool BleClientCredential::removeLocalClientCredentials(const std::string& serial) {
  if (!isValidSerial(serial)) {
    DOVU_LOGW("Invalid device serial for BLE UUID cache path: {}", serial);
  } else {
    std::error_code ec;
    if (!removeFile(bleCacheUuidPath(serial), ec)) {
      DOVU_LOGW("Failed to remove BLE UUID cache for {}: {}", serial, ec.message());
    }
  }
  auto directory = getClientCredentialPathWithoutCreating(serial);
  if (!directory) {
    return false;
  }
  std::error_code ec;
  if (!fs::exists(*directory, ec)) {
    return true;
  }
  Lock lock(*directory);
  if (!lock.acquired()) {
    DOVU_LOGW("Failed to lock BLE credential directory {}", directory->string());
    return false;
  }
  if (!removeFile(*directory / "client_id", ec)) {
    DOVU_LOGW("Failed to remove BLE client_id from {}: {}", directory->string(), ec.message());
    return false;
  }
  if (!removeFile(*directory / "secret", ec)) {
    DOVU_LOGW("Failed to remove BLE secret from {}: {}", directory->string(), ec.message());
    return false;
  }
  return true;
}

std::vector<std::string> BleClientCredential::listPairedSerials() {
  std::vector<std::string> serials;
  auto root = userStateRoot();
  if (!root) {
    return serials;
  }
  std::error_code ec;
  fs::directory_iterator it(*root / "ble-client", ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      DOVU_LOGW("Failed to list BLE credential directory: {}", ec.message());
    }
    return serials;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (!it->is_directory(statError)) {
      continue;
    }
    auto name = it->path().filename().string();
    if (isValidSerial(name) && getSecret(it->path())) {
      serials.push_back(std::move(name));
    }
  }
  // A failed advance leaves the iterator at its end: what was found stays.
  if (ec) {
    DOVU_LOGW("Failed to iterate BLE credential directory: {}", ec.message());
  }
  return serials;
}

std::string BleClientCredential::getDeviceName() {
  auto firstSet = [](const char* a, const char* b, const char* fallback) {
    for (const char* name : {a, b}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        return std::string(value);
      }
    }
    return std::string(fallback);
  };
  return fmt::format("Client SDK ({}@{})", firstSet("USER", "USERNAME", "unknown-user"),
                     firstSet("HOSTNAME", "COMPUTERNAME", "unknown-host"));
}

} // namespace pelmora::sdk::internal

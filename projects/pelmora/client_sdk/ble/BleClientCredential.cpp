#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:BleClientCredentialHelper");

namespace pelmora::sdk::internal {
namespace {

constexpr std::uintmax_t kMaxCredentialFileSize = 1024;

std::optional<std::filesystem::path> userStateRoot() {
  for (const char* name : {"USERPROFILE", "APPDATA", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return std::filesystem::path(value) / ".vesk";
    }
  }
  return std::nullopt;
}

std::optional<std::string> readSmallCredentialFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      DOVU_LOGW("Failed to stat BLE credential file {}: {}", path, ec.message());
    }
    return std::nullopt;
  }
  if (size > kMaxCredentialFileSize) {
    DOVU_LOGW("Ignoring oversized BLE credential file {}", path);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DOVU_LOGW("Failed to open BLE credential file {}", path);
    return std::nullopt;
  }
  std::string content;
  content.resize(kMaxCredentialFileSize + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxCredentialFileSize) {
    DOVU_LOGW("Ignoring oversized BLE credential file {}", path);
    return std::nullopt;
  }
  return content;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

bool BleClientCredential::isValidSerial(const std::string& serial) {
  return !serial.empty() && serial != "." && serial != ".." && serial.find('/') == std::string::npos &&
         serial.find('\\') == std::string::npos;
}

std::optional<std::filesystem::path> BleClientCredential::getClientCredentialPathWithoutCreating(
    const std::string& serial) {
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

std::optional<std::string> BleClientCredential::getSecret(const std::filesystem::path& credentialDirectory) {
  auto text = readSmallCredentialFile(credentialDirectory / "secret");
  if (!text || text->size() != 64) {
    return std::nullopt;
  }
  for (char c : *text) {
    if (!isHexDigit(c)) {
      return std::nullopt;
    }
  }
  return text;
}

} // namespace pelmora::sdk::internal

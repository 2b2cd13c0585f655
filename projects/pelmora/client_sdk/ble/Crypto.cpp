#include <projects/pelmora/client_sdk/ble/Crypto.h>

#include <fstream>

#include <sodium.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>

DOVU_LOG_CHANNEL("Crypto");

namespace pelmora::ble {

std::optional<std::filesystem::path> getVeskBleClientDir(const std::string& serial) {
  // One lookup for the whole client kit: the credential store decides where
  // a serial's directory is, and there is no fallback to a shared directory.
  return sdk::internal::BleClientCredential::getClientCredentialPathWithoutCreating(serial);
}

std::string loadFileContent(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    return {};
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::string sha256(const std::string& data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return out;
}

std::string bintohex(const std::vector<std::uint8_t>& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.resize(bytes.size() * 2);
  return out;
}

std::vector<std::uint8_t> hextobin(const std::string& hex, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
      end != hex.data() + hex.size()) {
    DOVU_LOGI("sodium_hex2bin failed");
    return {};
  }
  return out;
}

std::vector<std::uint8_t> hextobin(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2 + 1, 0);
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
      end != hex.data() + hex.size()) {
    return {};
  }
  out.resize(written);
  return out;
}

std::string hmac(const std::string& keyHex, const std::string& message) {
  auto key = hextobin(keyHex, crypto_auth_hmacsha256_KEYBYTES);
  if (key.empty()) {
    DOVU_LOGE("hextobin failed");
    return {};
  }
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  int rc = crypto_auth_hmacsha256(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) {
    DOVU_LOGE("crypto_auth_hmacsha256 failed: {}", rc);
    return {};
  }
  return out;
}

} // namespace pelmora::ble

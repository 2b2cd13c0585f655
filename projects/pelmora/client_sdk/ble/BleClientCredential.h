// Where the BLE client credentials of one pair of glasses live and how their
// secret is read: one directory per serial under the user state root (the
// first of USERPROFILE, APPDATA, HOME that is set and not empty, plus
// ".vesk"), "ble-client/<serial>". Nothing here creates a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelmora::sdk::internal {

class BleClientCredential {
 public:
  // root / "ble-client" / serial, or nothing for an unusable serial or when
  // no user state root is known.
  static std::optional<std::filesystem::path> getClientCredentialPathWithoutCreating(const std::string& serial);
  // The stored secret (64 hexadecimal characters) when valid, else nothing.
  static std::optional<std::string> getSecret(const std::filesystem::path& credentialDirectory);
  // Not empty, no slash or backslash, not "." or "..".
  static bool isValidSerial(const std::string& serial);
};

} // namespace pelmora::sdk::internal

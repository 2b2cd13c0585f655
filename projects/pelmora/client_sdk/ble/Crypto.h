// Small crypto and file helpers of the BLE channel: SHA-256, HMAC-SHA-256
// keyed by a hexadecimal secret, hexadecimal conversion, and the per-serial
// client directory that holds the BLE client credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::ble {

// The client directory of a serial (the credential store's directory), or
// nothing when the serial is no plain directory name or no home is known.
std::optional<std::filesystem::path> getVeskBleClientDir(const std::string& serial);
// The first line of a file without its line end; empty when unreadable.
std::string loadFileContent(const std::filesystem::path& path);
// The raw 32-byte digest.
std::string sha256(const std::string& data);
// Lower-case hexadecimal, two characters per byte.
std::string bintohex(const std::vector<std::uint8_t>& bytes);
// Exactly `size` bytes decoded from `hex` (shorter input leaves zeros);
// empty on a bad digit, an odd length or too many digits.
std::vector<std::uint8_t> hextobin(const std::string& hex, std::size_t size);
// All bytes `hex` encodes; empty on failure.
std::vector<std::uint8_t> hextobin(const std::string& hex);
// HMAC-SHA-256 of `message` keyed by the 32 bytes `keyHex` encodes; empty on
// failure. The key is never logged.
std::string hmac(const std::string& keyHex, const std::string& message);

} // namespace pelmora::ble

// The BLE client credentials of this host, one directory per pair of glasses
// under the user state root (the first of USERPROFILE, APPDATA, HOME that is
// set and not empty, plus ".vesk"): "ble-client/<serial>/" holds "secret"
// (64 hexadecimal characters), "client_id" (the id the glasses assigned) and
// ".lock" (carries the advisory lock that orders writers across processes).
//
//   auto dir = BleClientCredential::getClientCredentialPath(serial);
//   auto secret = dir ? BleClientCredential::getOrCreateSecret(*dir) : std::nullopt;
//   if (secret) BleClientCredential::saveClientId(*dir, clientIdFromGlasses);
//
// Directories are made owner-only (0700) and credential files are created
// owner-only (0600) from the start. No operation throws for file-system
// trouble; each reports by its result and a Warning that never holds a
// secret or a client id.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::sdk::internal {

class BleClientCredential {
 public:
  // Holds the process-wide credential mutex for its whole life and, when it
  // could, an exclusive flock on the directory's ".lock" file (made, 0700,
  // when missing). Both waits are unbounded.
  class Lock {
   public:
    explicit Lock(const std::filesystem::path& credentialDirectory);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Whether the file lock is held.
    bool acquired() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // root / "ble-client" / serial, or nothing for an unusable serial or when
  // no user state root is known. Touches no file.
  static std::optional<std::filesystem::path> getClientCredentialPathWithoutCreating(const std::string& serial);
  // The same directory, made (owner-only, with its missing parents) when
  // absent; nothing when it cannot be made.
  static std::optional<std::filesystem::path> getClientCredentialPath(const std::string& serial);
  // The stored secret (64 hexadecimal characters, as stored) when valid, else
  // nothing. Takes no lock.
  static std::optional<std::string> getSecret(const std::filesystem::path& credentialDirectory);
  // The valid stored secret, or a fresh random one stored in its place;
  // nothing when none can be stored.
  static std::optional<std::string> getOrCreateSecret(const std::filesystem::path& credentialDirectory);
  // The stored client id when it has the 36-character UUID form.
  static std::optional<std::string> loadClientId(const std::filesystem::path& credentialDirectory);
  // Stores the client id as received; false for an empty id or a failed write.
  static bool saveClientId(const std::filesystem::path& credentialDirectory, const std::string& clientId);
  // Forgets a pairing: the BLE address cache entry, then "client_id" and
  // "secret". True also when nothing was stored.
  static bool removeLocalClientCredentials(const std::string& serial);
  // Serials whose directory holds a valid secret, in directory order.
  static std::vector<std::string> listPairedSerials();
  // "Client SDK (user@host)" from USER/USERNAME and HOSTNAME/COMPUTERNAME.
  static std::string getDeviceName();

  // Not empty, no slash or backslash, not "." or "..".
  static bool isValidSerial(const std::string& serial);
  static bool isValidSecret(const std::string& text);
  static bool isValidClientId(const std::string& text);
};

} // namespace pelmora::sdk::internal

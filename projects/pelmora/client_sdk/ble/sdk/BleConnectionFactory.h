// Turns a serial into a ready BLE control transport: reads the stored user
// secret, connects scan-free to the cached peripheral address when there is
// one, otherwise scans for the serial, pairs (within a bound) and caches the
// address it connected to.
//
//   auto factory = BleConnectionFactory::makeDefault(adapter);
//   auto transport = factory->createConnection(serial, /*secondaryClient=*/true);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>
#include <projects/pelmora/client_sdk/sdk/DeviceControlTransport.h>

namespace pelmora::ble {
// The address cache directory: HOME / ".vesk" / "ble-cache"; nothing when
// HOME is unset or empty (there is no shared fallback directory).
std::optional<std::filesystem::path> getBleCacheDir();
std::optional<std::filesystem::path> getBleCacheUuidPath(const std::string& serial);
} // namespace pelmora::ble

namespace pelmora::sdk::internal {

struct CachedBleEntry {
  std::string uuid;
  bool supportsCcsNotifications = false;
};

bool isValidBleCacheSerial(const std::string& serial);
CachedBleEntry readCachedEntry(const std::string& serial);
std::string readCachedUuid(const std::string& serial);
// True when the cache file now holds the entry. Written to a fresh
// temporary file (exclusive create, no symbolic link followed) and renamed.
bool writeCachedUuid(const std::string& serial, const std::string& address, bool supportsCcsNotifications);

class BleConnectionFactory {
 public:
  using Result = tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>;
  struct Deps {
    std::function<Result(const std::string& serial, const std::filesystem::path& credentialDirectory,
                         const std::string& userSecret, bool secondaryClient)>
        connectFunction;
    std::optional<std::filesystem::path> credentialDirectoryOverride;
  };

  // Waits of the default connect function; tests shorten them.
  struct Timing {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds scanFreePairingWait{15000};
    std::chrono::milliseconds scanWindow{20000};
    // The pairing wait after a scan: bounded, so glasses that never answer
    // cannot hold the caller's thread for ever.
    std::chrono::milliseconds pairingWait{60000};
  };

  explicit BleConnectionFactory(Deps deps);
  static std::shared_ptr<BleConnectionFactory> makeDefault(SimpleBLE::Adapter adapter);
  static std::shared_ptr<BleConnectionFactory> makeDefault(SimpleBLE::Adapter adapter, Timing timing);

  Result createConnection(const std::string& serial, bool secondaryClient) const;

 private:
  Deps deps_;
};

} // namespace pelmora::sdk::internal

#include <projects/pelmora/client_sdk/ble/sdk/BleConnectionFactory.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zelko/futures/Future.h>
#include <zelko/synchronization/Baton.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>
#include <projects/pelmora/client_sdk/ble/CompanionManager.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleControlTransport.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleDeviceHandler.h>

DOVU_LOG_CHANNEL("BleConnectionFactory");

namespace pelmora::ble {

std::optional<std::filesystem::path> getBleCacheDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".vesk" / "ble-cache";
}

std::optional<std::filesystem::path> getBleCacheUuidPath(const std::string& serial) {
  auto dir = getBleCacheDir();
  if (!dir) {
    return std::nullopt;
  }
  return *dir / (serial + ".uuid");
}

} // namespace pelmora::ble

namespace pelmora::sdk::internal {

using vesk::sdk::ErrorCode;
using Error = DeviceControlTransport::Error;

namespace {

std::atomic<std::uint64_t> writeCounter{0};

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

bool isValidBleCacheSerial(const std::string& serial) {
  if (serial.empty()) {
    return false;
  }
  for (unsigned char c : serial) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

CachedBleEntry readCachedEntry(const std::string& serial) {
  CachedBleEntry entry;
  if (!isValidBleCacheSerial(serial)) {
    return entry;
  }
  auto path = pelmora::ble::getBleCacheUuidPath(serial);
  if (!path) {
    return entry;
  }
  // A symbolic link in place of the cache file is not followed.
  int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return entry;
  }
  std::string content;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return entry;
    }
    if (n == 0 || content.size() > 4096) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto firstEnd = content.find('\n');
  entry.uuid = content.substr(0, firstEnd);
  if (firstEnd != std::string::npos) {
    auto rest = content.substr(firstEnd + 1);
    entry.supportsCcsNotifications = rest.substr(0, rest.find('\n')) == "1";
  }
  return entry;
}

std::string readCachedUuid(const std::string& serial) {
  return readCachedEntry(serial).uuid;
}

bool writeCachedUuid(const std::string& serial, const std::string& address, bool supportsCcsNotifications) {
  if (!isValidBleCacheSerial(serial)) {
    DOVU_LOG_TO("BleUuidCache", Warning, "Refusing to cache UUID for invalid serial");
    return false;
  }
  if (address.empty() || address.find('\n') != std::string::npos) {
    DOVU_LOG_TO("BleUuidCache", Warning, "Refusing to cache empty UUID for {}", serial);
    return false;
  }
  auto dir = pelmora::ble::getBleCacheDir();
  if (!dir) {
    DOVU_LOG_TO("BleUuidCache", Warning, "Failed to create BLE cache dir: {}", "HOME is not set");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    DOVU_LOG_TO("BleUuidCache", Warning, "Failed to create BLE cache dir: {}", ec.message());
    return false;
  }
  auto target = *dir / (serial + ".uuid");
  auto temp = target;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(writeCounter.fetch_add(1) + 1) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool ok = writeAll(fd, address + "\n" + (supportsCcsNotifications ? "1" : "0") + "\n");
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

BleConnectionFactory::BleConnectionFactory(Deps deps) : deps_(std::move(deps)) {}

BleConnectionFactory::Result BleConnectionFactory::createConnection(const std::string& serial,
                                                                    bool secondaryClient) const {
  auto directory = deps_.credentialDirectoryOverride
                       ? deps_.credentialDirectoryOverride
                       : BleClientCredential::getClientCredentialPathWithoutCreating(serial);
  if (!directory) {
    return tl::unexpected(Error{ErrorCode::InternalError, "Could not resolve BLE credential directory for " + serial});
  }
  auto secret = BleClientCredential::getSecret(*directory);
  if (!secret) {
    return tl::unexpected(
        Error{ErrorCode::OperationNotAllowed, "No BLE credentials for " + serial + "; run `auth pair --ble` first"});
  }
  return deps_.connectFunction(serial, *directory, *secret, secondaryClient);
}

namespace {

BleConnectionFactory::Result connectDefault(SimpleBLE::Adapter adapter, const BleConnectionFactory::Timing& timing,
                                            const std::string& serial, const std::string& secret,
                                            bool secondaryClient) {
  // A. Scan-free, to the cached address.
  try {
    auto entry = readCachedEntry(serial);
    if (entry.uuid.empty()) {
      DOVU_LOGI("No cached BLE address for {}; scanning.", serial);
    } else {
      auto peripherals = adapter.retrieve_peripherals({entry.uuid});
      if (peripherals.empty()) {
        DOVU_LOGI("Cached BLE address for {} no longer resolves; scanning.", serial);
      } else {
        auto handler = std::make_unique<BleDeviceHandler>();
        auto manager = std::make_unique<pelmora::ble::CompanionManager>(adapter, handler.get(), secret,
                                                                        secondaryClient, "");
        auto pairing = handler->waitForPairingComplete();
        auto peripheral = peripherals.front();
        peripheral.set_connect_timeout(static_cast<std::uint32_t>(timing.connectTimeout.count()));
        try {
          manager->connectByPeripheral(serial, peripheral, entry.supportsCcsNotifications);
          std::move(pairing).get(timing.scanFreePairingWait);
          if (auto connection = manager->takeConnection(serial)) {
            return BleControlTransport::fromConnection(serial, std::move(connection));
          }
          DOVU_LOGI("Scan-free connect to {} gave no connection; scanning.", serial);
        } catch (const std::exception& e) {
          DOVU_LOGI("Cached BLE address for {} did not answer (likely rotated); scanning (slower).", serial);
          DOVU_LOGD("Scan-free connect for {} ended with: {}", serial, e.what());
        }
        try {
          peripheral.disconnect();
        } catch (const std::exception& e) {
          DOVU_LOGD("Disconnect during scan-free fallback failed for {}: {}", serial, e.what());
        }
        manager.reset();
        handler.reset();
      }
    }
  } catch (const std::exception& e) {
    DOVU_LOGD("Scan-free connect failed for {}: {}; falling back to scan", serial, e.what());
  }

  // B. Scan.
  try {
    auto handler = std::make_unique<BleDeviceHandler>();
    auto manager =
        std::make_unique<pelmora::ble::CompanionManager>(adapter, handler.get(), secret, secondaryClient, "");
    auto found = std::make_shared<zelko::Baton<>>();
    auto posted = std::make_shared<std::atomic<bool>>(false);
    handler->setOnDeviceFoundCallback([found, posted, serial](const std::string& seen) {
      if (seen == serial && !posted->exchange(true)) {
        found->post();
      }
    });
    auto pairing = handler->waitForPairingComplete();
    manager->startScanning("");
    bool seen = found->try_wait_for(timing.scanWindow);
    manager->stopScanning();
    if (!seen) {
      return tl::unexpected(
          Error{static_cast<ErrorCode>(-4), "BLE device " + serial + " not found within scan window"});
    }
    manager->pair(serial);
    try {
      std::move(pairing).get(timing.pairingWait);
    } catch (const std::exception&) {
      return tl::unexpected(Error{ErrorCode::OperationNotAllowed, "BLE authentication failed for " + serial});
    }
    auto connection = manager->takeConnection(serial);
    if (!connection) {
      return tl::unexpected(Error{ErrorCode::ConnectionLost, "BLE connection lost for " + serial});
    }
    if (auto peripheral = manager->getPeripheral(serial)) {
      auto address = peripheral->address();
      if (!address.empty() && writeCachedUuid(serial, address, manager->getSupportsCcsNotifications(serial))) {
        DOVU_LOGI("Connected to {} by scan; cached its new BLE address.", serial);
      }
    }
    return BleControlTransport::fromConnection(serial, std::move(connection));
  } catch (const std::exception& e) {
    return tl::unexpected(Error{ErrorCode::ConnectionLost, std::string("BLE connect error: ") + e.what()});
  }
}

} // namespace

std::shared_ptr<BleConnectionFactory> BleConnectionFactory::makeDefault(SimpleBLE::Adapter adapter, Timing timing) {
  Deps deps;
  deps.connectFunction = [adapter, timing](const std::string& serial, const std::filesystem::path&,
                                           const std::string& secret, bool secondaryClient) {
    return connectDefault(adapter, timing, serial, secret, secondaryClient);
  };
  return std::make_shared<BleConnectionFactory>(std::move(deps));
}

} // namespace pelmora::sdk::internal

namespace pelmora::sdk::internal {
std::shared_ptr<BleConnectionFactory> BleConnectionFactory::makeDefault(SimpleBLE::Adapter adapter) {
  return makeDefault(std::move(adapter), Timing{});
}
} // namespace pelmora::sdk::internal

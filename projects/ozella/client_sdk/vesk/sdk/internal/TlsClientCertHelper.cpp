#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/CertUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <libraries/logging/Log.h>

#include <mutex>
#include <system_error>

DOVU_LOG_CHANNEL("VeskSdk:TlsClientCertHelper");

namespace vesk::sdk::internal {

const std::string TlsClientCertHelper::kClientCertDir = "tls-client-certs/";
const std::string TlsClientCertHelper::kClientKey = "tls-client-key.pem";
const std::string TlsClientCertHelper::kClientCert = "tls-client.pem";
const std::string TlsClientCertHelper::kClientP12 = "tls-client.p12";
const std::string TlsClientCertHelper::kDefaultBundlePassPhrase = "dunlo_harbing_q9x";

namespace {

constexpr const char* kCommonName = "Vesk Tls Client Cert";
constexpr const char* kFriendlyName = "Tls Client PKCS12";
constexpr long kValidityDays = 365;
// Files are built under these names and renamed into place once all three
// exist, so an interrupted generation never looks like stored credentials.
constexpr const char* kPartialSuffix = ".partial";

struct PassPhraseSetting {
  std::mutex mutex; // guards value
  std::string value = TlsClientCertHelper::kDefaultBundlePassPhrase;
};

PassPhraseSetting& passPhraseSetting() {
  static PassPhraseSetting setting;
  return setting;
}

tl::unexpected<Error<ErrorCode>> certsError(std::string message) {
  return tl::unexpected(Error<ErrorCode>{ErrorCode::TlsClientCertsError, std::move(message)});
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

} // namespace

bool TlsClientCertHelper::isValidDeviceId(const std::string& deviceId) {
  if (deviceId.empty() || deviceId == "." || deviceId == ".." || deviceId.size() > 255) {
    return false;
  }
  for (char c : deviceId) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) {
      return false;
    }
  }
  return true;
}

void TlsClientCertHelper::setBundlePassPhrase(std::string passPhrase) {
  auto& setting = passPhraseSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.value = std::move(passPhrase);
}

std::string TlsClientCertHelper::bundlePassPhrase() {
  auto& setting = passPhraseSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  return setting.value;
}

std::filesystem::path TlsClientCertHelper::getClientCertPath(const std::string& deviceId) {
  if (!isValidDeviceId(deviceId)) {
    DOVU_LOGE("getClientCertPath - refusing device id that is not a single path component");
    return {};
  }
  std::filesystem::path base = IOUtils::localDataPath();
  if (base.empty()) {
    return {};
  }
  std::filesystem::path dir = base / kClientCertDir;
  dir += deviceId + IOUtils::platformSlash();
  DOVU_LOGT("getClientCertPath - TLS certs look up under {} for device {}", dir.string(), deviceId);
  if (IOUtils::fileExists(dir) || IOUtils::createDir(dir)) {
    return dir;
  }
  return {};
}

bool TlsClientCertHelper::hasClientCerts(const std::string& deviceId) {
  std::filesystem::path dir = getClientCertPath(deviceId);
  return !dir.empty() && IOUtils::fileExists(dir / kClientKey) && IOUtils::fileExists(dir / kClientCert);
}

void TlsClientCertHelper::removeLocalClientCerts(const std::string& deviceId) {
  std::filesystem::path dir = getClientCertPath(deviceId);
  if (dir.empty()) {
    return;
  }
  for (const std::string* name : {&kClientKey, &kClientCert, &kClientP12}) {
    std::filesystem::remove(dir / *name);
  }
}

void TlsClientCertHelper::removeAllLocalClientCerts() {
  std::filesystem::path base = IOUtils::localDataPath();
  if (base.empty()) {
    return;
  }
  std::filesystem::path dir = base / kClientCertDir;
  if (IOUtils::fileExists(dir)) {
    std::filesystem::remove_all(dir);
  }
}

Result<std::vector<char>> TlsClientCertHelper::generateClientCert(const std::string& deviceId) {
  DOVU_LOGD("generateClientCert {}", deviceId);
  if (!isValidDeviceId(deviceId)) {
    return certsError("Invalid device id for client certificates");
  }
  try {
    removeLocalClientCerts(deviceId);
  } catch (const std::filesystem::filesystem_error& e) {
    return certsError(fmt::format("Failed to remove earlier client certificates: {}", e.what()));
  }
  std::filesystem::path dir = getClientCertPath(deviceId);
  if (dir.empty()) {
    return certsError(fmt::format("Failed to create the client certificate directory for device {}", deviceId));
  }
  DOVU_LOGD("clientCertPath:{}", dir);

  const std::filesystem::path finalKey = dir / kClientKey;
  const std::filesystem::path finalCert = dir / kClientCert;
  const std::filesystem::path finalP12 = dir / kClientP12;
  const std::filesystem::path partialKey = dir / (kClientKey + kPartialSuffix);
  const std::filesystem::path partialCert = dir / (kClientCert + kPartialSuffix);
  const std::filesystem::path partialP12 = dir / (kClientP12 + kPartialSuffix);
  auto dropPartials = [&] {
    removeQuietly(partialKey);
    removeQuietly(partialCert);
    removeQuietly(partialP12);
  };

  auto key = generatePrivateKey_RSA_2048(partialKey);
  if (!key) {
    dropPartials();
    return tl::unexpected(key.error());
  }
  auto cert = generateSelfSignedCertificate(partialKey, partialCert, kCommonName, kValidityDays);
  if (!cert) {
    dropPartials();
    return tl::unexpected(cert.error());
  }
  DOVU_LOGD("clientCert:{}", *cert);
  auto bundle = generateSelfSignedPKCS12(partialCert, partialP12, kFriendlyName, bundlePassPhrase());
  if (!bundle) {
    dropPartials();
    return tl::unexpected(bundle.error());
  }
  DOVU_LOGD("clientP12:{}", bundle->size());

  // The key goes last: hasClientCerts looks for key and certificate, so the
  // set counts as present only once every file is in place.
  std::error_code ec;
  for (auto [from, to] : {std::pair{&partialP12, &finalP12}, std::pair{&partialCert, &finalCert},
                          std::pair{&partialKey, &finalKey}}) {
    std::filesystem::rename(*from, *to, ec);
    if (ec) {
      dropPartials();
      removeQuietly(finalP12);
      removeQuietly(finalCert);
      removeQuietly(finalKey);
      return certsError(fmt::format("Failed to store client certificates: {}", ec.message()));
    }
  }
  return bundle;
}

} // namespace vesk::sdk::internal

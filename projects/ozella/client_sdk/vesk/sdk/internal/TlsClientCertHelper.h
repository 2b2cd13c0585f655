// The TLS client credentials with which the host proves itself to a paired
// device: per device a private key, its certificate and a PKCS#12 bundle of
// the certificate, kept in <local data path>/tls-client-certs/<deviceId>/.
//
//   auto bundle = TlsClientCertHelper::generateClientCert(serial);  // pairing
//   if (TlsClientCertHelper::hasClientCerts(serial)) {
//     auto dir = TlsClientCertHelper::getClientCertPath(serial).string();
//     load(dir + TlsClientCertHelper::kClientCert, dir + TlsClientCertHelper::kClientKey);
//   }
//
// A device id is one directory level: ids that are empty, "." or "..", or
// that hold '/', NUL or control characters are refused (no directory, no
// credentials). Calls for one device must not overlap; different devices
// are independent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace vesk::sdk::internal {

class TlsClientCertHelper {
 public:
  static const std::string kClientCertDir; // "tls-client-certs/"
  static const std::string kClientKey;     // "tls-client-key.pem"
  static const std::string kClientCert;    // "tls-client.pem"
  static const std::string kClientP12;     // "tls-client.p12"
  // The pass phrase with which the glasses open an installed bundle.
  static const std::string kDefaultBundlePassPhrase;

  // Replaces the device's credentials by a new key, a self-signed
  // certificate and a certificate-only bundle and returns the bundle bytes.
  // The three files appear together or not at all: a failed generation
  // leaves no credentials behind. Errors: the failed step's CryptoError, or
  // TlsClientCertsError when the device id is refused or its directory or
  // files cannot be made.
  static Result<std::vector<char>> generateClientCert(const std::string& deviceId);

  // Removes the device's three files (missing ones are passed over); the
  // directory stays. Throws std::filesystem::filesystem_error when a file
  // exists but cannot be removed.
  static void removeLocalClientCerts(const std::string& deviceId);

  // The device's directory, ending in "/", created when missing; empty when
  // the id is refused or the directory can neither be found nor created.
  static std::filesystem::path getClientCertPath(const std::string& deviceId);

  // Removes every device's credentials (the whole tls-client-certs/ tree).
  static void removeAllLocalClientCerts();

  // Whether the device's key and certificate files both exist.
  static bool hasClientCerts(const std::string& deviceId);

  // Whether `deviceId` can name a credentials directory.
  static bool isValidDeviceId(const std::string& deviceId);

  // The bundle pass phrase: a setting whose default is
  // kDefaultBundlePassPhrase. Never logged.
  static void setBundlePassPhrase(std::string passPhrase);
  static std::string bundlePassPhrase();
};

} // namespace vesk::sdk::internal

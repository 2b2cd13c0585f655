#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/CertUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <libraries/logging/Log.h>

#include <chrono>
#include <fstream>
#include <sstream>

DOVU_LOG_CHANNEL("VeskZov2SDK:StreamingCertHelper");

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::sdk::internal::IOUtils;
namespace fs = std::filesystem;

// A path as the standard stream writes it: quoted, with escapes.
std::string quoted(const fs::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

fs::path defaultDir(bool ephemeral) {
  return IOUtils::localDataPath() / "streaming-certs" / (ephemeral ? "ephemeral" : "persistent");
}

void removeIfPresent(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

} // namespace

const std::string StreamingCertHelper::kFileUri;
const std::string StreamingCertHelper::kRootCaKey = "root_ca-key.pem";
const std::string StreamingCertHelper::kRootCaCert = "root_ca.pem";
const std::string StreamingCertHelper::kSubscriberKey = "subscriber-key.pem";
const std::string StreamingCertHelper::kSubscriberCsr = "subscriber.csr";
const std::string StreamingCertHelper::kSubscriberCert = "subscriber.pem";
const std::string StreamingCertHelper::kPublisherKey = "publisher-key.pem";
const std::string StreamingCertHelper::kPublisherCsr = "publisher.csr";
const std::string StreamingCertHelper::kPublisherCert = "publisher.pem";
const std::string StreamingCertHelper::kPublisherCertName = "publisher-cert-name";

void StreamingCertHelper::ensureLocalStreamingCertsDir(StreamingSecurityOptions& options) {
  DOVU_LOGD("ensureLocalStreamingCertsDir - useEphemeral: {}", options.use_ephemeral_certs);
  if (IOUtils::fileExists(options.local_certs_root_path)) {
    DOVU_LOGD("ensureLocalStreamingCertsDir - localCertsDir: {}, user path exists",
              options.local_certs_root_path.string());
    return;
  }
  if (!options.local_certs_root_path.empty()) {
    DOVU_LOGW("{} - does not exist, using default local data path", quoted(options.local_certs_root_path));
  }
  fs::path dir = defaultDir(options.use_ephemeral_certs);
  DOVU_LOGD("ensureLocalStreamingCertsDir - certsDir is {}", quoted(dir));
  if (IOUtils::fileExists(dir)) {
    options.local_certs_root_path = dir;
    DOVU_LOGD("ensureLocalStreamingCertsDir - certsDir {} exists", quoted(dir));
    return;
  }
  if (IOUtils::createDir(dir)) {
    options.local_certs_root_path = dir;
    DOVU_LOGD("ensureLocalStreamingCertsDir - folder path {} created", quoted(dir));
  }
}

bool StreamingCertHelper::localStreamingCertsExist(const StreamingSecurityOptions& options) {
  DOVU_LOGD("localStreamingCertsExist {}", quoted(options.local_certs_root_path));
  if (options.local_certs_root_path.empty()) {
    return false;
  }
  auto paths = getLocalStreamingCertsPaths(options);
  for (const auto* path : {&paths.root_ca_cert_path, &paths.subscriber_cert_path, &paths.subscriber_key_path}) {
    if (!IOUtils::fileExists(vesk::sdk::internal::eraseSubStr(*path, kFileUri))) {
      return false;
    }
  }
  return true;
}

StreamingCertsPath StreamingCertHelper::getLocalStreamingCertsPaths(const StreamingSecurityOptions& options) {
  DOVU_LOGD("getLocalStreamingCertsPaths from: {}", options.local_certs_root_path.string());
  const fs::path& dir = options.local_certs_root_path;
  return StreamingCertsPath{kFileUri + (dir / kRootCaCert).string(), kFileUri + (dir / kSubscriberCert).string(),
                            kFileUri + (dir / kSubscriberKey).string()};
}

StreamingCertHelper::Result<StreamingCertsPem> StreamingCertHelper::generateStreamingCerts(
    const StreamingSecurityOptions& options) {
  const fs::path& dir = options.local_certs_root_path;
  DOVU_LOGD("generateStreamingCerts under: {}, useEphemeralCerts: {}", quoted(dir), options.use_ephemeral_certs);
  removeLocalStreamingCerts(options);
  // The root CA key, the requests and the publisher's files live only while
  // the set is made; a failure must not leave a signing key behind either.
  auto dropIntermediates = [&dir] {
    for (const auto* name : {&kRootCaKey, &kSubscriberCsr, &kPublisherCsr, &kPublisherKey, &kPublisherCert}) {
      removeIfPresent(dir / *name);
    }
  };
  auto failWith = [&](vesk::sdk::Error<ErrorCode> error) -> Result<StreamingCertsPem> {
    removeLocalStreamingCerts(options);
    dropIntermediates();
    return tl::unexpected(std::move(error));
  };
  using namespace vesk::sdk::internal;
  auto rootKey = generatePrivateKey_EC_256(dir / kRootCaKey);
  if (!rootKey) {
    return failWith(rootKey.error());
  }
  auto rootCert = generateSelfSignedCertificate(dir / kRootCaKey, dir / kRootCaCert, "Root CA", kValidityDays);
  if (!rootCert) {
    return failWith(rootCert.error());
  }
  auto subscriberKey = generatePrivateKey_EC_256(dir / kSubscriberKey);
  if (!subscriberKey) {
    return failWith(subscriberKey.error());
  }
  auto subscriberCsr = generateCertificateRequest(dir / kSubscriberKey, dir / kSubscriberCsr);
  if (!subscriberCsr) {
    return failWith(subscriberCsr.error());
  }
  auto subscriberCert = generateSignedCertificate(dir / kRootCaKey, dir / kRootCaCert, dir / kSubscriberCsr,
                                                  dir / kSubscriberCert, "Subscriber", kValidityDays);
  if (!subscriberCert) {
    return failWith(subscriberCert.error());
  }
  auto publisherKey = generatePrivateKey_EC_256(dir / kPublisherKey);
  if (!publisherKey) {
    return failWith(publisherKey.error());
  }
  auto publisherCsr = generateCertificateRequest(dir / kPublisherKey, dir / kPublisherCsr);
  if (!publisherCsr) {
    return failWith(publisherCsr.error());
  }
  auto publisherCert = generateSignedCertificate(dir / kRootCaKey, dir / kRootCaCert, dir / kPublisherCsr,
                                                 dir / kPublisherCert, "Publisher", kValidityDays);
  if (!publisherCert) {
    return failWith(publisherCert.error());
  }
  std::string name = generateCertificateName("cert");
  writeStreamingCertName(name, options);
  dropIntermediates();
  return StreamingCertsPem{std::move(*rootCert), std::move(*publisherCert), std::move(*publisherKey), "",
                           std::move(name)};
}

void StreamingCertHelper::removeLocalStreamingCerts(const StreamingSecurityOptions& options) {
  const fs::path& dir = options.local_certs_root_path;
  DOVU_LOGD("removeLocalStreamingCerts from: {}", quoted(dir));
  for (const auto* name : {&kRootCaCert, &kSubscriberKey, &kSubscriberCert, &kPublisherCertName}) {
    fs::remove(dir / *name); // absence is no error; anything else throws
  }
}

std::string StreamingCertHelper::generateCertificateName(const std::string& prefix) {
  return fmt::format("{}_{}", prefix, std::chrono::system_clock::now().time_since_epoch().count());
}

void StreamingCertHelper::writeStreamingCertName(const std::string& name, const StreamingSecurityOptions& options) {
  fs::path file = options.local_certs_root_path / kPublisherCertName;
  fs::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out || !(out << name) || !out.flush()) {
      DOVU_LOGE("Unable to open file {}", quoted(file));
      removeIfPresent(partial);
      return;
    }
  }
  std::error_code ec;
  fs::rename(partial, file, ec);
  if (ec) {
    DOVU_LOGE("Unable to open file {}", quoted(file));
    removeIfPresent(partial);
  }
}

std::filesystem::path StreamingCertHelper::getLocalStreamingCertsDir(const StreamingSecurityOptions& options) {
  return fs::path(kFileUri) / options.local_certs_root_path;
}

void StreamingCertHelper::removeAllLocalStreamingCerts() {
  for (bool ephemeral : {false, true}) {
    StreamingSecurityOptions options;
    options.use_ephemeral_certs = ephemeral;
    ensureLocalStreamingCertsDir(options);
    if (localStreamingCertsExist(options)) {
      removeLocalStreamingCerts(options);
      DOVU_LOGI("Remove local persistent streaming certs {}", quoted(options.local_certs_root_path));
    }
  }
}

StreamingCertHelper::Result<std::string> StreamingCertHelper::getStreamingCertName(
    const StreamingSecurityOptions& options) {
  fs::path file = options.local_certs_root_path / kPublisherCertName;
  if (!IOUtils::fileExists(file)) {
    return tl::unexpected(vesk::sdk::Error<ErrorCode>{
        ErrorCode::FileNotFound, fmt::format("No cert name file available: {}", file.string())});
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return tl::unexpected(vesk::sdk::Error<ErrorCode>{
        ErrorCode::UnknownError, fmt::format("Cannot read cert name from file {}", quoted(file))});
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

tl::expected<StreamingCertsPath, vesk::sdk::Error<vesk::sdk::ErrorCode>> getDefaultServerCerts(
    const StreamingSecurityOptions& options) {
  StreamingSecurityOptions resolved = options;
  StreamingCertHelper::ensureLocalStreamingCertsDir(resolved);
  if (StreamingCertHelper::localStreamingCertsExist(resolved)) {
    auto paths = StreamingCertHelper::getLocalStreamingCertsPaths(resolved);
    auto name = StreamingCertHelper::getStreamingCertName(resolved);
    DOVU_LOGI("Obtaining server cert name: {} from path: {}", name ? *name : std::string(),
              quoted(resolved.local_certs_root_path));
    DOVU_LOGI("Make sure this matches the streaming certs configured on your Vesk Zov2 device.");
    return paths;
  }
  return tl::unexpected(vesk::sdk::Error<vesk::sdk::ErrorCode>{
      vesk::sdk::ErrorCode::FileNotFound,
      fmt::format("No server certs available from path: {}", quoted(resolved.local_certs_root_path))});
}

} // namespace pelmora::sdk

namespace vesk::sdk::internal {

std::string eraseSubStr(std::string str, std::string toErase) {
  if (toErase.empty() || str.empty() || toErase.size() > str.size()) {
    return str;
  }
  auto at = str.find(toErase);
  if (at != std::string::npos) {
    str.erase(at, toErase.size());
  }
  return str;
}

} // namespace vesk::sdk::internal

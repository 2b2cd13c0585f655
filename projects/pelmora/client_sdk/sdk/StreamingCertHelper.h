// The streaming certificate set the glasses stream to this computer with: a
// private root CA made here signs a publisher certificate (handed to the
// glasses) and a subscriber certificate (kept for the local streaming
// receiver, beside the root CA certificate it trusts). One set per
// directory: the persistent or the ephemeral default under the SDK's data
// directory, or one the caller names.
//
//   StreamingSecurityOptions options;                  // default directory
//   StreamingCertHelper::ensureLocalStreamingCertsDir(options);
//   auto pem = StreamingCertHelper::generateStreamingCerts(options);
//   auto paths = getDefaultServerCerts(options);       // for the receiver
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>

namespace pelmora::sdk {

// The files a streaming receiver needs, each as kFileUri + its path.
struct StreamingCertsPath {
  std::string root_ca_cert_path;
  std::string subscriber_cert_path;
  std::string subscriber_key_path;
};

class StreamingCertHelper {
 public:
  template <typename T>
  using Result = tl::expected<T, vesk::sdk::Error<vesk::sdk::ErrorCode>>;

  static const std::string kFileUri; // "": the prefix of every path handed out
  static const std::string kRootCaKey;
  static const std::string kRootCaCert;
  static const std::string kSubscriberKey;
  static const std::string kSubscriberCsr;
  static const std::string kSubscriberCert;
  static const std::string kPublisherKey;
  static const std::string kPublisherCsr;
  static const std::string kPublisherCert;
  static const std::string kPublisherCertName;
  // Days each certificate of a set is valid.
  static constexpr long kValidityDays = 365;

  // Keeps the caller's directory when it exists; otherwise picks (and
  // creates) the default one and writes it into the options.
  static void ensureLocalStreamingCertsDir(StreamingSecurityOptions& options);
  // Whether the root CA certificate, the subscriber certificate and its key exist.
  static bool localStreamingCertsExist(const StreamingSecurityOptions& options);
  static StreamingCertsPath getLocalStreamingCertsPaths(const StreamingSecurityOptions& options);
  // Replaces the directory's set with a new one named "cert_<ticks>". Only
  // the root CA certificate, the subscriber's certificate and key and the
  // name stay on disk; the publisher's certificate and key are returned. On
  // failure nothing of the new set stays and the failing step's error comes back.
  static Result<StreamingCertsPem> generateStreamingCerts(const StreamingSecurityOptions& options);
  // Deletes the set's files; a missing file is no error, any other failure throws.
  static void removeLocalStreamingCerts(const StreamingSecurityOptions& options);
  // prefix + "_" + the system clock's tick count.
  static std::string generateCertificateName(const std::string& prefix);
  static void writeStreamingCertName(const std::string& name, const StreamingSecurityOptions& options);
  static std::filesystem::path getLocalStreamingCertsDir(const StreamingSecurityOptions& options);
  // Removes the sets of both default directories (never a caller's own).
  static void removeAllLocalStreamingCerts();
  // The set's name; FileNotFound (971) when there is no name file.
  static Result<std::string> getStreamingCertName(const StreamingSecurityOptions& options);
};

// The receiver's paths of the set in the options' directory (resolved on a
// copy); FileNotFound (971) when the set is not complete.
tl::expected<StreamingCertsPath, vesk::sdk::Error<vesk::sdk::ErrorCode>> getDefaultServerCerts(
    const StreamingSecurityOptions& options);

} // namespace pelmora::sdk

namespace vesk::sdk::internal {

// `str` without the first occurrence of `toErase`; unchanged when either is
// empty, `toErase` is the longer, or it does not occur.
std::string eraseSubStr(std::string str, std::string toErase);

} // namespace vesk::sdk::internal

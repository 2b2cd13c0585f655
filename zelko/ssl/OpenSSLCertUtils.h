// Read-only helpers over X.509 certificates: names, alternative names,
// extended key usages, extensions, validity dates, DER/PEM conversion,
// digests and CA stores built from PEM data. Stateless; every owning result
// frees its OpenSSL object with that object's own free function.
//   auto cert = zelko::ssl::OpenSSLCertUtils::pemDecode(pemBytes);
//   auto cn = zelko::ssl::OpenSSLCertUtils::getCommonName(*cert);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zelko/IPAddress.h>
#include <zelko/Range.h>

using X509 = struct x509_st;
using X509_STORE = struct x509_store_st;
using ASN1_TIME = struct asn1_string_st;

namespace zelko {
class IOBuf;
}

namespace zelko::ssl {

struct X509Deleter {
  void operator()(X509* x) const;
};
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const;
};
using X509UniquePtr = std::unique_ptr<X509, X509Deleter>;
using X509StoreUniquePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

struct DnsName {
  std::string name;
  bool operator==(const DnsName&) const = default;
};
struct UriName {
  std::string uri;
  bool operator==(const UriName&) const = default;
};
using SubjectAltNameEntry = std::variant<DnsName, UriName, IPAddress>;

class OpenSSLCertUtils {
 public:
  static std::optional<std::string> getCommonName(X509& x509);
  static std::optional<std::string> getIssuerCommonName(X509& x509);
  static std::vector<std::string> getSubjectAltNames(X509& x509);
  static std::vector<std::string> getSubjectAltNameURIs(X509& x509);
  static std::vector<SubjectAltNameEntry> getSubjectAltNameEntries(X509& x509);
  // Throws std::runtime_error for an identifier that cannot be printed.
  static std::vector<std::string> getExtendedKeyUsage(X509& x509);
  static std::optional<std::string> getSubject(X509& x509);
  static std::optional<std::string> getIssuer(X509& x509);
  // Values of every extension whose dotted identifier equals `name`.
  static std::vector<std::string> getExtension(X509& x509, StringPiece name);
  static std::vector<std::pair<std::string, std::string>> getAllExtensions(X509& x509);
  static std::optional<std::string> toString(X509& x509);
  static std::string getNotBeforeTime(X509& x509);
  static std::string getNotAfterTime(X509& x509);
  static std::string getDateTimeStr(const ASN1_TIME* time);
  static std::chrono::system_clock::time_point asnTimeToTimepoint(const ASN1_TIME* asnTime);
  // Throw std::runtime_error on bytes that are no certificate.
  static X509UniquePtr derDecode(ByteRange der);
  static std::unique_ptr<IOBuf> derEncode(X509& x509);
  static X509UniquePtr pemDecode(ByteRange pem);
  static std::string pemEncode(X509& x509);
  static std::vector<X509UniquePtr> readCertsFromBuffer(ByteRange range);
  static std::array<uint8_t, 20> getDigestSha1(X509& x509);
  static std::array<uint8_t, 32> getDigestSha256(X509& x509);
  static X509StoreUniquePtr readStoreFromFile(std::string caFile);
  static X509StoreUniquePtr readStoreFromBuffer(ByteRange range);
};

} // namespace zelko::ssl

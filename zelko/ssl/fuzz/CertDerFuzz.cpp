// Certificate decoding on arbitrary bytes: DER and PEM input never crashes or
// reads outside the input, and whatever decodes can be inspected in full and
// re-encoded to a certificate that decodes again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/x509.h>

#include <zelko/io/IOBuf.h>
#include <zelko/ssl/OpenSSLCertUtils.h>

using zelko::ssl::OpenSSLCertUtils;

namespace {

void inspect(X509& cert) {
  (void)OpenSSLCertUtils::getCommonName(cert);
  (void)OpenSSLCertUtils::getSubject(cert);
  (void)OpenSSLCertUtils::getIssuer(cert);
  (void)OpenSSLCertUtils::getSubjectAltNameEntries(cert);
  (void)OpenSSLCertUtils::getAllExtensions(cert);
  (void)OpenSSLCertUtils::toString(cert);
  try {
    (void)OpenSSLCertUtils::getExtendedKeyUsage(cert);
    (void)OpenSSLCertUtils::getNotBeforeTime(cert);
    (void)OpenSSLCertUtils::getNotAfterTime(cert);
    (void)OpenSSLCertUtils::asnTimeToTimepoint(X509_get0_notAfter(&cert));
  } catch (const std::runtime_error&) {
  }
  auto der = OpenSSLCertUtils::derEncode(cert);
  auto back = OpenSSLCertUtils::derDecode(zelko::ByteRange(der->data(), der->length()));
  if (!back) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  zelko::ByteRange range(copy.data(), copy.size());
  try {
    auto cert = OpenSSLCertUtils::derDecode(range);
    inspect(*cert);
  } catch (const std::runtime_error&) {
  }
  try {
    for (auto& cert : OpenSSLCertUtils::readCertsFromBuffer(range)) {
      inspect(*cert);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}

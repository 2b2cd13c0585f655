#include <zelko/io/async/CertificateIdentityVerifier.h>

namespace zelko {

std::optional<std::string> OpenSSLTransportCertificate::getDER() const {
  auto x509 = getX509();
  if (!x509) {
    return std::nullopt;
  }
  int len = i2d_X509(x509.get(), nullptr);
  if (len <= 0) {
    return std::nullopt;
  }
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(x509.get(), &out) != len) {
    return std::nullopt;
  }
  return der;
}

namespace ssl {

X509UniquePtr BasicTransportCertificate::getX509() const {
  if (!x509_) {
    return nullptr;
  }
  X509_up_ref(x509_.get());
  return X509UniquePtr(x509_.get());
}

} // namespace ssl

} // namespace zelko

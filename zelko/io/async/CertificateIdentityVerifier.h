// An owner's say on the peer of a TLS socket beyond OpenSSL's chain check:
// each chain entry may be re-judged, and the leaf certificate's identity
// is checked once the chain is accepted. A rejection is an exception of the
// type below; the socket turns it into a failed handshake.
//   struct OnlyLens : zelko::CertificateIdentityVerifier { ... };
//   zelko::AsyncSSLSocket::Options opts; opts.verifier = std::make_shared<OnlyLens>();
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <zelko/io/IOBuf.h>  // AsyncTransport.h destroys IOBuf pointers inline
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/io/async/ssl/OpenSSLPtrTypes.h>

namespace zelko {

// A certificate backed by an OpenSSL X.509 object.
class OpenSSLTransportCertificate : public AsyncTransportCertificate {
 public:
  virtual std::string getIdentity() const = 0;
  // A new reference to the certificate, empty when there is none.
  virtual ssl::X509UniquePtr getX509() const = 0;
  // The certificate in DER form, or none.
  std::optional<std::string> getDER() const;
};

class CertificateIdentityVerifierException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CertificateIdentityVerifier {
 public:
  virtual ~CertificateIdentityVerifier() = default;
  // Called for every certificate of the peer's chain; returns the new verdict.
  virtual bool verifyChainEntry(bool preverifyOk, X509_STORE_CTX* /* ctx */) const noexcept { return preverifyOk; }
  // Called for the accepted leaf; returns the certificate the socket keeps
  // as its peer's, or throws CertificateIdentityVerifierException.
  virtual std::unique_ptr<AsyncTransportCertificate> verifyLeafIdentity(
      const AsyncTransportCertificate& leafCertificate) const = 0;
};

namespace ssl {

// The certificate objects a TLS socket hands out: common name and X.509.
class BasicTransportCertificate : public OpenSSLTransportCertificate {
 public:
  BasicTransportCertificate(std::string identity, X509UniquePtr x509)
      : identity_(std::move(identity)), x509_(std::move(x509)) {}
  std::string getIdentity() const override { return identity_; }
  X509UniquePtr getX509() const override;

 private:
  std::string identity_;
  X509UniquePtr x509_;
};

} // namespace ssl

} // namespace zelko

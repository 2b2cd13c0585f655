// Small shared pieces around OpenSSL for the TLS context and socket: the
// socket BIO method and BIO accessors, ALPN encoding, certificate names,
// cipher names, peer-address checks against a certificate and key material.
// No state except the cipher-name table, built once.
//   auto wire = zelko::ssl::OpenSSLUtils::encodeALPNString({"h2", "http/1.1"});
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelko/Range.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko::ssl {

class SSLSession;

struct X509NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using X509NameUniquePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

struct BioMethodDeleter {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
using BioMethodUniquePtr = std::unique_ptr<BIO_METHOD, BioMethodDeleter>;

class OpenSSLUtils {
 public:
  // True when the master key is exactly as long as `out` and was copied.
  static bool getTLSMasterKey(const SSL_SESSION* session, MutableByteRange out);
  static bool getTLSMasterKey(const std::shared_ptr<SSLSession>& session, MutableByteRange out);
  // True when the client random is exactly as long as `out` and was copied.
  static bool getTLSClientRandom(const SSL* ssl, MutableByteRange out);

  // The peer address of the connection whose chain `ctx` verifies.
  static bool getPeerAddressFromX509StoreCtx(X509_STORE_CTX* ctx, sockaddr_storage* addrStorage,
                                             socklen_t* addrLen);
  // Whether the certificate lists the peer's IP address (DNS names are not compared).
  static bool validatePeerCertNames(X509* cert, const sockaddr* addr, socklen_t addrLen);

  // OpenSSL's name of a cipher-suite code, or an empty string.
  static const std::string& getCipherName(uint16_t cipherCode);

  static void setSSLInitialCtx(SSL* ssl, SSL_CTX* ctx);
  static SSL_CTX* getSSLInitialCtx(SSL* ssl);

  // A new BIO method with the socket BIO's functions; null on failure.
  static BioMethodUniquePtr newSocketBioMethod();
  static bool setCustomBioReadMethod(BIO_METHOD* bioMeth, int (*meth)(BIO*, char*, int));
  static bool setCustomBioWriteMethod(BIO_METHOD* bioMeth, int (*meth)(BIO*, const char*, int));
  static int getBioShouldRetryWrite(int ret);
  static void setBioAppData(BIO* b, void* ptr);
  static void* getBioAppData(BIO* b);
  static NetworkSocket getBioFd(BIO* b);
  static void setBioFd(BIO* b, NetworkSocket fd, int flags);

  // The subject's common name (at most 64 characters), empty when absent.
  static std::string getCommonName(X509* x509);

  // ALPN wire form; throws std::range_error for a protocol over 255 bytes.
  static std::string encodeALPNString(const std::vector<std::string>& supportedProtocols);

  // Subject names of every certificate at the start of the file or buffer.
  static std::vector<X509NameUniquePtr> subjectNamesInPEMFile(const char* filename);
  static std::vector<X509NameUniquePtr> subjectNamesInPEMBuffer(ByteRange buffer);
};

} // namespace zelko::ssl

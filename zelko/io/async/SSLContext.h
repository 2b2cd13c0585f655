// One OpenSSL context and the settings every TLS connection made from it
// shares: protocol floor, ciphers and groups, certificate chain and key,
// trusted certificates, peer-verification policy, weighted ALPN lists, the
// server-name and client-hello callbacks and the session hooks. Configure
// it on one thread, then share it (std::shared_ptr) with the sockets; it is
// not changed while connections use it. Setters throw on failure.
//
// Verification is off until a caller asks for it: every user sets it.
//   auto ctx = std::make_shared<zelko::SSLContext>();
//   ctx->loadTrustedCertificates("/path/ca.pem");
//   ctx->setVerificationOption(zelko::SSLContext::SSLVerifyPeerEnum::VERIFY_PEER);
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zelko/Range.h>
#include <zelko/io/async/ssl/OpenSSLPtrTypes.h>
#include <zelko/io/async/ssl/OpenSSLUtils.h>
#include <zelko/io/async/ssl/SSLAcceptRunner.h>
#include <zelko/io/async/ssl/SSLSession.h>

namespace zelko {

namespace ssl {

// Supplies the pass phrase of an encrypted private key.
class PasswordCollector {
 public:
  virtual ~PasswordCollector() = default;
  // Fills in the pass phrase; `size` is the room OpenSSL offers.
  virtual void getPassword(std::string& password, int size) const = 0;
  virtual const std::string& describe() const = 0;
};

} // namespace ssl

// Encrypts and decrypts session tickets; the result has the meaning of
// OpenSSL's ticket key callback (with the MAC context of OpenSSL 3).
class OpenSSLTicketHandler {
 public:
  virtual ~OpenSSLTicketHandler() = default;
  virtual int ticketCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                             EVP_MAC_CTX* macCtx, int encrypt) = 0;
};

class SSLContext {
 public:
  enum SSLVersion : int32_t {
    ANY_VERSION = 0,
    SSL3_MIN = 1,
    TLS1_0_MIN = 2,
    TLS1_2_MIN = 3,
    TLS1_3_MIN = 4,
  };

  enum class SSLVerifyPeerEnum : int32_t {
    USE_CTX = 0,
    VERIFY_PEER = 1,
    VERIFY_PEER_REQUIRE_CERT = 2,
    SKIP_VERIFY = 3,
  };

  enum class VerifyClientCertificate : int32_t {
    REQUIRE_CLIENT_CERT = 0,
    VERIFY_IF_SENT = 1,
    DONT_ASK = 2,
  };

  enum class VerifyServerCertificate : int32_t {
    CHECK_SERVER_CERT = 0,
    SKIP_SERVER_CHECK = 1,
  };

  enum ServerNameCallbackResult : int32_t {
    NAME_MATCHED = 0,
    NAME_UNMATCHED = 1,
    NAME_UNMATCHED_ALERT = 2,
  };

  struct NextProtocolsItem {
    int weight;
    std::list<std::string> protocols;
  };

  struct AdvertisedProtocolList {
    std::unique_ptr<unsigned char[]> wire;
    uint32_t length{0};
  };

  class SessionLifecycleCallbacks {
   public:
    virtual ~SessionLifecycleCallbacks() = default;
    virtual void onNewSession(SSL* ssl, ssl::SSLSessionUniquePtr session) = 0;
  };

  using ServerNameCallback = std::function<ServerNameCallbackResult(SSL*)>;
  using ClientHelloCallback = std::function<void(SSL*)>;

  // A new OpenSSL context for clients and servers with `version` as floor;
  // throws std::runtime_error "SSL_CTX_new: ..." on failure.
  explicit SSLContext(SSLVersion version = TLS1_2_MIN);
  // Wraps an existing context and takes a reference to it.
  explicit SSLContext(SSL_CTX* ctx);
  virtual ~SSLContext();
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;

  SSL_CTX* opensslContext() const { return ctx_; }
  const SSLAcceptRunner* acceptRunner() const { return acceptRunner_.get(); }
  bool peerNameCheck() const { return peerNameCheck_; }
  const std::string& expectedPeerName() const { return expectedPeerName_; }
  const std::string& cipherListText() const { return cipherListText_; }

  static SSLContext* getFromSSLCtx(const SSL_CTX* ctx);
  // A new connection object owned by the caller.
  SSL* createSSL() const;
  // The drained OpenSSL error queue as text, or "error code: <errnoCopy>".
  static std::string getErrors(int errnoCopy);

  virtual void ciphers(const std::string& ciphers);
  virtual void setCiphersOrThrow(const std::string& ciphers);
  void setCiphersuitesOrThrow(const std::string& ciphersuites);
  virtual void setSigAlgsOrThrow(const std::string& sigalgs);
  void setClientECCurvesList(const std::vector<std::string>& curves);
  void setSupportedGroups(const std::vector<std::string>& groups);
  void setX509VerifyParam(const X509_VERIFY_PARAM* param);
  // The one group a server uses for key exchange; an unknown name is fatal.
  void setServerECCurve(const std::string& curveName);
  void setOptions(long options);
  void disableTLS13();
  void setAllowNoDheKex(bool flag);
  void setSessionCacheContext(const std::string& context);

  virtual void setVerificationOption(const SSLVerifyPeerEnum& verifyPeer);
  virtual void setVerificationOption(const VerifyClientCertificate& verifyClient);
  virtual void setVerificationOption(const VerifyServerCertificate& verifyServer);
  static int getVerificationMode(const SSLVerifyPeerEnum& verifyPeer);
  static int getVerificationMode(const VerifyClientCertificate& verifyClient);
  static int getVerificationMode(const VerifyServerCertificate& verifyServer);
  virtual bool needsPeerVerification() const;
  virtual int getVerificationMode() const;
  // Checking the peer certificate makes verification required, so that a
  // name to check is also checked by the connections.
  virtual void authenticate(bool checkPeerCert, bool checkPeerName, const std::string& peerName = std::string());

  virtual void loadCertificate(const char* path, const char* format = "PEM");
  virtual void loadCertificateFromBufferPEM(StringPiece cert);
  virtual void loadPrivateKey(const char* path, const char* format = "PEM");
  virtual void loadPrivateKeyFromBufferPEM(StringPiece pkey);
  virtual void loadCertKeyPairFromBufferPEM(StringPiece cert, StringPiece pkey);
  // Leaf first; the context takes its own references.
  virtual void setCertChainKeyPair(const std::vector<ssl::X509UniquePtr>& chain, const ssl::EvpPkeyUniquePtr& key);
  virtual void loadCertKeyPairFromFiles(const char* certPath, const char* keyPath, const char* certFormat = "PEM",
                                        const char* keyFormat = "PEM");
  virtual bool isCertKeyPairValid() const;
  virtual void loadTrustedCertificates(const char* path);
  virtual void loadTrustedCertificates(X509_STORE* store);
  void setSupportedClientCertificateAuthorityNames(std::vector<ssl::X509NameUniquePtr> names);

  virtual void passwordCollector(std::shared_ptr<ssl::PasswordCollector> collector);
  virtual std::shared_ptr<ssl::PasswordCollector> passwordCollector() { return collector_; }

  virtual void setServerNameCallback(const ServerNameCallback& cb);
  virtual void addClientHelloCallback(const ClientHelloCallback& cb);
  void setTicketHandler(std::unique_ptr<OpenSSLTicketHandler> handler);
  void setSessionLifecycleCallbacks(std::unique_ptr<SessionLifecycleCallbacks> callbacks);

  bool setAdvertisedNextProtocols(const std::list<std::string>& protocols);
  bool setRandomizedAdvertisedNextProtocols(const std::list<NextProtocolsItem>& items);
  void unsetNextProtocols();
  // The first advertised list joined by ",".
  std::string getAdvertisedNextProtocols() const;
  size_t pickNextProtocols();
  void setAlpnAllowMismatch(bool allowMismatch) { tolerateAlpnMismatch_ = allowMismatch; }

  // Case-insensitive host match against the first `size` characters of a
  // pattern; "*" stands for exactly one label.
  static bool matchName(const char* host, const char* pattern, int size);

 private:
  void commonSetup();
  void clearAdvertisedNextProtocols();

  static int passwordCallback(char* password, int size, int rwflag, void* data);
  static int serverNameCallback(SSL* ssl, int* alert, void* arg);
  static int alpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                                unsigned int inlen, void* arg);
  static int newSessionCallback(SSL* ssl, SSL_SESSION* session);
  static int ticketKeyCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                               EVP_MAC_CTX* macCtx, int encrypt);

  SSL_CTX* ctx_{nullptr};
  SSLVerifyPeerEnum peerVerification_{SSLVerifyPeerEnum::SKIP_VERIFY};
  VerifyClientCertificate clientCertVerification_{VerifyClientCertificate::DONT_ASK};
  VerifyServerCertificate serverCertVerification_{VerifyServerCertificate::SKIP_SERVER_CHECK};
  bool peerNameCheck_{false};
  std::string expectedPeerName_;
  std::shared_ptr<ssl::PasswordCollector> collector_;
  ServerNameCallback serverNameCb_;
  std::vector<ClientHelloCallback> clientHelloCbs_;
  std::unique_ptr<SSLAcceptRunner> acceptRunner_;
  std::unique_ptr<OpenSSLTicketHandler> ticketHandler_;
  std::vector<AdvertisedProtocolList> advertisedNextProtocols_;
  std::vector<int> protocolWeights_;
  std::discrete_distribution<int> protocolPicker_;
  bool tolerateAlpnMismatch_{true};
  std::string cipherListText_;
  std::unique_ptr<SessionLifecycleCallbacks> sessionLifecycleCallbacks_;
};

} // namespace zelko

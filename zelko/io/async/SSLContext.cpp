#include <zelko/io/async/SSLContext.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/io/async/ssl/SSLSessionManager.h>

namespace zelko {

namespace {

constexpr size_t kMaxChainLength = 64;

int contextExDataIndex() {
  static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

[[noreturn]] void throwOpenSSL(const std::string& prefix) {
  int errnoCopy = errno;
  throw std::runtime_error(prefix + SSLContext::getErrors(errnoCopy));
}

std::string joinGroups(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) {
      joined += ':';
    }
    joined += name;
  }
  return joined;
}

// The thread's own generator for weighted ALPN picks.
std::mt19937& threadPrng() {
  thread_local std::mt19937 prng{std::random_device{}()};
  return prng;
}

ssl::BioUniquePtr memoryBioWith(StringPiece text) {
  ssl::BioUniquePtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    throwOpenSSL("BIO_new: ");
  }
  if (text.size() > static_cast<size_t>(INT_MAX) ||
      BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
    throwOpenSSL("BIO_write: ");
  }
  return bio;
}

} // namespace

SSLContext::SSLContext(SSLVersion version) {
  ctx_ = SSL_CTX_new(TLS_method());
  if (ctx_ == nullptr) {
    throwOpenSSL("SSL_CTX_new: ");
  }
  int minVersion = 0;
  switch (version) {
    case SSL3_MIN:
      minVersion = SSL3_VERSION;
      break;
    case TLS1_0_MIN:
      minVersion = TLS1_VERSION;
      break;
    case TLS1_2_MIN:
      minVersion = TLS1_2_VERSION;
      break;
    case TLS1_3_MIN:
      minVersion = TLS1_3_VERSION;
      break;
    default:
      break;
  }
  SSL_CTX_set_min_proto_version(ctx_, minVersion);
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
  acceptRunner_ = std::make_unique<SSLAcceptRunner>();
  commonSetup();
  SSL_CTX_set_tlsext_servername_callback(ctx_, serverNameCallback);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
}

SSLContext::SSLContext(SSL_CTX* ctx) : ctx_(ctx) {
  acceptRunner_ = std::make_unique<SSLAcceptRunner>();
  commonSetup();
  if (SSL_CTX_up_ref(ctx) == 0) {
    ctx_ = nullptr;
    throw std::runtime_error("Failed to increment SSL_CTX refcount");
  }
}

SSLContext::~SSLContext() {
  if (ctx_ != nullptr) {
    // Connections may keep the OpenSSL context alive past us; their
    // callbacks must not find a dead wrapper.
    SSL_CTX_set_ex_data(ctx_, contextExDataIndex(), nullptr);
    SSL_CTX_free(ctx_);
  }
}

void SSLContext::commonSetup() {
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_BOTH | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                           SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_set_ex_data(ctx_, contextExDataIndex(), this);
  SSL_CTX_sess_set_new_cb(ctx_, newSessionCallback);
}

SSLContext* SSLContext::getFromSSLCtx(const SSL_CTX* ctx) {
  return static_cast<SSLContext*>(SSL_CTX_get_ex_data(ctx, contextExDataIndex()));
}

SSL* SSLContext::createSSL() const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    throwOpenSSL("SSL_new: ");
  }
  return ssl;
}

std::string SSLContext::getErrors(int errnoCopy) {
  std::string errors;
  errors.reserve(512);
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    if (!errors.empty()) {
      errors += "; ";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      errors += reason;
    } else {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "SSL error # %08lX", code);
      errors += buf;
    }
  }
  if (errors.empty()) {
    errors = "error code: " + std::to_string(errnoCopy);
  }
  return errors;
}

// ---- protocol settings -----------------------------------------------------

void SSLContext::ciphers(const std::string& ciphers) {
  setCiphersOrThrow(ciphers);
}

void SSLContext::setCiphersOrThrow(const std::string& ciphers) {
  if (SSL_CTX_set_cipher_list(ctx_, ciphers.c_str()) == 0) {
    throwOpenSSL("SSL_CTX_set_cipher_list: ");
  }
  cipherListText_ = ciphers;
}

void SSLContext::setCiphersuitesOrThrow(const std::string& ciphersuites) {
  if (SSL_CTX_set_ciphersuites(ctx_, ciphersuites.c_str()) == 0) {
    throwOpenSSL("SSL_CTX_set_ciphersuites: ");
  }
}

void SSLContext::setSigAlgsOrThrow(const std::string& sigalgs) {
  if (SSL_CTX_set1_sigalgs_list(ctx_, sigalgs.c_str()) == 0) {
    throwOpenSSL("SSL_CTX_set1_sigalgs_list ");
  }
}

void SSLContext::setClientECCurvesList(const std::vector<std::string>& curves) {
  if (curves.empty()) {
    return;
  }
  if (SSL_CTX_set1_groups_list(ctx_, joinGroups(curves).c_str()) == 0) {
    throwOpenSSL("SSL_CTX_set1_curves_list ");
  }
}

void SSLContext::setSupportedGroups(const std::vector<std::string>& groups) {
  if (groups.empty()) {
    return;
  }
  if (SSL_CTX_set1_groups_list(ctx_, joinGroups(groups).c_str()) == 0) {
    throwOpenSSL("SSL_CTX_set1_curves ");
  }
}

void SSLContext::setX509VerifyParam(const X509_VERIFY_PARAM* param) {
  if (param == nullptr) {
    return;
  }
  if (SSL_CTX_set1_param(ctx_, const_cast<X509_VERIFY_PARAM*>(param)) != 1) {
    throwOpenSSL("SSL_CTX_set1_param ");
  }
}

void SSLContext::setServerECCurve(const std::string& curveName) {
  // OpenSSL 3 has no per-context temporary key: the group list carries the
  // one curve instead.
  if (OBJ_sn2nid(curveName.c_str()) == 0) {
    LOG(FATAL) << "Unknown curve name:" << curveName;
  }
  if (SSL_CTX_set1_groups_list(ctx_, curveName.c_str()) == 0) {
    LOG(FATAL) << "Unable to create curve:" << curveName;
  }
}

void SSLContext::setOptions(long options) {
  auto newOptions = SSL_CTX_set_options(ctx_, static_cast<uint64_t>(options));
  if ((newOptions & static_cast<uint64_t>(options)) != static_cast<uint64_t>(options)) {
    throw std::runtime_error("SSL_CTX_set_options failed");
  }
}

void SSLContext::disableTLS13() {
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
}

void SSLContext::setAllowNoDheKex(bool flag) {
  if (flag) {
    SSL_CTX_set_options(ctx_, SSL_OP_ALLOW_NO_DHE_KEX);
  } else {
    SSL_CTX_clear_options(ctx_, SSL_OP_ALLOW_NO_DHE_KEX);
  }
}

void SSLContext::setSessionCacheContext(const std::string& context) {
  SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<unsigned int>(std::min<size_t>(context.size(),
                                                                            SSL_MAX_SID_CTX_LENGTH)));
}

// ---- verification ----------------------------------------------------------

void SSLContext::setVerificationOption(const SSLVerifyPeerEnum& verifyPeer) {
  CHECK(verifyPeer != SSLVerifyPeerEnum::USE_CTX);
  peerVerification_ = verifyPeer;
}

void SSLContext::setVerificationOption(const VerifyClientCertificate& verifyClient) {
  clientCertVerification_ = verifyClient;
}

void SSLContext::setVerificationOption(const VerifyServerCertificate& verifyServer) {
  serverCertVerification_ = verifyServer;
}

int SSLContext::getVerificationMode(const SSLVerifyPeerEnum& verifyPeer) {
  CHECK(verifyPeer != SSLVerifyPeerEnum::USE_CTX);
  switch (verifyPeer) {
    case SSLVerifyPeerEnum::VERIFY_PEER:
      return SSL_VERIFY_PEER;
    case SSLVerifyPeerEnum::VERIFY_PEER_REQUIRE_CERT:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    default:
      return SSL_VERIFY_NONE;
  }
}

int SSLContext::getVerificationMode(const VerifyClientCertificate& verifyClient) {
  switch (verifyClient) {
    case VerifyClientCertificate::REQUIRE_CLIENT_CERT:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    case VerifyClientCertificate::VERIFY_IF_SENT:
      return SSL_VERIFY_PEER;
    default:
      return SSL_VERIFY_NONE;
  }
}

int SSLContext::getVerificationMode(const VerifyServerCertificate& verifyServer) {
  return verifyServer == VerifyServerCertificate::CHECK_SERVER_CERT ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
}

int SSLContext::getVerificationMode() const {
  return getVerificationMode(peerVerification_) | getVerificationMode(clientCertVerification_) |
         getVerificationMode(serverCertVerification_);
}

bool SSLContext::needsPeerVerification() const {
  return getVerificationMode() != 0;
}

void SSLContext::authenticate(bool checkPeerCert, bool checkPeerName, const std::string& peerName) {
  if (checkPeerCert) {
    peerNameCheck_ = checkPeerName;
    expectedPeerName_ = peerName;
    // Without this the connections would see no need to verify and would
    // never set the name to check.
    peerVerification_ = SSLVerifyPeerEnum::VERIFY_PEER_REQUIRE_CERT;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
  } else {
    peerNameCheck_ = false;
    expectedPeerName_.clear();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
}

// ---- certificates and keys -------------------------------------------------

void SSLContext::loadCertificate(const char* path, const char* format) {
  if (path == nullptr || format == nullptr) {
    throw std::invalid_argument("loadCertificateChain: either <path> or <format> is nullptr");
  }
  if (std::strcmp(format, "PEM") != 0) {
    throw std::invalid_argument(std::string("Unsupported certificate format: ") + format);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx_, path) != 1) {
    throwOpenSSL(std::string("SSL_CTX_use_certificate_chain_file: ") + path + ": ");
  }
}

void SSLContext::loadCertificateFromBufferPEM(StringPiece cert) {
  if (cert.data() == nullptr) {
    throw std::invalid_argument("loadCertificate: <cert> is nullptr");
  }
  auto bio = memoryBioWith(cert);
  ssl::X509UniquePtr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    throwOpenSSL("PEM_read_bio_X509: ");
  }
  if (SSL_CTX_use_certificate(ctx_, leaf.get()) == 0) {
    throwOpenSSL("SSL_CTX_use_certificate: ");
  }
  for (size_t i = 0; i < kMaxChainLength; ++i) {
    ssl::X509UniquePtr next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!next) {
      ERR_clear_error();
      return;
    }
    if (SSL_CTX_add1_chain_cert(ctx_, next.get()) == 0) {
      throwOpenSSL("SSL_CTX_add0_chain_cert: ");
    }
  }
  throw std::runtime_error("loadCertificateFromBufferPEM(): Too many certificates in chain");
}

void SSLContext::loadPrivateKey(const char* path, const char* format) {
  if (path == nullptr || format == nullptr) {
    throw std::invalid_argument("loadPrivateKey: either <path> or <format> is nullptr");
  }
  if (std::strcmp(format, "PEM") != 0) {
    throw std::invalid_argument(std::string("Unsupported private key format: ") + format);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, path, SSL_FILETYPE_PEM) == 0) {
    throwOpenSSL("SSL_CTX_use_PrivateKey_file: ");
  }
}

void SSLContext::loadPrivateKeyFromBufferPEM(StringPiece pkey) {
  if (pkey.data() == nullptr) {
    throw std::invalid_argument("loadPrivateKey: <pkey> is nullptr");
  }
  auto bio = memoryBioWith(pkey);
  // No pass phrase for a key in memory; without a callback of its own
  // OpenSSL would ask the terminal.
  auto noPassPhrase = [](char*, int, int, void*) { return 0; };
  ssl::EvpPkeyUniquePtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) {
    throwOpenSSL("PEM_read_bio_PrivateKey: ");
  }
  if (SSL_CTX_use_PrivateKey(ctx_, key.get()) == 0) {
    throwOpenSSL("SSL_CTX_use_PrivateKey: ");
  }
}

void SSLContext::loadCertKeyPairFromBufferPEM(StringPiece cert, StringPiece pkey) {
  loadCertificateFromBufferPEM(cert);
  loadPrivateKeyFromBufferPEM(pkey);
  if (!isCertKeyPairValid()) {
    throw std::runtime_error("SSL certificate and private key do not match");
  }
}

void SSLContext::setCertChainKeyPair(const std::vector<ssl::X509UniquePtr>& chain, const ssl::EvpPkeyUniquePtr& key) {
  if (chain.empty()) {
    throw std::invalid_argument("Empty certificate chain provided");
  }
  if (chain.size() > kMaxChainLength + 1) {
    throw std::invalid_argument("Too many certificates in chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx_, key.get()) == 0) {
    throwOpenSSL("SSL_CTX_use_PrivateKey: ");
  }
  if (SSL_CTX_use_certificate(ctx_, chain.front().get()) == 0) {
    throwOpenSSL("SSL_CTX_use_certificate: ");
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx_, chain[i].get()) == 0) {
      throwOpenSSL("SSL_CTX_add0_chain_cert: ");
    }
  }
  if (!isCertKeyPairValid()) {
    throw std::runtime_error("SSL certificate and private key do not match");
  }
}

void SSLContext::loadCertKeyPairFromFiles(const char* certPath, const char* keyPath, const char* certFormat,
                                          const char* keyFormat) {
  loadCertificate(certPath, certFormat);
  loadPrivateKey(keyPath, keyFormat);
  if (!isCertKeyPairValid()) {
    throw std::runtime_error("SSL certificate and private key do not match");
  }
}

bool SSLContext::isCertKeyPairValid() const {
  bool valid = SSL_CTX_check_private_key(ctx_) == 1;
  ERR_clear_error();
  return valid;
}

void SSLContext::loadTrustedCertificates(const char* path) {
  if (path == nullptr) {
    throw std::invalid_argument("loadTrustedCertificates: <path> is nullptr");
  }
  if (SSL_CTX_load_verify_locations(ctx_, path, nullptr) == 0) {
    throwOpenSSL("SSL_CTX_load_verify_locations: ");
  }
  ERR_clear_error();
}

void SSLContext::loadTrustedCertificates(X509_STORE* store) {
  SSL_CTX_set_cert_store(ctx_, store);
}

void SSLContext::setSupportedClientCertificateAuthorityNames(std::vector<ssl::X509NameUniquePtr> names) {
  STACK_OF(X509_NAME)* stack = sk_X509_NAME_new_null();
  if (stack == nullptr) {
    throw std::runtime_error("SSLContext::setSupportedClientCertificateAuthorityNames failed to allocate name list");
  }
  for (auto& name : names) {
    if (sk_X509_NAME_push(stack, name.get()) == 0) {
      sk_X509_NAME_pop_free(stack, X509_NAME_free);
      throw std::runtime_error("SSLContext::setSupportedClientCertificateAuthorityNames failed to add X509_NAME");
    }
    (void)name.release();
  }
  SSL_CTX_set_client_CA_list(ctx_, stack);
}

// ---- pass phrases ----------------------------------------------------------

void SSLContext::passwordCollector(std::shared_ptr<ssl::PasswordCollector> collector) {
  if (!collector) {
    LOG(ERROR) << "passwordCollector: ignore invalid password collector";
    return;
  }
  collector_ = std::move(collector);
  SSL_CTX_set_default_passwd_cb(ctx_, passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
}

int SSLContext::passwordCallback(char* password, int size, int /* rwflag */, void* data) {
  auto* context = static_cast<SSLContext*>(data);
  if (context == nullptr || !context->passwordCollector() || size <= 0) {
    return 0;
  }
  std::string userPassword;
  try {
    context->passwordCollector()->getPassword(userPassword, size);
  } catch (const std::exception& ex) {
    LOG(ERROR) << "passwordCollector " << context->passwordCollector()->describe() << " failed: " << ex.what();
    OPENSSL_cleanse(userPassword.data(), userPassword.size());
    return 0;
  }
  auto length = std::min(userPassword.size(), static_cast<size_t>(size));
  std::memcpy(password, userPassword.data(), length);
  // The phrase must not linger in freed heap memory.
  OPENSSL_cleanse(userPassword.data(), userPassword.size());
  return static_cast<int>(length);
}

// ---- callbacks -------------------------------------------------------------

void SSLContext::setServerNameCallback(const ServerNameCallback& cb) {
  serverNameCb_ = cb;
}

void SSLContext::addClientHelloCallback(const ClientHelloCallback& cb) {
  clientHelloCbs_.push_back(cb);
}

void SSLContext::setTicketHandler(std::unique_ptr<OpenSSLTicketHandler> handler) {
  ticketHandler_ = std::move(handler);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx_, ticketKeyCallback);
}

void SSLContext::setSessionLifecycleCallbacks(std::unique_ptr<SessionLifecycleCallbacks> callbacks) {
  sessionLifecycleCallbacks_ = std::move(callbacks);
}

int SSLContext::serverNameCallback(SSL* ssl, int* alert, void* arg) {
  auto* context = static_cast<SSLContext*>(arg);
  if (context == nullptr) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // Exceptions must not unwind through OpenSSL's frames: a failing
  // callback fails this handshake.
  try {
    for (auto& cb : context->clientHelloCbs_) {
      cb(ssl);
    }
    if (!context->serverNameCb_) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    switch (context->serverNameCb_(ssl)) {
      case NAME_MATCHED:
        return SSL_TLSEXT_ERR_OK;
      case NAME_UNMATCHED:
        return SSL_TLSEXT_ERR_NOACK;
      case NAME_UNMATCHED_ALERT:
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
  } catch (const std::exception& ex) {
    LOG(ERROR) << "SSLContext: server name callback failed: " << ex.what();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  CHECK(false);
  return SSL_TLSEXT_ERR_NOACK;
}

int SSLContext::newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  SSLContext* context = getFromSSLCtx(SSL_get_SSL_CTX(ssl));
  if (context != nullptr && context->sessionLifecycleCallbacks_) {
    SSL_SESSION_up_ref(session);
    context->sessionLifecycleCallbacks_->onNewSession(ssl, ssl::SSLSessionUniquePtr(session));
  }
  if (auto* manager = ssl::SSLSessionManager::getFromSSL(ssl)) {
    manager->onNewSession(ssl::SSLSessionUniquePtr(session));
  } else {
    SSL_SESSION_free(session);
  }
  return 1;
}

int SSLContext::ticketKeyCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                                  EVP_MAC_CTX* macCtx, int encrypt) {
  SSLContext* context = getFromSSLCtx(SSL_get_SSL_CTX(ssl));
  if (context == nullptr || !context->ticketHandler_) {
    LOG(FATAL) << "Null OpenSSLTicketHandler in callback";
  }
  return context->ticketHandler_->ticketCallback(ssl, keyName, iv, cipherCtx, macCtx, encrypt);
}

// ---- ALPN ------------------------------------------------------------------

void SSLContext::clearAdvertisedNextProtocols() {
  advertisedNextProtocols_.clear();
  protocolWeights_.clear();
  SSL_CTX_set_alpn_select_cb(ctx_, nullptr, nullptr);
  SSL_CTX_set_alpn_protos(ctx_, nullptr, 0);
  ERR_clear_error();
}

void SSLContext::unsetNextProtocols() {
  clearAdvertisedNextProtocols();
}

bool SSLContext::setAdvertisedNextProtocols(const std::list<std::string>& protocols) {
  return setRandomizedAdvertisedNextProtocols({NextProtocolsItem{1, protocols}});
}

bool SSLContext::setRandomizedAdvertisedNextProtocols(const std::list<NextProtocolsItem>& items) {
  clearAdvertisedNextProtocols();
  if (items.empty()) {
    return false;
  }
  uint32_t total = 0;
  for (const auto& item : items) {
    if (item.protocols.empty()) {
      continue;
    }
    size_t length = 0;
    for (const auto& protocol : item.protocols) {
      if (protocol.size() > 255) {
        clearAdvertisedNextProtocols();
        return false;
      }
      length += protocol.size() + 1;
    }
    AdvertisedProtocolList list;
    list.wire = std::make_unique<unsigned char[]>(length);
    list.length = static_cast<uint32_t>(length);
    unsigned char* out = list.wire.get();
    for (const auto& protocol : item.protocols) {
      *out++ = static_cast<unsigned char>(protocol.size());
      std::memcpy(out, protocol.data(), protocol.size());
      out += protocol.size();
    }
    advertisedNextProtocols_.push_back(std::move(list));
    protocolWeights_.push_back(item.weight);
    total += static_cast<uint32_t>(item.weight);
  }
  if (total == 0) {
    clearAdvertisedNextProtocols();
    return false;
  }
  protocolPicker_ = std::discrete_distribution<int>(protocolWeights_.begin(), protocolWeights_.end());
  SSL_CTX_set_alpn_select_cb(ctx_, alpnSelectCallback, this);
  const auto& first = advertisedNextProtocols_.front();
  return SSL_CTX_set_alpn_protos(ctx_, first.wire.get(), first.length) == 0;
}

std::string SSLContext::getAdvertisedNextProtocols() const {
  std::string text;
  if (advertisedNextProtocols_.empty()) {
    return text;
  }
  const auto& first = advertisedNextProtocols_.front();
  for (uint32_t i = 0; i < first.length;) {
    uint32_t length = first.wire[i++];
    if (!text.empty()) {
      text += ',';
    }
    text.append(reinterpret_cast<const char*>(first.wire.get() + i), std::min(length, first.length - i));
    i += length;
  }
  return text;
}

size_t SSLContext::pickNextProtocols() {
  CHECK(!advertisedNextProtocols_.empty()) << "Failed to pickNextProtocols";
  return static_cast<size_t>(protocolPicker_(threadPrng()));
}

int SSLContext::alpnSelectCallback(SSL* /* ssl */, const unsigned char** out, unsigned char* outlen,
                                   const unsigned char* in, unsigned int inlen, void* arg) {
  auto* context = static_cast<SSLContext*>(arg);
  CHECK(context);
  if (context->advertisedNextProtocols_.empty()) {
    *out = nullptr;
    *outlen = 0;
    return SSL_TLSEXT_ERR_OK;
  }
  const auto& list = context->advertisedNextProtocols_[context->pickNextProtocols()];
  // An empty client list can make older library versions read past it.
  int result = inlen == 0 ? OPENSSL_NPN_NO_OVERLAP
                          : SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, list.wire.get(),
                                                  list.length, in, inlen);
  if (result == OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_OK;
  }
  return context->tolerateAlpnMismatch_ ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

bool SSLContext::matchName(const char* host, const char* pattern, int size) {
  int i = 0;
  int j = 0;
  while (i < size && host[j] != '\0') {
    if (std::toupper(static_cast<unsigned char>(pattern[i])) == std::toupper(static_cast<unsigned char>(host[j]))) {
      ++i;
      ++j;
      continue;
    }
    if (pattern[i] == '*') {
      while (host[j] != '.' && host[j] != '\0') {
        ++j;
      }
      ++i;
      continue;
    }
    break;
  }
  return i == size && host[j] == '\0';
}

} // namespace zelko

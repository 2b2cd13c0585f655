#include <zelko/io/async/AsyncSSLSocket.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/io/Cursor.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/IOBufQueue.h>
#include <zelko/io/async/AsyncPipe.h>
#include <zelko/io/async/Request.h>
#include <zelko/io/async/ssl/OpenSSLUtils.h>
#include <zelko/net/NetOps.h>

namespace zelko {

namespace {

constexpr uint16_t kRead = EventHandler::READ;
constexpr uint16_t kWrite = EventHandler::WRITE;
constexpr size_t kMaxReadSize = INT_MAX;
constexpr size_t kStackCombineLimit = 2048;

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    auto owned = ssl::OpenSSLUtils::newSocketBioMethod();
    return owned.release();
  }();
  return method;
}

// Detached sockets sit on this context; creation and every context swap
// of attach and detach are serialised by one lock.
std::mutex& contextSwapLock() {
  static std::mutex lock;
  return lock;
}

SSL_CTX* defaultDetachedContext() {
  static SSLContext* ctx = new SSLContext(SSLContext::TLS1_2_MIN);
  return ctx->opensslContext();
}

const char* orUnknown(const char* text) {
  return text != nullptr ? text : "(unknown)";
}

} // namespace

bool AsyncSSLSocket::Timeout::scheduleTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return AsyncTimeout::scheduleTimeout(timeout, RequestContext::saveContext());
}

// ---- construction ------------------------------------------------------------

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, Options&& options)
    : AsyncSocket(evb),
      server_(options.isServer),
      ctx_(std::move(ctx)),
      certificateIdentityVerifier_(std::move(options.verifier)),
      handshakeTimeout_(this, evb),
      connectionTimeout_(this, evb) {
  init();
  if (options.startPlaintext) {
    sslState_ = PLAINTEXT;
  }
  tlsextHostname_ = std::move(options.serverName);
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, AsyncSocket::UniquePtr oldSocket,
                               Options&& options)
    : AsyncSocket(std::move(oldSocket)),
      server_(options.isServer),
      ctx_(std::move(ctx)),
      certificateIdentityVerifier_(std::move(options.verifier)),
      handshakeTimeout_(this, getEventBase()),
      connectionTimeout_(this, getEventBase()) {
  disableTransparentTls();
  init();
  if (options.startPlaintext) {
    sslState_ = PLAINTEXT;
  }
  tlsextHostname_ = std::move(options.serverName);
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, bool deferSecurityNegotiation)
    : AsyncSocket(evb), ctx_(std::move(ctx)), handshakeTimeout_(this, evb), connectionTimeout_(this, evb) {
  init();
  if (deferSecurityNegotiation) {
    sslState_ = PLAINTEXT;
  }
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, const std::string& serverName,
                               bool deferSecurityNegotiation)
    : AsyncSSLSocket(std::move(ctx), evb, deferSecurityNegotiation) {
  tlsextHostname_ = serverName;
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, NetworkSocket fd, bool server,
                               bool deferSecurityNegotiation, const SocketAddress* peerAddress)
    : AsyncSocket(evb, fd, 0, peerAddress),
      server_(server),
      ctx_(std::move(ctx)),
      handshakeTimeout_(this, evb),
      connectionTimeout_(this, evb) {
  disableTransparentTls();
  init();
  if (deferSecurityNegotiation) {
    sslState_ = PLAINTEXT;
  }
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, NetworkSocket fd,
                               const std::string& serverName, bool deferSecurityNegotiation,
                               const SocketAddress* peerAddress)
    : AsyncSSLSocket(std::move(ctx), evb, fd, false, deferSecurityNegotiation, peerAddress) {
  tlsextHostname_ = serverName;
}

AsyncSSLSocket::AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, AsyncSocket::UniquePtr oldSocket, bool server,
                               bool deferSecurityNegotiation)
    : AsyncSocket(std::move(oldSocket)),
      server_(server),
      ctx_(std::move(ctx)),
      handshakeTimeout_(this, getEventBase()),
      connectionTimeout_(this, getEventBase()) {
  disableTransparentTls();
  init();
  if (deferSecurityNegotiation) {
    sslState_ = PLAINTEXT;
  }
}

class AsyncSSLSocket::DefaultOpenSSLAsyncFinishCallback : public AsyncReader::ReadCallback {
 public:
  DefaultOpenSSLAsyncFinishCallback(AsyncPipeReader::UniquePtr reader, AsyncSSLSocket* sslSocket,
                                    DestructorGuard guard)
      : pipeReader_(std::move(reader)), sslSocket_(sslSocket), guard_(std::move(guard)) {}
  ~DefaultOpenSSLAsyncFinishCallback() override { pipeReader_->setReadCB(nullptr); }

  void getReadBuffer(void** bufReturn, size_t* lenReturn) override {
    *bufReturn = &byte_;
    *lenReturn = 1;
  }
  void readDataAvailable(size_t len) noexcept override {
    CHECK_EQ(len, 1u) << "len == 1u";
    // Out of the socket's hands before the restart, so that a handshake
    // that has to wait again installs a successor with a reader of its
    // own; this one ends when the call returns.
    std::unique_ptr<DefaultOpenSSLAsyncFinishCallback> self;
    if (sslSocket_->asyncOperationFinishCallback_.get() == this) {
      self = std::move(sslSocket_->asyncOperationFinishCallback_);
    }
    sslSocket_->restartAfterAsyncJob();
    pipeReader_->setReadCB(nullptr);
  }
  bool isBufferMovable() noexcept override { return false; }
  void readBufferAvailable(std::unique_ptr<IOBuf> /* readBuf */) noexcept override {}
  void readEOF() noexcept override {}
  void readErr(const AsyncSocketException& /* ex */) noexcept override {}

 private:
  uint8_t byte_{0};
  AsyncPipeReader::UniquePtr pipeReader_;
  AsyncSSLSocket* sslSocket_;
  DestructorGuard guard_;
};

AsyncSSLSocket::~AsyncSSLSocket() {
  VLOG(3) << "actual destruction of AsyncSSLSocket(this=" << this << ", evb=" << eventBase_ << ", fd=" << fd_
          << ", state=" << int(state_) << ", sslState=" << sslState_ << ", events=" << eventFlags_ << ")";
}

void AsyncSSLSocket::init() {
  // TLS records are read and written by our own BIO over readiness events;
  // the io_uring handles would move plaintext past the TLS layer.
  useReadinessMode();
  prepareBioMethod();
  SSL_CTX* ctx = ctx_->opensslContext();
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  if (server_) {
    SSL_CTX_set_info_callback(ctx, sslInfoCallback);
  }
}

void AsyncSSLSocket::prepareBioMethod() {
  static const bool prepared = [] {
    BIO_METHOD* method = socketBioMethod();
    if (method != nullptr) {
      ssl::OpenSSLUtils::setCustomBioWriteMethod(method, bioWrite);
      ssl::OpenSSLUtils::setCustomBioReadMethod(method, bioRead);
    }
    return true;
  }();
  (void)prepared;
}

int AsyncSSLSocket::getSSLExDataIndex() {
  static const int index =
      SSL_get_ex_new_index(0, const_cast<char*>("AsyncSSLSocket data index"), nullptr, nullptr, nullptr);
  return index;
}

AsyncSSLSocket* AsyncSSLSocket::getFromSSL(const SSL* ssl) {
  return static_cast<AsyncSSLSocket*>(SSL_get_ex_data(ssl, getSSLExDataIndex()));
}

// ---- TLS object ----------------------------------------------------------------

void AsyncSSLSocket::ensureSSL() {
  if (!ssl_) {
    createSSL();
  }
}

bool AsyncSSLSocket::createSSL() {
  try {
    ssl_.reset(ctx_->createSSL());
  } catch (const std::exception& e) {
    sslState_ = FAILED;
    LOG(ERROR) << "AsyncSSLSocket::createSSL(this=" << this << ", fd=" << fd_ << "): " << e.what();
    failHandshake(__func__,
                  AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, "error calling SSLContext::createSSL()"));
    return false;
  }
  if (!setupSSLBio()) {
    sslState_ = FAILED;
    failHandshake(__func__, AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, "error creating SSL bio"));
    return false;
  }
  SSL_set_ex_data(ssl_.get(), getSSLExDataIndex(), this);
  // One receive brings in as many records as are there instead of two
  // receives per record.
  SSL_set_read_ahead(ssl_.get(), 1);
  if (!applyVerificationOptions(ssl_.get())) {
    sslState_ = FAILED;
    failHandshake(__func__, AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                                                 "error applying the SSL verification options"));
    return false;
  }
  return true;
}

bool AsyncSSLSocket::setupSSLBio() {
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) {
    return false;
  }
  ssl::OpenSSLUtils::setBioAppData(bio, this);
  ssl::OpenSSLUtils::setBioFd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl_.get(), bio, bio);
  return true;
}

// ---- peer verification -----------------------------------------------------------

bool AsyncSSLSocket::applyVerificationOptions(SSL* ssl) {
  switch (verifyPeer_) {
    case SSLContext::SSLVerifyPeerEnum::VERIFY_PEER:
    case SSLContext::SSLVerifyPeerEnum::VERIFY_PEER_REQUIRE_CERT:
      SSL_set_verify(ssl, SSLContext::getVerificationMode(verifyPeer_), sslVerifyCallback);
      return true;
    case SSLContext::SSLVerifyPeerEnum::SKIP_VERIFY:
      return true;
    case SSLContext::SSLVerifyPeerEnum::USE_CTX:
      break;
  }
  if (!ctx_->needsPeerVerification()) {
    return true;
  }
  if (ctx_->peerNameCheck()) {
    const std::string& name = ctx_->expectedPeerName().empty() ? tlsextHostname_ : ctx_->expectedPeerName();
    // No name to check must not mean no check.
    if (name.empty()) {
      LOG(ERROR) << "AsyncSSLSocket(this=" << this << ", fd=" << fd_
                 << "): peer name check asked for but there is no name to check";
      return false;
    }
    if (X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), name.c_str(), name.size()) == 0) {
      return false;
    }
  }
  SSL_set_verify(ssl, ctx_->getVerificationMode(), sslVerifyCallback);
  return true;
}

bool AsyncSSLSocket::needsPeerVerification() const {
  switch (verifyPeer_) {
    case SSLContext::SSLVerifyPeerEnum::VERIFY_PEER:
    case SSLContext::SSLVerifyPeerEnum::VERIFY_PEER_REQUIRE_CERT:
      return true;
    case SSLContext::SSLVerifyPeerEnum::SKIP_VERIFY:
      return false;
    case SSLContext::SSLVerifyPeerEnum::USE_CTX:
      break;
  }
  return ctx_->needsPeerVerification();
}

int AsyncSSLSocket::sslVerifyCallback(int preverifyOk, X509_STORE_CTX* x509Ctx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x509Ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  AsyncSSLSocket* self = ssl != nullptr ? getFromSSL(ssl) : nullptr;
  if (self == nullptr) {
    return 0;
  }
  VLOG(3) << "AsyncSSLSocket::sslVerifyCallback() this=" << self << ", fd=" << self->fd_
          << ", preverifyOk=" << preverifyOk;
  if (self->handshakeCallback_ != nullptr) {
    bool ok = self->handshakeCallback_->handshakeVer(self, preverifyOk != 0, x509Ctx);
    if (ok != (preverifyOk != 0)) {
      return ok ? 1 : 0;
    }
  }
  if (self->certificateIdentityVerifier_) {
    preverifyOk = self->certificateIdentityVerifier_->verifyChainEntry(preverifyOk != 0, x509Ctx) ? 1 : 0;
  }
  if (preverifyOk == 0) {
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(x509Ctx) != 0 || !self->certificateIdentityVerifier_) {
    return 1;
  }
  X509* leaf = X509_STORE_CTX_get_current_cert(x509Ctx);
  X509_up_ref(leaf);
  ssl::BasicTransportCertificate certificate(ssl::OpenSSLUtils::getCommonName(leaf), ssl::X509UniquePtr(leaf));
  // Nothing may unwind through OpenSSL: any failure is a rejection.
  try {
    auto verified = self->certificateIdentityVerifier_->verifyLeafIdentity(certificate);
    self->setPeerCertificate(std::move(verified));
    return 1;
  } catch (const CertificateIdentityVerifierException& ex) {
    LOG(ERROR) << "AsyncSSLSocket::sslVerifyCallback(this=" << self << ", fd=" << self->fd_
               << ") Failed to verify leaf certificate identity(ies): " << ex.what();
  } catch (const std::exception& ex) {
    LOG(ERROR) << "AsyncSSLSocket::sslVerifyCallback(this=" << self << ", fd=" << self->fd_
               << ") identity verifier failed: " << ex.what();
  } catch (...) {
    LOG(ERROR) << "AsyncSSLSocket::sslVerifyCallback(this=" << self << ", fd=" << self->fd_
               << ") identity verifier failed";
  }
  return 0;
}

const AsyncTransportCertificate* AsyncSSLSocket::getPeerCertificate() const {
  if (const auto* cert = AsyncSocket::getPeerCertificate()) {
    return cert;
  }
  if (!ssl_) {
    return nullptr;
  }
  X509* peer = SSL_get1_peer_certificate(ssl_.get());
  if (peer == nullptr) {
    return nullptr;
  }
  auto* self = const_cast<AsyncSSLSocket*>(this);
  self->setPeerCertificate(std::make_unique<ssl::BasicTransportCertificate>(ssl::OpenSSLUtils::getCommonName(peer),
                                                                            ssl::X509UniquePtr(peer)));
  return AsyncSocket::getPeerCertificate();
}

const AsyncTransportCertificate* AsyncSSLSocket::getSelfCertificate() const {
  if (const auto* cert = AsyncSocket::getSelfCertificate()) {
    return cert;
  }
  if (!ssl_) {
    return nullptr;
  }
  X509* own = SSL_get_certificate(ssl_.get());
  if (own == nullptr) {
    return nullptr;
  }
  X509_up_ref(own);
  auto* self = const_cast<AsyncSSLSocket*>(this);
  self->setSelfCertificate(std::make_unique<ssl::BasicTransportCertificate>(ssl::OpenSSLUtils::getCommonName(own),
                                                                            ssl::X509UniquePtr(own)));
  return AsyncSocket::getSelfCertificate();
}

// ---- client handshake --------------------------------------------------------------

void AsyncSSLSocket::sslConn(HandshakeCB* callback, std::chrono::milliseconds timeout,
                             const SSLContext::SSLVerifyPeerEnum& verifyPeer) {
  DestructorGuard dg(this);
  if (cacheAddrOnFailure_) {
    cacheAddresses();
  }
  verifyPeer_ = verifyPeer;
  if (server_ || (sslState_ != NOT_STARTED && sslState_ != PLAINTEXT) || handshakeCallback_ != nullptr) {
    invalidState(callback);
    return;
  }
  sslState_ = CONNECTING;
  handshakeCallback_ = callback;
  if (!createSSL()) {
    return;
  }
  if (!needsPeerVerification()) {
    LOG(WARNING) << "AsyncSSLSocket(this=" << this << ", fd=" << fd_
                 << "): client handshake without peer verification";
  }
  if (!encodedAlpn_.empty() &&
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(encodedAlpn_.data()),
                          static_cast<unsigned>(encodedAlpn_.size())) != 0) {
    failHandshake(__func__,
                  AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, "error setting SSL alpn protos"));
    return;
  }
  AsyncSocket::setZeroCopy(false);
  auto session = sessionManager_.getRawSession();
  if (session) {
    sessionResumptionAttempted_ = true;
    SSL_set_session(ssl_.get(), session.get());
  }
  if (!tlsextHostname_.empty()) {
    SSL_set_tlsext_host_name(ssl_.get(), tlsextHostname_.c_str());
  }
  sessionManager_.attachToSSL(ssl_.get());
  handshakeConnectTimeout_ = timeout;
  startSSLConnect();
}

void AsyncSSLSocket::startSSLConnect() {
  handshakeStartTime_ = handshakeEndTime_ = std::chrono::steady_clock::now();
  if (handshakeConnectTimeout_.count() > 0) {
    handshakeTimeout_.scheduleTimeout(handshakeConnectTimeout_);
  }
  handleConnect();
}

void AsyncSSLSocket::handleConnect() noexcept {
  VLOG(3) << "AsyncSSLSocket::handleConnect() this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
          << ", sslState=" << sslState_ << ", events=" << eventFlags_;
  if (state_ == StateEnum::CONNECTING) {
    AsyncSocket::handleConnect();
    return;
  }
  if (state_ != StateEnum::ESTABLISHED || sslState_ != CONNECTING) {
    return;
  }
  DestructorGuard dg(this);
  int ret = SSL_connect(ssl_.get());
  if (ret <= 0) {
    int errnoCopy = errno;
    int sslError = 0;
    unsigned long errError = 0;
    if (willBlock(ret, &sslError, &errError)) {
      if (state_ == StateEnum::CONNECTING) {
        handshakeTimeout_.cancelTimeout();
      }
      return;
    }
    sslState_ = FAILED;
    failHandshake(__func__, SSLException(sslError, errError, ret, errnoCopy));
    return;
  }
  handshakeSucceeded("connected");
}

// ---- server handshake -------------------------------------------------------------

void AsyncSSLSocket::sslAccept(HandshakeCB* callback, std::chrono::milliseconds timeout,
                               const SSLContext::SSLVerifyPeerEnum& verifyPeer) {
  DestructorGuard dg(this);
  verifyPeer_ = verifyPeer;
  if (!server_ || (sslState_ != NOT_STARTED && sslState_ != PLAINTEXT) || handshakeCallback_ != nullptr) {
    invalidState(callback);
    return;
  }
  if (cacheAddrOnFailure_) {
    cacheAddresses();
  }
  AsyncSocket::setZeroCopy(false);
  handshakeStartTime_ = handshakeEndTime_ = std::chrono::steady_clock::now();
  sslState_ = ACCEPTING;
  handshakeCallback_ = callback;
  if (timeout.count() > 0) {
    handshakeTimeout_.scheduleTimeout(timeout);
  }
  if (!updateEventRegistration(kRead, kWrite)) {
    return;
  }
  checkForImmediateRead();
}

void AsyncSSLSocket::handleAccept() noexcept {
  VLOG(3) << "AsyncSSLSocket::handleAccept() this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
          << ", sslState=" << sslState_ << ", events=" << eventFlags_;
  DestructorGuard dg(this);
  if (!ssl_ && !createSSL()) {
    return;
  }
  if (server_ && parseClientHello_) {
    SSL_set_msg_callback(ssl_.get(), &AsyncSSLSocket::clientHelloParsingCallback);
    SSL_set_msg_callback_arg(ssl_.get(), this);
  }
  if (!updateEventRegistration(0, kRead | kWrite)) {
    return;
  }
  ctx_->acceptRunner()->run(
      [this, dg]() {
        sslAcceptRunning_ = true;
        return SSL_accept(ssl_.get());
      },
      [this, dg](int ret) {
        sslAcceptRunning_ = false;
        handleReturnFromSSLAccept(ret);
      });
}

void AsyncSSLSocket::handleReturnFromSSLAccept(int ret) {
  if (sslState_ != ACCEPTING) {
    return;
  }
  if (ret <= 0) {
    VLOG(3) << "SSL_accept returned: " << ret;
    int errnoCopy = errno;
    int sslError = 0;
    unsigned long errError = 0;
    if (willBlock(ret, &sslError, &errError)) {
      return;
    }
    sslState_ = FAILED;
    failHandshake(__func__, SSLException(sslError, errError, ret, errnoCopy));
    return;
  }
  handshakeSucceeded("accepted");
}

void AsyncSSLSocket::handshakeSucceeded(const char* what) {
  handshakeComplete_ = true;
  if (!updateEventRegistration(0, kRead | kWrite)) {
    return;
  }
  sslState_ = ESTABLISHED;
  VLOG(3) << "AsyncSSLSocket " << this << ": fd " << fd_ << " successfully " << what << "; state=" << int(state_)
          << ", sslState=" << sslState_ << ", events=" << eventFlags_;
  EventBase* originalEventBase = eventBase_;
  invokeHandshakeCB();
  if (eventBase_ == originalEventBase) {
    AsyncSocket::handleInitialReadWrite();
  }
}

void AsyncSSLSocket::restartSSLAccept() {
  VLOG(3) << "AsyncSSLSocket::restartSSLAccept() this=" << this << ", fd=" << fd_ << ", sslState=" << sslState_;
  resumeParkedHandshake(true);
}

void AsyncSSLSocket::restartAfterAsyncJob() {
  if (server_) {
    restartSSLAccept();
    return;
  }
  // A client's own key can run as a job as well (a client certificate):
  // its handshake resumes as the connect it is.
  VLOG(3) << "AsyncSSLSocket::restartAfterAsyncJob() this=" << this << ", fd=" << fd_ << ", sslState=" << sslState_;
  resumeParkedHandshake(false);
}

void AsyncSSLSocket::resumeParkedHandshake(bool accept) {
  DestructorGuard dg(this);
  if (sslState_ == CLOSED) {
    releaseAbandonedAsyncJob();
    return;
  }
  if (sslState_ == FAILED) {
    // The handshake timer fired while the handshake was parked.
    failHandshake(__func__, AsyncSocketException(AsyncSocketException::TIMED_OUT,
                                                 accept ? std::string("SSL accept timed out")
                                                        : fmt::format("SSL connect timed out after {}ms",
                                                                      handshakeConnectTimeout_.count())));
    releaseAbandonedAsyncJob();
    return;
  }
  if (accept) {
    sslState_ = ACCEPTING;
    handleAccept();
  } else {
    sslState_ = CONNECTING;
    handleConnect();
  }
}

void AsyncSSLSocket::releaseAbandonedAsyncJob() {
  if (!ssl_ || SSL_waiting_for_async(ssl_.get()) != 1) {
    return;
  }
  // OpenSSL frees a paused job only once it has run to its end, not with
  // the TLS object. The connection is already closed: the job's reads
  // and writes fail at once and it ends in an error nobody waits for.
  if (BIO* rbio = SSL_get_rbio(ssl_.get())) {
    ssl::OpenSSLUtils::setBioFd(rbio, NetworkSocket(), BIO_NOCLOSE);
  }
  SSL_do_handshake(ssl_.get());
  ERR_clear_error();
}

bool AsyncSSLSocket::willBlock(int ret, int* sslErrorOut, unsigned long* errErrorOut) noexcept {
  *errErrorOut = 0;
  int error = *sslErrorOut = sslGetErrorImpl(ssl_.get(), ret);
  if (error == SSL_ERROR_WANT_READ) {
    updateEventRegistration(kRead, kWrite);
    return true;
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    VLOG(3) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
            << ", events=" << eventFlags_ << "): SSL_ERROR_WANT_WRITE";
    updateEventRegistration(kWrite, kRead);
    return true;
  }
  if (error == SSL_ERROR_WANT_ASYNC || error == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
    // Parked: the handshake timer keeps running; the job's descriptor or
    // the owner's restartSSLAccept resumes it.
    sslState_ = ASYNC_WAIT;
    updateEventRegistration(0, kRead | kWrite);
    return error == SSL_ERROR_WANT_CLIENT_HELLO_CB || waitForAsyncJob();
  }
  unsigned long lastError = *errErrorOut = ERR_get_error();
  ERR_clear_error();
  VLOG(6) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
          << ", events=" << std::hex << eventFlags_ << "): SSL error: " << error << ", errno: " << errno
          << ", ret: " << ret << ", read: " << BIO_number_read(SSL_get_rbio(ssl_.get()))
          << ", written: " << BIO_number_written(SSL_get_wbio(ssl_.get()))
          << ", func: " << orUnknown(ERR_lib_error_string(lastError))
          << ", reason: " << orUnknown(ERR_reason_error_string(lastError)) << std::dec;
  return false;
}

bool AsyncSSLSocket::waitForAsyncJob() noexcept {
  size_t numFds = 0;
  if (SSL_get_all_async_fds(ssl_.get(), nullptr, &numFds) <= 0) {
    VLOG(3) << "SSL_ERROR_WANT_ASYNC but no async FDs set!";
    return false;
  }
  if (numFds != 1) {
    VLOG(3) << "SSL_ERROR_WANT_ASYNC expected exactly 1 async fd, got " << numFds;
    return false;
  }
  OSSL_ASYNC_FD asyncFd;
  if (SSL_get_all_async_fds(ssl_.get(), &asyncFd, &numFds) <= 0) {
    VLOG(3) << "SSL_ERROR_WANT_ASYNC cant get async fd";
    return false;
  }
  auto reader = AsyncPipeReader::newReader(eventBase_, NetworkSocket::fromFd(asyncFd));
  // The descriptor belongs to the job's wait context, which closes it.
  reader->setCloseCallback([](NetworkSocket) {});
  auto* readerPtr = reader.get();
  // A callback still installed here belongs to an earlier wait that a
  // direct restart overtook; the new one replaces it with its reader.
  asyncOperationFinishCallback_ =
      std::make_unique<DefaultOpenSSLAsyncFinishCallback>(std::move(reader), this, DestructorGuard(this));
  readerPtr->setReadCB(asyncOperationFinishCallback_.get());
  return true;
}

// ---- failures and timers ----------------------------------------------------------

void AsyncSSLSocket::invokeHandshakeCB() {
  handshakeEndTime_ = std::chrono::steady_clock::now();
  handshakeTimeout_.cancelTimeout();
  if (handshakeCallback_ != nullptr) {
    HandshakeCB* callback = handshakeCallback_;
    handshakeCallback_ = nullptr;
    callback->handshakeSuc(this);
  }
}

void AsyncSSLSocket::invokeHandshakeErr(const AsyncSocketException& ex) {
  handshakeEndTime_ = std::chrono::steady_clock::now();
  if (handshakeCallback_ != nullptr) {
    HandshakeCB* callback = handshakeCallback_;
    handshakeCallback_ = nullptr;
    callback->handshakeErr(this, ex);
  }
}

void AsyncSSLSocket::failHandshake(const char* fn, const AsyncSocketException& ex) {
  VLOG(3) << "AsyncSSLSocket::" << fn << "() this=" << this << ", fd=" << fd_ << ": " << ex.what();
  DestructorGuard dg(this);
  startFail();
  handshakeTimeout_.cancelTimeout();
  invokeHandshakeErr(ex);
  finishFail(ex);
}

void AsyncSSLSocket::invalidState(HandshakeCB* callback) {
  LOG(ERROR) << "AsyncSSLSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
             << ", sslState=" << sslState_ << ", "
             << "events=" << eventFlags_ << ", server=" << short(server_) << "): "
             << "sslAccept/Connect() called in invalid "
             << "state, handshake callback " << handshakeCallback_ << ", new callback " << callback;
  DestructorGuard dg(this);
  sslState_ = FAILED;
  handshakeEndTime_ = std::chrono::steady_clock::now();
  AsyncSocketException ex(AsyncSocketException::INVALID_STATE, "sslAccept() called with socket in invalid state");
  if (callback != nullptr) {
    callback->handshakeErr(this, ex);
  }
  failHandshake(__func__, ex);
}

void AsyncSSLSocket::timeoutExpired(std::chrono::milliseconds timeout) noexcept {
  DestructorGuard dg(this);
  if (state_ == StateEnum::CONNECTING) {
    failHandshake(__func__,
                  AsyncSocketException(AsyncSocketException::TIMED_OUT, "Fallback connect timed out during TFO"));
    return;
  }
  if (state_ == StateEnum::ESTABLISHED && sslState_ == ASYNC_WAIT) {
    sslState_ = FAILED;
    return;
  }
  failHandshake(__func__, AsyncSocketException(AsyncSocketException::TIMED_OUT,
                                               fmt::format("SSL {} timed out after {}ms",
                                                           sslState_ == CONNECTING ? "connect" : "accept",
                                                           timeout.count())));
}

// ---- connect under TLS -------------------------------------------------------------

void AsyncSSLSocket::connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
                             const SocketOptionMap& options, const BindAddress& bindAddr,
                             const std::string& ifName) {
  connect(callback, address, std::chrono::milliseconds(timeout), std::chrono::milliseconds(timeout), options,
          bindAddr, ifName);
}

void AsyncSSLSocket::connect(ConnectCallback* callback, const SocketAddress& address,
                             std::chrono::milliseconds connectTimeout, std::chrono::milliseconds totalConnectTimeout,
                             const SocketOptionMap& options, const BindAddress& bindAddr,
                             const std::string& ifName) {
  disableTransparentTls();
  totalConnectTimeout_ = totalConnectTimeout;
  if (sslState_ != PLAINTEXT) {
    connector_ = new AsyncSSLSocketConnector(this, callback, totalConnectTimeout);
    callback = connector_;
  }
  AsyncSocket::connect(callback, address, static_cast<int>(connectTimeout.count()), options, bindAddr, ifName);
}

void AsyncSSLSocket::cancelConnect() {
  if (connectCallback_ != nullptr && connector_ != nullptr) {
    delete connector_;
    connector_ = nullptr;
    connectCallback_ = nullptr;
  }
  AsyncSocket::cancelConnect();
}

void AsyncSSLSocket::scheduleConnectTimeout() {
  if (sslState_ != CONNECTING) {
    AsyncSocket::scheduleConnectTimeout();
    return;
  }
  auto timeout = getConnectTimeout();
  if (timeout.count() > 0 && !connectionTimeout_.scheduleTimeout(timeout)) {
    throw AsyncSocketException(AsyncSocketException::INTERNAL_ERROR,
                               withAddr("failed to schedule AsyncSSLSocket connect timeout"));
  }
}

void AsyncSSLSocket::invokeConnectSuccess() {
  connectionTimeout_.cancelTimeout();
  if (sslState_ == CONNECTING) {
    startSSLConnect();
  }
  AsyncSocket::invokeConnectSuccess();
}

void AsyncSSLSocket::invokeConnectErr(const AsyncSocketException& ex) {
  connectionTimeout_.cancelTimeout();
  AsyncSocket::invokeConnectErr(ex);
  if (sslState_ == CONNECTING) {
    handshakeTimeout_.cancelTimeout();
    invokeHandshakeErr(ex);
  }
}

// ---- readiness and state ----------------------------------------------------------

bool AsyncSSLSocket::good() const {
  return AsyncSocket::good() && (sslState_ == NOT_STARTED || sslState_ == PLAINTEXT || sslState_ == ACCEPTING ||
                                 sslState_ == CONNECTING || sslState_ == ESTABLISHED);
}

bool AsyncSSLSocket::connecting() const {
  return (!server_ && AsyncSocket::connecting()) ||
         (AsyncSocket::good() && (sslState_ == NOT_STARTED || sslState_ == CONNECTING));
}

bool AsyncSSLSocket::readable() const {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) {
    return true;
  }
  return AsyncSocket::readable();
}

bool AsyncSSLSocket::continueHandshake() noexcept {
  if (state_ == StateEnum::CONNECTING || state_ == StateEnum::UNINITIALIZED) {
    return false;
  }
  if (sslState_ == CONNECTING) {
    handleConnect();
    return true;
  }
  if (sslState_ == ACCEPTING) {
    handleAccept();
    return true;
  }
  return false;
}

void AsyncSSLSocket::handleRead() noexcept {
  VLOG(5) << "AsyncSSLSocket::handleRead() this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
          << ", sslState=" << sslState_ << ", events=" << eventFlags_;
  if (continueHandshake()) {
    return;
  }
  AsyncSocket::handleRead();
}

void AsyncSSLSocket::handleWrite() noexcept {
  VLOG(5) << "AsyncSSLSocket::handleWrite() this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
          << ", sslState=" << sslState_ << ", events=" << eventFlags_;
  if (continueHandshake()) {
    return;
  }
  if (readWantsWrite_) {
    DestructorGuard dg(this);
    readWantsWrite_ = false;
    if (writeReqHead_ == nullptr && !updateEventRegistration(0, kWrite)) {
      return;
    }
    AsyncSocket::handleRead();
    if (!good()) {
      return;
    }
  }
  AsyncSocket::handleWrite();
}

void AsyncSSLSocket::checkForImmediateRead() noexcept {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) {
    AsyncSocket::handleRead();
  } else {
    AsyncSocket::checkForImmediateRead();
  }
}

// ---- data path --------------------------------------------------------------------

AsyncSocket::ReadResult AsyncSSLSocket::performReadMsg(msghdr& msg, ReadCallback::ReadMode mode) {
  if (sslState_ == PLAINTEXT) {
    return AsyncSocket::performReadMsg(msg, mode);
  }
  if (msg.msg_iovlen == 0) {
    return ReadResult(-1);
  }
  if (mode != ReadCallback::ReadMode::BufferVector) {
    return performReadSingle(msg.msg_iov[0].iov_base, msg.msg_iov[0].iov_len);
  }
  ssize_t total = 0;
  for (size_t i = 0; i < msg.msg_iovlen; ++i) {
    auto* buf = static_cast<uint8_t*>(msg.msg_iov[i].iov_base);
    size_t room = msg.msg_iov[i].iov_len;
    while (room > 0) {
      auto r = performReadSingle(buf, room);
      if (r.readReturn > 0) {
        CHECK_GE(static_cast<ssize_t>(room), r.readReturn) << "bufLen >= res";
        total += r.readReturn;
        buf += r.readReturn;
        room -= static_cast<size_t>(r.readReturn);
      } else if (r.readReturn == -2) {
        return total > 0 ? ReadResult(total) : std::move(r);
      } else if (r.readReturn == -1) {
        return r;
      } else {
        return ReadResult(total);
      }
    }
  }
  return ReadResult(total);
}

AsyncSocket::ReadResult AsyncSSLSocket::performReadSingle(void* buf, size_t len) {
  VLOG(4) << "AsyncSSLSocket::performReadSingle() this=" << this << ", buf=" << buf << ", buflen=" << len;
  if (len > kMaxReadSize) {
    VLOG(4) << "Clamping SSL_read to " << kMaxReadSize;
    len = kMaxReadSize;
  }
  if (deferredRead_) {
    auto deferred = std::move(*deferredRead_);
    deferredRead_.reset();
    return deferred;
  }
  int bytes = SSL_read(ssl_.get(), buf, static_cast<int>(len));
  if (server_ && renegotiateAttempted_) {
    LOG(ERROR) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslstate=" << sslState_
               << ", events=" << eventFlags_ << "): client intitiated SSL renegotiation not permitted";
    return ReadResult(-1, std::make_unique<SSLException>(SSLError::RENEGOTIATION_BY_CLIENT));
  }
  if (bytes > 0) {
    // Records that one receive already brought in are taken in the same
    // pass; a failure among them is reported by the next read.
    size_t total = static_cast<size_t>(bytes);
    while (total < len && SSL_has_pending(ssl_.get()) == 1) {
      int more = SSL_read(ssl_.get(), static_cast<char*>(buf) + total, static_cast<int>(len - total));
      if (more <= 0) {
        int moreError = sslGetErrorImpl(ssl_.get(), more);
        if (moreError != SSL_ERROR_WANT_READ) {
          deferredRead_ = readFailure(more, moreError);
        } else {
          ERR_clear_error();
        }
        break;
      }
      total += static_cast<size_t>(more);
    }
    appBytesReceived_ += total;
    return ReadResult(static_cast<ssize_t>(total));
  }
  return readFailure(bytes, sslGetErrorImpl(ssl_.get(), bytes));
}

AsyncSocket::ReadResult AsyncSSLSocket::readFailure(int bytes, int error) {
  if (error == SSL_ERROR_ZERO_RETURN) {
    VLOG(3) << "AsyncSSLSocket(fd=" << fd_ << "): bytes=" << bytes << ", error=" << error
            << ", received close_notify alert";
    return ReadResult(0);
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    if (SSL_version(ssl_.get()) >= TLS1_3_VERSION) {
      // TLS 1.3 answers a key update from inside the read: with the send
      // buffer full that answer waits for writability, it is no failure.
      readWantsWrite_ = true;
      if (!updateEventRegistration(kWrite, 0)) {
        return ReadResult(-1);
      }
      return ReadResult(-2);
    }
    LOG(ERROR) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
               << ", events=" << eventFlags_ << "): unsupported SSL renegotiation during read";
    return ReadResult(-1, std::make_unique<SSLException>(SSLError::RENEGOTIATION_UNSUPPORTED));
  }
  if (error == SSL_ERROR_WANT_READ) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return ReadResult(-2);
    }
    return ReadResult(-1);
  }
  if (error == SSL_ERROR_SYSCALL && errno == 0) {
    ERR_clear_error();
    return ReadResult(0);
  }
  int errnoCopy = errno;
  unsigned long errError = ERR_get_error();
  ERR_clear_error();
  VLOG(6) << "AsyncSSLSocket(fd=" << fd_ << "): bytes=" << bytes << ", error=" << error << ", errno=" << errnoCopy
          << ", func: " << orUnknown(ERR_lib_error_string(errError))
          << ", reason: " << orUnknown(ERR_reason_error_string(errError));
  return ReadResult(-1, std::make_unique<SSLException>(error, errError, bytes, errnoCopy));
}

AsyncSocket::WriteResult AsyncSSLSocket::interpretSSLError(int rc, int error) {
  if (error == SSL_ERROR_WANT_READ) {
    LOG(ERROR) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
               << ", events=" << eventFlags_ << "): "
               << "unsupported SSL renegotiation during write";
    return WriteResult(-1, std::make_unique<SSLException>(SSLError::RENEGOTIATION_UNSUPPORTED));
  }
  int errnoCopy = errno;
  unsigned long errError = ERR_get_error();
  ERR_clear_error();
  VLOG(3) << "ERROR: AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
          << ", events=" << eventFlags_ << "): "
          << "SSL error: " << error << ", errno: " << errnoCopy
          << ", func: " << orUnknown(ERR_lib_error_string(errError))
          << ", reason: " << orUnknown(ERR_reason_error_string(errError));
  return WriteResult(-1, std::make_unique<SSLException>(error, errError, rc, errnoCopy));
}

AsyncSocket::WriteResult AsyncSSLSocket::performWrite(const iovec* vec, uint32_t count, WriteFlags flags,
                                                      uint32_t* countWritten, uint32_t* partialWritten,
                                                      WriteRequestTag tag) {
  if (sslState_ == PLAINTEXT) {
    return AsyncSocket::performWrite(vec, count, flags, countWritten, partialWritten, tag);
  }
  if (sslState_ != ESTABLISHED) {
    LOG(ERROR) << "AsyncSSLSocket(fd=" << fd_ << ", state=" << int(state_) << ", sslState=" << sslState_
               << ", events=" << eventFlags_ << "): "
               << "TODO: AsyncSSLSocket currently does not support calling "
               << "write() before the handshake has fully completed";
    return WriteResult(-1, std::make_unique<SSLException>(SSLError::WRITE_BEFORE_HANDSHAKE));
  }
  *countWritten = 0;
  *partialWritten = 0;
  ssize_t totalWritten = 0;
  size_t bytesStolenFromNextBuffer = 0;
  std::unique_ptr<unsigned char[]> heapCombined;
  unsigned char stackCombined[kStackCombineLimit];
  unsigned char* combined = nullptr;
  for (uint32_t i = 0; i < count;) {
    const auto* v = static_cast<const unsigned char*>(vec[i].iov_base) + bytesStolenFromNextBuffer;
    size_t len = vec[i].iov_len - bytesStolenFromNextBuffer;
    if (len == 0) {
      ++(*countWritten);
      bytesStolenFromNextBuffer = 0;
      ++i;
      continue;
    }
    const unsigned char* source = v;
    size_t stolen = 0;
    uint32_t taken = 0;
    if (len < minWriteSize_ && i + 1 < count) {
      if (combined == nullptr) {
        if (minWriteSize_ <= kStackCombineLimit) {
          std::memset(stackCombined, 0, sizeof(stackCombined));
          combined = stackCombined;
        } else {
          heapCombined = std::make_unique<unsigned char[]>(minWriteSize_);
          combined = heapCombined.get();
        }
      }
      std::memcpy(combined, v, len);
      do {
        uint32_t next = i + taken + 1;
        size_t n = std::min(vec[next].iov_len, minWriteSize_ - len);
        std::memcpy(combined + len, vec[next].iov_base, n);
        len += n;
        if (n < vec[next].iov_len) {
          stolen = n;
          break;
        }
        ++taken;
      } while (i + taken + 1 < count && len < minWriteSize_);
      source = combined;
    }
    if (stolen == 0) {
      while (i + taken + 1 < count && vec[i + taken + 1].iov_len == 0) {
        ++taken;
      }
    }
    currWriteFlags_ = flags;
    uint32_t covered = i + taken + 1;
    CHECK_LE(covered, count) << "iovecWrittenToSslWriteBuf <= count";
    if (covered == count) {
      currBytesToFinalByte_ = len;
    } else {
      currBytesToFinalByte_.reset();
      currWriteFlags_ = currWriteFlags_ | WriteFlags::MORE_FOLLOWS;
    }
    int bytes = sslWriteImpl(ssl_.get(), source, static_cast<int>(len));
    if (bytes <= 0) {
      int error = sslGetErrorImpl(ssl_.get(), bytes);
      if (error == SSL_ERROR_WANT_WRITE) {
        *partialWritten = static_cast<uint32_t>(bytesStolenFromNextBuffer);
        return WriteResult(totalWritten);
      }
      return interpretSSLError(bytes, error);
    }
    totalWritten += bytes;
    appBytesWritten_ += static_cast<uint64_t>(bytes);
    if (static_cast<size_t>(bytes) == len) {
      *countWritten += taken + 1;
      i += taken + 1;
      bytesStolenFromNextBuffer = stolen;
      continue;
    }
    size_t position = bytesStolenFromNextBuffer + static_cast<size_t>(bytes);
    while (i < count && position >= vec[i].iov_len) {
      position -= vec[i].iov_len;
      ++(*countWritten);
      ++i;
    }
    *partialWritten = static_cast<uint32_t>(position);
    return WriteResult(totalWritten);
  }
  return WriteResult(totalWritten);
}

int AsyncSSLSocket::bioWrite(BIO* b, const char* in, int inl) {
  auto* sock = static_cast<AsyncSSLSocket*>(ssl::OpenSSLUtils::getBioAppData(b));
  CHECK(sock);
  WriteFlags flags = sock->currWriteFlags_;
  // After a short send OpenSSL's next write is the rest of that record,
  // shorter than the record: it keeps the decision made for the whole.
  bool finalRecord = sock->restOfRecordIsFinal_.value_or(
      sock->currBytesToFinalByte_ && *sock->currBytesToFinalByte_ <= static_cast<size_t>(inl));
  if (sock->isEorTrackingEnabled() && !finalRecord) {
    flags = flags & ~WriteFlags::END_OF_RECORD;
  }
  iovec vec{const_cast<char*>(in), static_cast<size_t>(inl)};
  auto result = sock->sendSocketMessage(&vec, 1, flags, WriteRequestTag{});
  if (result.writeReturn >= 0 && result.writeReturn < inl) {
    sock->restOfRecordIsFinal_ = finalRecord;
  } else if (result.writeReturn == inl) {
    sock->restOfRecordIsFinal_.reset();
  }
  BIO_clear_retry_flags(b);
  if (!result.exception && result.writeReturn <= 0 &&
      ssl::OpenSSLUtils::getBioShouldRetryWrite(static_cast<int>(result.writeReturn))) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(result.writeReturn);
}

int AsyncSSLSocket::bioRead(BIO* b, char* out, int outl) {
  if (out == nullptr) {
    return 0;
  }
  BIO_clear_retry_flags(b);
  auto* sock = static_cast<AsyncSSLSocket*>(ssl::OpenSSLUtils::getBioAppData(b));
  CHECK(sock);
  if (!sock->preReceivedData_ || sock->preReceivedData_->empty()) {
    if (sock->awaitingHandedOverData()) {
      // Older bytes are still on their way from the socket taken over.
      errno = EAGAIN;
      BIO_set_retry_read(b);
      return -1;
    }
    int fd = ssl::OpenSSLUtils::getBioFd(b).toFd();
    auto result = netops::recv(NetworkSocket::fromFd(fd), out, static_cast<size_t>(outl), 0);
    if (result <= 0 && ssl::OpenSSLUtils::getBioShouldRetryWrite(static_cast<int>(result))) {
      BIO_set_retry_read(b);
    }
    if (result == 0 && outl > 0) {
      // Tells OpenSSL 3 the peer is gone, so that a missing close alert
      // is reported as the truncation it is.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(result);
  }
  VLOG(5) << "AsyncSSLSocket::bioRead() this=" << sock << ", reading pre-received data";
  io::Cursor cursor(sock->preReceivedData_.get());
  size_t len = cursor.pullAtMost(out, static_cast<size_t>(outl));
  IOBufQueue queue;
  queue.append(std::move(sock->preReceivedData_));
  queue.trimStart(len);
  sock->preReceivedData_ = queue.move();
  return static_cast<int>(len);
}

// ---- closing --------------------------------------------------------------------

void AsyncSSLSocket::closeNow() {
  VLOG(3) << "AsyncSSLSocket::closeNow() this=" << this << ", fd=" << fd_ << ", sslState=" << sslState_;
  if (ssl_ && fd_ != NetworkSocket() && !sslAcceptRunning_) {
    int rc = SSL_shutdown(ssl_.get());
    if (rc == 0) {
      rc = SSL_shutdown(ssl_.get());
    }
    if (rc < 0) {
      ERR_clear_error();
    }
  }
  sslState_ = CLOSED;
  handshakeTimeout_.cancelTimeout();
  DestructorGuard dg(this);
  if (handshakeCallback_ != nullptr) {
    invokeHandshakeErr(AsyncSocketException(AsyncSocketException::END_OF_FILE, "SSL connection closed locally"));
  }
  AsyncSocket::closeNow();
}

void AsyncSSLSocket::shutdownWrite() {
  if (sslState_ == PLAINTEXT) {
    AsyncSocket::shutdownWrite();
    return;
  }
  close();
}

void AsyncSSLSocket::shutdownWriteNow() {
  if (sslState_ == PLAINTEXT) {
    AsyncSocket::shutdownWriteNow();
    return;
  }
  closeNow();
}

bool AsyncSSLSocket::setZeroCopy(bool enable) {
  if (sslState_ == PLAINTEXT) {
    return AsyncSocket::setZeroCopy(enable);
  }
  return false;
}

void AsyncSSLSocket::setEorTracking(bool track) {
  AsyncSocket::setEorTracking(track);
}

size_t AsyncSSLSocket::getRawBytesWritten() const {
  return rawBytesWritten_;
}

void AsyncSSLSocket::enableByteEvents() {
  if (ssl_) {
    int version = SSL_version(ssl_.get());
    if (version == SSL3_VERSION || version == TLS1_VERSION) {
      ensureByteEventHelper();
      failByteEvents(AsyncSocketException(
          AsyncSocketException::NOT_SUPPORTED,
          withAddr("failed to enable byte events: not supported for SSLv3 or TLSv1")));
      return;
    }
  }
  AsyncSocket::enableByteEvents();
}

size_t AsyncSSLSocket::getRawBytesReceived() const {
  return ssl_ ? BIO_number_read(SSL_get_rbio(ssl_.get())) : 0;
}

void AsyncSSLSocket::attachEventBase(EventBase* eventBase) {
  AsyncSocket::attachEventBase(eventBase);
  handshakeTimeout_.attachEventBase(eventBase);
  connectionTimeout_.attachEventBase(eventBase);
}

void AsyncSSLSocket::detachEventBase() {
  AsyncSocket::detachEventBase();
  handshakeTimeout_.detachEventBase();
  connectionTimeout_.detachEventBase();
}

bool AsyncSSLSocket::isDetachable() const {
  return AsyncSocket::isDetachable() && !handshakeTimeout_.isScheduled();
}

void AsyncSSLSocket::sslInfoCallback(const SSL* ssl, int where, int ret) {
  AsyncSSLSocket* sock = getFromSSL(ssl);
  if (sock == nullptr) {
    return;
  }
  if (sock->handshakeComplete_ && (where & SSL_CB_HANDSHAKE_START) != 0) {
    sock->renegotiateAttempted_ = true;
  }
  if (sock->handshakeComplete_ && (where & SSL_CB_WRITE_ALERT) != 0) {
    const char* desc = SSL_alert_desc_string(ret);
    if (desc != nullptr && std::strncmp(desc, "NR", 2) == 0) {
      sock->renegotiateAttempted_ = true;
    }
  }
  if ((where & SSL_CB_READ_ALERT) != 0) {
    const char* type = SSL_alert_type_string(ret);
    if (type != nullptr) {
      const char* desc = SSL_alert_desc_string(ret);
      sock->alertsReceived_.emplace_back(type[0], StringPiece(desc, std::strlen(desc)));
    }
  }
}

// ---- client hello -----------------------------------------------------------------

void AsyncSSLSocket::enableClientHelloParsing() {
  parseClientHello_ = true;
  clientHelloInfo_ = std::make_unique<ssl::ClientHelloInfo>();
}

void AsyncSSLSocket::resetClientHelloParsing(SSL* ssl) {
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  if (clientHelloInfo_) {
    clientHelloInfo_->helloBuffer.move();
  }
}

void AsyncSSLSocket::clientHelloParsingCallback(int written, int /* version */, int contentType, const void* buf,
                                                size_t len, SSL* ssl, void* arg) {
  auto* sock = static_cast<AsyncSSLSocket*>(arg);
  if (sock == nullptr || !sock->clientHelloInfo_) {
    return;
  }
  if (written != 0) {
    sock->resetClientHelloParsing(ssl);
    return;
  }
  if (contentType != SSL3_RT_HANDSHAKE || len == 0) {
    return;
  }
  if (sock->clientHelloInfo_->addHandshakeRecord(buf, len) != ssl::ClientHelloInfo::Progress::NeedMore) {
    sock->resetClientHelloParsing(ssl);
  }
}

void AsyncSSLSocket::getSSLClientCiphers(std::string& clientCiphers, bool convertToString) const {
  clientCiphers = parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->ciphersText(convertToString) : "";
}

std::string AsyncSSLSocket::getSSLClientComprMethods() const {
  return parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->compressionMethodsText() : "";
}

std::string AsyncSSLSocket::getSSLClientExts() const {
  return parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->extensionsText() : "";
}

std::string AsyncSSLSocket::getSSLClientSigAlgs() const {
  return parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->signatureAlgorithmsText() : "";
}

std::string AsyncSSLSocket::getSSLClientSupportedVersions() const {
  return parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->supportedVersionsText() : "";
}

const std::vector<std::string>& AsyncSSLSocket::getClientAlpns() const {
  static const std::vector<std::string> kEmpty;
  return parseClientHello_ && clientHelloInfo_ ? clientHelloInfo_->clientAlpns : kEmpty;
}

// ---- contexts, names, ALPN, details -------------------------------------------

void AsyncSSLSocket::attachSSLContext(const std::shared_ptr<const SSLContext>& ctx) {
  ctx_ = ctx;
  if (ssl_) {
    ssl::OpenSSLUtils::setSSLInitialCtx(ssl_.get(), ctx->opensslContext());
    std::lock_guard<std::mutex> lock(contextSwapLock());
    SSL_set_SSL_CTX(ssl_.get(), ctx->opensslContext());
  }
}

void AsyncSSLSocket::detachSSLContext() {
  ctx_.reset();
  if (!ssl_) {
    return;
  }
  if (SSL_CTX* initial = ssl::OpenSSLUtils::getSSLInitialCtx(ssl_.get())) {
    SSL_CTX_free(initial);
    ssl::OpenSSLUtils::setSSLInitialCtx(ssl_.get(), nullptr);
  }
  std::lock_guard<std::mutex> lock(contextSwapLock());
  SSL_set_SSL_CTX(ssl_.get(), defaultDetachedContext());
}

void AsyncSSLSocket::switchServerSSLContext(const std::shared_ptr<const SSLContext>& ctx) {
  CHECK(server_);
  if (sslState_ != ACCEPTING) {
    VLOG(6) << "fd=" << fd_ << " renegotation detected when switching SSL_CTX";
  }
  SSL_CTX* newCtx = ctx->opensslContext();
  SSL_CTX_set_mode(newCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_info_callback(newCtx, sslInfoCallback);
  handshakeCtx_ = ctx;
  SSL_set_SSL_CTX(ssl_.get(), newCtx);
}

bool AsyncSSLSocket::isServerNameMatch() const {
  CHECK(!server_);
  if (!ssl_) {
    return false;
  }
  SSL_SESSION* session = SSL_get_session(ssl_.get());
  if (session == nullptr) {
    return false;
  }
  const char* name = SSL_SESSION_get0_hostname(session);
  return name != nullptr && tlsextHostname_ == name;
}

const char* AsyncSSLSocket::getSSLServerName() const {
  if (clientHelloInfo_ && !clientHelloInfo_->sniHostName.empty()) {
    return clientHelloInfo_->sniHostName.c_str();
  }
  if (ssl_) {
    return SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  }
  return nullptr;
}

const char* AsyncSSLSocket::getSSLServerNameFromSSL(SSL* ssl) {
  return ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
}

void AsyncSSLSocket::setSupportedApplicationProtocols(const std::vector<std::string>& protocols) {
  encodedAlpn_ = ssl::OpenSSLUtils::encodeALPNString(protocols);
}

bool AsyncSSLSocket::getSelectedNextProtocolNoThrow(const unsigned char** protoName, unsigned* protoLen) const {
  *protoName = nullptr;
  *protoLen = 0;
  if (ssl_) {
    SSL_get0_alpn_selected(ssl_.get(), protoName, protoLen);
  }
  return true;
}

void AsyncSSLSocket::getSelectedNextProtocol(const unsigned char** protoName, unsigned* protoLen) const {
  if (!getSelectedNextProtocolNoThrow(protoName, protoLen)) {
    throw AsyncSocketException(AsyncSocketException::NOT_SUPPORTED, "ALPN not supported");
  }
}

std::string AsyncSSLSocket::getApplicationProtocol() const noexcept {
  const unsigned char* name = nullptr;
  unsigned len = 0;
  getSelectedNextProtocolNoThrow(&name, &len);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), len) : std::string();
}

std::unique_ptr<IOBuf> AsyncSSLSocket::getExportedKeyingMaterial(StringPiece label, std::unique_ptr<IOBuf> context,
                                                                 uint16_t length) const {
  if (!ssl_ || sslState_ != ESTABLISHED) {
    return nullptr;
  }
  int version = SSL_version(ssl_.get());
  if (version <= TLS1_1_VERSION) {
    return nullptr;
  }
  if (version == TLS1_2_VERSION && SSL_get_extms_support(ssl_.get()) == 0) {
    return nullptr;
  }
  auto out = IOBuf::create(length);
  const unsigned char* contextData = nullptr;
  size_t contextLength = 0;
  if (context) {
    context->coalesce();
    contextData = context->data();
    contextLength = context->length();
  }
  if (SSL_export_keying_material(ssl_.get(), out->writableData(), length, label.data(), label.size(), contextData,
                                 contextLength, context ? 1 : 0) != 1) {
    return nullptr;
  }
  out->append(length);
  return out;
}

bool AsyncSSLSocket::getSSLSessionReused() const {
  return ssl_ && sslState_ == ESTABLISHED && SSL_session_reused(ssl_.get()) != 0;
}

int AsyncSSLSocket::getSSLVersion() const {
  return ssl_ ? SSL_version(ssl_.get()) : 0;
}

const char* AsyncSSLSocket::getNegotiatedCipherName() const {
  return ssl_ ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get())) : nullptr;
}

const char* AsyncSSLSocket::getNegotiatedGroup() const {
  if (!ssl_) {
    return nullptr;
  }
  int nid = SSL_get_shared_group(ssl_.get(), 0);
  return nid > 0 ? OBJ_nid2ln(nid) : nullptr;
}

const char* AsyncSSLSocket::getSSLCertSigAlgName() const {
  X509* cert = ssl_ ? SSL_get_certificate(ssl_.get()) : nullptr;
  if (cert == nullptr) {
    return nullptr;
  }
  return OBJ_nid2ln(X509_get_signature_nid(cert));
}

int AsyncSSLSocket::getSSLCertSize() const {
  X509* cert = ssl_ ? SSL_get_certificate(ssl_.get()) : nullptr;
  if (cert == nullptr) {
    return 0;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  return key != nullptr ? EVP_PKEY_bits(key) : 0;
}

void AsyncSSLSocket::getSSLSharedCiphers(std::string& sharedCiphers) const {
  char buf[1024] = {};
  if (ssl_) {
    SSL_get_shared_ciphers(ssl_.get(), buf, sizeof(buf) - 1);
  }
  sharedCiphers = buf;
}

void AsyncSSLSocket::getSSLServerCiphers(std::string& serverCiphers) const {
  serverCiphers.clear();
  if (!ssl_) {
    return;
  }
  for (int i = 0;; ++i) {
    const char* name = SSL_get_cipher_list(ssl_.get(), i);
    if (name == nullptr) {
      break;
    }
    if (i != 0) {
      serverCiphers += ':';
    }
    serverCiphers += name;
  }
}

std::string AsyncSSLSocket::getSecurityProtocol() const {
  return sslState_ == PLAINTEXT ? "" : "TLS";
}

std::string AsyncSSLSocket::getSSLAlertsReceived() const {
  std::string text;
  for (const auto& [type, desc] : alertsReceived_) {
    if (!text.empty()) {
      text += ',';
    }
    text += type;
    text += ": ";
    text.append(desc.data(), desc.size());
  }
  return text;
}

// ---- connector ------------------------------------------------------------------

AsyncSSLSocketConnector::AsyncSSLSocketConnector(AsyncSSLSocket* sslSocket, AsyncSocket::ConnectCallback* callback,
                                                 std::chrono::milliseconds timeout)
    : sslSocket_(sslSocket), callback_(callback), timeout_(timeout), startTime_(std::chrono::steady_clock::now()) {}

void AsyncSSLSocketConnector::preConnect(NetworkSocket fd) {
  VLOG(7) << "client preConnect hook is invoked";
  if (callback_ != nullptr) {
    callback_->preConnect(fd);
  }
}

void AsyncSSLSocketConnector::connectSuccess() noexcept {
  VLOG(7) << "client socket connected";
  std::chrono::milliseconds remaining{0};
  if (timeout_.count() > 0) {
    remaining = timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   startTime_);
    if (remaining.count() <= 0) {
      fail(AsyncSocketException(AsyncSocketException::TIMED_OUT,
                                fmt::format("SSL connect timed out after {}ms", timeout_.count())));
      sslSocket_->connector_ = nullptr;
      delete this;
      return;
    }
  }
  sslSocket_->sslConn(this, remaining, SSLContext::SSLVerifyPeerEnum::USE_CTX);
}

void AsyncSSLSocketConnector::fail(const AsyncSocketException& ex) {
  if (callback_ == nullptr) {
    return;
  }
  auto* callback = callback_;
  callback_ = nullptr;
  callback->connectErr(ex);
  sslSocket_->closeNow();
}

void AsyncSSLSocketConnector::connectErr(const AsyncSocketException& ex) noexcept {
  VLOG(1) << "TCP connect failed: " << ex.what();
  fail(ex);
  sslSocket_->connector_ = nullptr;
  delete this;
}

void AsyncSSLSocketConnector::handshakeSuc(AsyncSSLSocket* /* sock */) noexcept {
  VLOG(7) << "client handshake success";
  if (callback_ != nullptr) {
    callback_->connectSuccess();
  }
  sslSocket_->connector_ = nullptr;
  delete this;
}

void AsyncSSLSocketConnector::handshakeErr(AsyncSSLSocket* /* socket */, const AsyncSocketException& ex) noexcept {
  VLOG(1) << "client handshakeErr: " << ex.what();
  fail(ex);
  sslSocket_->connector_ = nullptr;
  delete this;
}

} // namespace zelko

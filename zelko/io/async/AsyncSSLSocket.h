// The TLS socket: an AsyncSocket whose bytes pass through an OpenSSL
// connection made from a shared SSLContext. On its event loop, without
// blocking, it runs the client or server handshake, reports the outcome
// to a HandshakeCB, and then carries application data through TLS with the
// base socket's read and write callbacks.
//   auto sock = zelko::AsyncSSLSocket::newSocket(ctx, &evb);
//   sock->connect(&connectCb, addr, 1000);   // TCP connect plus handshake
//   sock->write(&writeCb, data, len);         // after connectSuccess
// A client context must set its peer verification explicitly: the
// default verifies nothing and such a handshake logs a warning.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/CertificateIdentityVerifier.h>
#include <zelko/io/async/SSLContext.h>
#include <zelko/io/async/ssl/ClientHelloInfo.h>
#include <zelko/io/async/ssl/SSLErrors.h>
#include <zelko/io/async/ssl/SSLSessionManager.h>

namespace zelko {

class AsyncSSLSocketConnector;

class AsyncSSLSocket : public AsyncSocket {
 public:
  using UniquePtr = std::unique_ptr<AsyncSSLSocket, Destructor>;

  class HandshakeCB {
   public:
    virtual ~HandshakeCB() = default;
    // Per certificate of the peer's chain; the answer replaces OpenSSL's.
    virtual bool handshakeVer(AsyncSSLSocket* /* sock */, bool preverifyOk, X509_STORE_CTX* /* ctx */) noexcept {
      return preverifyOk;
    }
    virtual void handshakeSuc(AsyncSSLSocket* sock) noexcept = 0;
    virtual void handshakeErr(AsyncSSLSocket* sock, const AsyncSocketException& ex) noexcept = 0;
  };

  enum SSLStateEnum : int32_t {
    NOT_STARTED = 0,
    PLAINTEXT = 1,
    ACCEPTING = 2,
    ASYNC_WAIT = 3,
    CONNECTING = 4,
    ESTABLISHED = 5,
    CLOSED = 9,
    FAILED = 10,
  };

  // Waits for the one byte an asynchronous crypto job writes to its
  // descriptor when it is done, then resumes the parked handshake.
  class DefaultOpenSSLAsyncFinishCallback;

  struct Options {
    std::shared_ptr<const CertificateIdentityVerifier> verifier;
    bool isServer{false};
    bool startPlaintext{false};
    std::string serverName;
  };

  class Timeout : public AsyncTimeout {
   public:
    Timeout(AsyncSSLSocket* sslSocket, EventBase* eventBase) : AsyncTimeout(eventBase), sslSocket_(sslSocket) {}
    bool scheduleTimeout(std::chrono::milliseconds timeout);
    void timeoutExpired() noexcept override { sslSocket_->timeoutExpired(timeout_); }

   private:
    AsyncSSLSocket* sslSocket_;
    std::chrono::milliseconds timeout_{0};
  };

  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, Options&& options);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, AsyncSocket::UniquePtr oldSocket, Options&& options);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, bool deferSecurityNegotiation = false);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, const std::string& serverName,
                 bool deferSecurityNegotiation = false);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, NetworkSocket fd, bool server = true,
                 bool deferSecurityNegotiation = false, const SocketAddress* peerAddress = nullptr);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, EventBase* evb, NetworkSocket fd,
                 const std::string& serverName, bool deferSecurityNegotiation = false,
                 const SocketAddress* peerAddress = nullptr);
  AsyncSSLSocket(std::shared_ptr<const SSLContext> ctx, AsyncSocket::UniquePtr oldSocket, bool server = true,
                 bool deferSecurityNegotiation = false);

  static UniquePtr newSocket(const std::shared_ptr<const SSLContext>& ctx, EventBase* evb, bool server = false) {
    Options options;
    options.isServer = server;
    return UniquePtr(new AsyncSSLSocket(ctx, evb, std::move(options)));
  }
  static UniquePtr newSocket(const std::shared_ptr<const SSLContext>& ctx, EventBase* evb, NetworkSocket fd,
                             bool server = true) {
    return UniquePtr(new AsyncSSLSocket(ctx, evb, fd, server));
  }

  // ---- handshake and connect ----
  // Runs the server handshake; `timeout` 0 means none.
  virtual void sslAccept(HandshakeCB* callback, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                         const SSLContext::SSLVerifyPeerEnum& verifyPeer = SSLContext::SSLVerifyPeerEnum::USE_CTX);
  // Runs the client handshake over the connected socket.
  virtual void sslConn(HandshakeCB* callback, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                       const SSLContext::SSLVerifyPeerEnum& verifyPeer = SSLContext::SSLVerifyPeerEnum::USE_CTX);
  // TCP connect and handshake under one overall limit; the callback hears
  // of success only once the handshake has finished.
  void connect(ConnectCallback* callback, const SocketAddress& address, int timeout, const SocketOptionMap& options,
               const BindAddress& bindAddr, const std::string& ifName) override;
  virtual void connect(ConnectCallback* callback, const SocketAddress& address, std::chrono::milliseconds connectTimeout,
                       std::chrono::milliseconds totalConnectTimeout,
                       const SocketOptionMap& options = emptySocketOptionMap,
                       const BindAddress& bindAddr = BindAddress(anyAddress()), const std::string& ifName = "");
  using AsyncSocket::connect;
  void cancelConnect() override;
  void restartSSLAccept();
  void setCacheAddressesOnFailure(bool cache) { cacheAddrOnFailure_ = cache; }

  // ---- sessions ----
  void setSSLSession(std::shared_ptr<ssl::SSLSession> session) { sessionManager_.setSession(std::move(session)); }
  void setRawSSLSession(ssl::SSLSessionUniquePtr session) { sessionManager_.setRawSession(std::move(session)); }
  std::shared_ptr<ssl::SSLSession> getSSLSession() { return sessionManager_.getSession(); }
  virtual bool getSSLSessionReused() const;

  // ---- OpenSSL access ----
  const SSL* getSSL() const { return ssl_.get(); }
  SSL* getSSL() { return ssl_.get(); }
  void ensureSSL();
  static AsyncSSLSocket* getFromSSL(const SSL* ssl);
  static int getSSLExDataIndex();
  static void sslInfoCallback(const SSL* ssl, int where, int ret);

  // ---- state ----
  SSLStateEnum getSSLState() const { return sslState_; }
  bool getHandshakeComplete() const { return handshakeComplete_; }
  bool isServer() const { return server_; }
  bool good() const override;
  bool connecting() const override;
  bool readable() const override;
  void closeNow() override;
  void shutdownWrite() override;
  void shutdownWriteNow() override;
  bool setZeroCopy(bool enable) override;
  void setEorTracking(bool track) override;
  size_t getRawBytesWritten() const override;
  size_t getRawBytesReceived() const override;
  // Byte-event offsets count the encrypted stream (getRawBytesWritten).
  // Refused under SSL 3.0 and TLS 1.0, whose record splitting breaks the
  // tie between a write and the records that carry it.
  void enableByteEvents() override;
  void attachEventBase(EventBase* eventBase) override;
  void detachEventBase() override;
  bool isDetachable() const override;
  virtual void attachTimeoutManager(TimeoutManager* manager) { handshakeTimeout_.attachTimeoutManager(manager); }
  virtual void detachTimeoutManager() { handshakeTimeout_.detachTimeoutManager(); }

  // ---- peer verification ----
  bool needsPeerVerification() const;
  static int sslVerifyCallback(int preverifyOk, X509_STORE_CTX* ctx);
  const AsyncTransportCertificate* getPeerCertificate() const override;
  const AsyncTransportCertificate* getSelfCertificate() const override;

  // ---- client hello ----
  void enableClientHelloParsing();
  static void clientHelloParsingCallback(int written, int version, int contentType, const void* buf, size_t len,
                                         SSL* ssl, void* arg);
  void resetClientHelloParsing(SSL* ssl);
  void getSSLClientCiphers(std::string& clientCiphers, bool convertToString = true) const;
  std::string getSSLClientComprMethods() const;
  std::string getSSLClientExts() const;
  std::string getSSLClientSigAlgs() const;
  std::string getSSLClientSupportedVersions() const;
  const std::vector<std::string>& getClientAlpns() const;

  // ---- contexts, names, ALPN, details ----
  void attachSSLContext(const std::shared_ptr<const SSLContext>& ctx);
  void detachSSLContext();
  void switchServerSSLContext(const std::shared_ptr<const SSLContext>& ctx);
  const std::shared_ptr<const SSLContext>& getSSLContext() const { return ctx_; }
  void setServerName(std::string serverName) noexcept { tlsextHostname_ = std::move(serverName); }
  bool isServerNameMatch() const;
  const char* getSSLServerName() const;
  const char* getSSLServerNameNoThrow() const { return getSSLServerName(); }
  static const char* getSSLServerNameFromSSL(SSL* ssl);
  void setSupportedApplicationProtocols(const std::vector<std::string>& protocols);
  virtual void getSelectedNextProtocol(const unsigned char** protoName, unsigned* protoLen) const;
  virtual bool getSelectedNextProtocolNoThrow(const unsigned char** protoName, unsigned* protoLen) const;
  std::string getApplicationProtocol() const noexcept override;
  std::unique_ptr<IOBuf> getExportedKeyingMaterial(StringPiece label, std::unique_ptr<IOBuf> context,
                                                   uint16_t length) const override;
  int getSSLVersion() const;
  virtual const char* getNegotiatedCipherName() const;
  const char* getNegotiatedGroup() const;
  const char* getSSLCertSigAlgName() const;
  int getSSLCertSize() const;
  void getSSLSharedCiphers(std::string& sharedCiphers) const;
  void getSSLServerCiphers(std::string& serverCiphers) const;
  std::string getSecurityProtocol() const override;
  std::string getSSLAlertsReceived() const;
  void setSSLCertVerificationAlert(std::string alert) { certVerificationAlert_ = std::move(alert); }
  std::string getSSLCertVerificationAlert() const { return certVerificationAlert_; }
  virtual std::chrono::nanoseconds getHandshakeTime() const { return handshakeEndTime_ - handshakeStartTime_; }
  void setMinWriteSize(size_t minWriteSize) { minWriteSize_ = minWriteSize; }
  size_t getMinWriteSize() const { return minWriteSize_; }

 protected:
  ~AsyncSSLSocket() override;

  void handleRead() noexcept override;
  void handleWrite() noexcept override;
  void handleConnect() noexcept override;
  void handleInitialReadWrite() noexcept override {}
  void checkForImmediateRead() noexcept override;
  void scheduleConnectTimeout() override;
  void invokeConnectErr(const AsyncSocketException& ex) override;
  void invokeConnectSuccess() override;
  ReadResult performReadMsg(msghdr& msg, ReadCallback::ReadMode mode) override;
  WriteResult performWrite(const iovec* vec, uint32_t count, WriteFlags flags, uint32_t* countWritten,
                           uint32_t* partialWritten, WriteRequestTag tag) override;
  virtual int sslWriteImpl(SSL* ssl, const void* buf, int n) { return SSL_write(ssl, buf, n); }
  virtual int sslGetErrorImpl(const SSL* ssl, int ret) { return SSL_get_error(ssl, ret); }

 private:
  friend class AsyncSSLSocketConnector;

  void init();
  bool createSSL();
  bool setupSSLBio();
  bool applyVerificationOptions(SSL* ssl);
  void startSSLConnect();
  void handleAccept() noexcept;
  void handleReturnFromSSLAccept(int ret);
  // The handshake finished: callbacks hear of it and queued reads and writes start.
  void handshakeSucceeded(const char* what);
  // Readiness during a handshake drives the handshake; true when it did.
  bool continueHandshake() noexcept;
  bool willBlock(int ret, int* sslErrorOut, unsigned long* errErrorOut) noexcept;
  // Watches the descriptor of the job OpenSSL waits for; false when
  // OpenSSL names no single descriptor.
  bool waitForAsyncJob() noexcept;
  // The job OpenSSL waited for is done: the handshake continues by role.
  void restartAfterAsyncJob();
  void resumeParkedHandshake(bool accept);
  // Runs a job whose handshake was given up to its end, so OpenSSL frees it.
  void releaseAbandonedAsyncJob();
  ReadResult performReadSingle(void* buf, size_t len);
  ReadResult readFailure(int bytes, int error);
  WriteResult interpretSSLError(int rc, int error);
  void timeoutExpired(std::chrono::milliseconds timeout) noexcept;
  void invalidState(HandshakeCB* callback);
  void failHandshake(const char* fn, const AsyncSocketException& ex);
  void invokeHandshakeErr(const AsyncSocketException& ex);
  void invokeHandshakeCB();
  void prepareBioMethod();
  static int bioWrite(BIO* b, const char* in, int inl);
  static int bioRead(BIO* b, char* out, int outl);

  AsyncSSLSocketConnector* connector_{nullptr};
  bool server_{false};
  bool handshakeComplete_{false};
  bool renegotiateAttempted_{false};
  SSLStateEnum sslState_{NOT_STARTED};
  std::shared_ptr<const SSLContext> ctx_;
  HandshakeCB* handshakeCallback_{nullptr};
  std::shared_ptr<const CertificateIdentityVerifier> certificateIdentityVerifier_;
  ssl::SSLUniquePtr ssl_;
  Timeout handshakeTimeout_;
  Timeout connectionTimeout_;
  WriteFlags currWriteFlags_{WriteFlags::NONE};
  std::optional<size_t> currBytesToFinalByte_;
  size_t minWriteSize_{1500};
  // Set while a record is only partly sent: whether it ends the write.
  std::optional<bool> restOfRecordIsFinal_;
  std::shared_ptr<const SSLContext> handshakeCtx_;
  std::string tlsextHostname_;
  SSLContext::SSLVerifyPeerEnum verifyPeer_{SSLContext::SSLVerifyPeerEnum::USE_CTX};
  bool parseClientHello_{false};
  std::unique_ptr<ssl::ClientHelloInfo> clientHelloInfo_;
  bool cacheAddrOnFailure_{false};
  std::vector<std::pair<char, StringPiece>> alertsReceived_;
  std::chrono::steady_clock::time_point handshakeStartTime_;
  std::chrono::steady_clock::time_point handshakeEndTime_;
  std::chrono::milliseconds handshakeConnectTimeout_{0};
  std::chrono::milliseconds totalConnectTimeout_{0};
  std::string certVerificationAlert_;
  std::string encodedAlpn_;
  bool sessionResumptionAttempted_{false};
  bool sslAcceptRunning_{false};
  // A TLS 1.3 read had to answer a key update while the send buffer was
  // full; the read resumes once the socket is writable.
  bool readWantsWrite_{false};
  // A failure met after bytes were already read in the same pass.
  std::optional<ReadResult> deferredRead_;
  // Present while a handshake waits for an asynchronous job.
  std::unique_ptr<DefaultOpenSSLAsyncFinishCallback> asyncOperationFinishCallback_;
  ssl::SSLSessionManager sessionManager_;
};

// TCP connect then client handshake, with one overall time limit.
class AsyncSSLSocketConnector : public AsyncSocket::ConnectCallback, public AsyncSSLSocket::HandshakeCB {
 public:
  AsyncSSLSocketConnector(AsyncSSLSocket* sslSocket, AsyncSocket::ConnectCallback* callback,
                          std::chrono::milliseconds timeout);
  ~AsyncSSLSocketConnector() override = default;

  void preConnect(NetworkSocket fd) override;
  void connectSuccess() noexcept override;
  void connectErr(const AsyncSocketException& ex) noexcept override;
  void handshakeSuc(AsyncSSLSocket* sock) noexcept override;
  void handshakeErr(AsyncSSLSocket* socket, const AsyncSocketException& ex) noexcept override;

 private:
  void fail(const AsyncSocketException& ex);

  AsyncSSLSocket* sslSocket_;
  AsyncSocket::ConnectCallback* callback_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point startTime_;
};

} // namespace zelko

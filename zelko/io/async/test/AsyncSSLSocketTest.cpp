#include <zelko/io/async/AsyncSSLSocket.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include <testing/executors/GlogCapture.h>
#include <testing/io/IoUringTestSupport.h>
#include <testing/tls/LoopbackTcp.h>
#include <testing/tls/TestPki.h>
#include <testing/tls/TlsPeers.h>
#include <zelko/SocketAddress.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/net/NetOpsDispatcher.h>

using namespace zelko;
using namespace std::chrono_literals;
using vesk::testing::ChildProcess;
using vesk::testing::RecordingClient;
using vesk::testing::runUntil;
using vesk::testing::SServer;
using Verify = SSLContext::SSLVerifyPeerEnum;

namespace {

const auto kIgnoreSigpipe = std::signal(SIGPIPE, SIG_IGN);

vesk::testing::TestPki& pki() {
  static auto* p = [] {
    auto* made = new vesk::testing::TestPki();
    made->issue("lens", "lens.test", "DNS:lens.test");
    made->issue("client", "glasses client", "DNS:client.test", "clientAuth");
    return made;
  }();
  return *p;
}

std::string path(const std::filesystem::path& p) {
  return p.string();
}

std::shared_ptr<SSLContext> trustingClientContext() {
  auto ctx = std::make_shared<SSLContext>();
  ctx->loadTrustedCertificates(path(pki().caCert()).c_str());
  ctx->setVerificationOption(Verify::VERIFY_PEER);
  return ctx;
}

std::shared_ptr<SSLContext> serverContext() {
  auto ctx = std::make_shared<SSLContext>();
  ctx->loadCertKeyPairFromFiles(path(pki().serverCert()).c_str(), path(pki().serverKey()).c_str());
  return ctx;
}

SServer sServer(std::vector<std::string> extra) {
  return SServer(path(pki().serverCert()), path(pki().serverKey()), std::move(extra));
}

// Connects a client socket from `ctx` to `port`; the loop runs until the
// connect (TCP and handshake) finished.
struct ClientConn {
  EventBase& evb;
  RecordingClient rec;  // outlives the socket, which reports to it while closing
  AsyncSSLSocket::UniquePtr sock;

  ClientConn(EventBase& loop, std::shared_ptr<const SSLContext> ctx, uint16_t port,
             const std::function<void(AsyncSSLSocket&)>& setup = nullptr)
      : evb(loop), sock(AsyncSSLSocket::newSocket(ctx, &loop)) {
    if (setup) {
      setup(*sock);
    }
    sock->connect(&rec, SocketAddress("127.0.0.1", port), 5000);
    runUntil(evb, [&] { return rec.finished(); });
  }
  std::string peerIdentity() {
    auto* cert = dynamic_cast<const OpenSSLTransportCertificate*>(sock->getPeerCertificate());
    return cert != nullptr ? cert->getIdentity() : "";
  }
};

int acceptNonBlocking(vesk::testing::LoopbackListener& listener) {
  int fd = listener.acceptOne();
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

std::string hex(const IOBuf& buf) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < buf.length(); ++i) {
    out += digits[buf.data()[i] >> 4];
    out += digits[buf.data()[i] & 15];
  }
  return out;
}

} // namespace

TEST(AsyncSSLSocket, ClientNegotiatesAlpnWithOpenSSLServer) {
  EventBase evb;
  auto server = sServer({"-alpn", "h2"});
  ClientConn conn(evb, trustingClientContext(), server.port(),
                  [](AsyncSSLSocket& s) { s.setSupportedApplicationProtocols({"http/1.1", "h2"}); });
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  EXPECT_EQ(conn.sock->getApplicationProtocol(), "h2");
  EXPECT_EQ(conn.sock->getSecurityProtocol(), "TLS");
  EXPECT_EQ(conn.sock->getSSLVersion(), TLS1_3_VERSION);
  EXPECT_NE(conn.sock->getNegotiatedCipherName(), nullptr);
}

TEST(AsyncSSLSocket, ServerNamePicksTheSecondCertificate) {
  EventBase evb;
  auto server = sServer({"-servername", "lens.test", "-cert2", path(pki().dir() / "lens.pem"), "-key2",
                         path(pki().keyOf("lens"))});
  struct Case {
    const char* sni;
    const char* identity;
  };
  for (const Case& c : {Case{"lens.test", "lens.test"}, Case{"", "127.0.0.1"}}) {
    SCOPED_TRACE(c.sni);
    ClientConn conn(evb, trustingClientContext(), server.port(),
                    [&](AsyncSSLSocket& s) { s.setServerName(c.sni); });
    ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
    EXPECT_EQ(conn.peerIdentity(), c.identity);
    conn.sock->closeNow();
  }
}

TEST(AsyncSSLSocket, ClientCertificateIsAcceptedByVerifyingServer) {
  EventBase evb;
  auto server = sServer({"-Verify", "1", "-CAfile", path(pki().caCert())});
  auto ctx = trustingClientContext();
  ctx->loadCertKeyPairFromFiles(path(pki().dir() / "client.pem").c_str(), path(pki().keyOf("client")).c_str());
  ClientConn conn(evb, ctx, server.port());
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  EXPECT_TRUE(server.process().waitForOutput("CN = glasses client", 10s)) << server.process().output();
  auto* self = dynamic_cast<const OpenSSLTransportCertificate*>(conn.sock->getSelfCertificate());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->getIdentity(), "glasses client");
  ASSERT_TRUE(self->getDER());
  EXPECT_GT(self->getDER()->size(), 100u);
}

TEST(AsyncSSLSocket, ExportedKeyingMaterialMatchesTheServers) {
  EventBase evb;
  auto server = sServer({"-keymatexport", "EXPERIMENTAL lens", "-keymatexportlen", "20"});
  ClientConn conn(evb, trustingClientContext(), server.port());
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  auto material = conn.sock->getExportedKeyingMaterial("EXPERIMENTAL lens", nullptr, 20);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->length(), 20u);
  EXPECT_TRUE(server.process().waitForOutput("Keying material: " + hex(*material), 10s))
      << server.process().output() << " vs " << hex(*material);
}

TEST(AsyncSSLSocket, SharedSessionResumesTheNextConnection) {
  EventBase evb;
  auto server = sServer({"-rev"});
  auto ctx = trustingClientContext();
  auto session = std::make_shared<ssl::detail::OpenSSLSession>();
  {
    ClientConn first(evb, ctx, server.port(), [&](AsyncSSLSocket& s) { s.setSSLSession(session); });
    ASSERT_TRUE(first.rec.connected) << first.rec.error;
    EXPECT_FALSE(first.sock->getSSLSessionReused());
    // The TLS 1.3 ticket follows the handshake: a round trip takes it in.
    first.sock->setReadCB(&first.rec);
    first.sock->write(&first.rec, "lens\n", 5);
    ASSERT_TRUE(runUntil(evb, [&] { return first.rec.received.find("snel") != std::string::npos; }))
        << first.rec.received;
    first.sock->closeNow();
  }
  ASSERT_NE(session->getActiveSession(), nullptr);
  ClientConn second(evb, ctx, server.port(), [&](AsyncSSLSocket& s) { s.setSSLSession(session); });
  ASSERT_TRUE(second.rec.connected) << second.rec.error;
  EXPECT_TRUE(second.sock->getSSLSessionReused());
}

TEST(AsyncSSLSocket, VerificationFailuresReachTheConnectCallback) {
  struct Case {
    const char* name;
    std::function<void(SSLContext&)> setup;
    std::string sni;
    const char* errorPart;
    AsyncSocketException::AsyncSocketExceptionType type;
  };
  const Case cases[] = {
      {"wrong name",
       [](SSLContext& c) {
         c.loadTrustedCertificates(path(pki().caCert()).c_str());
         c.authenticate(true, true, "other.test");
       },
       "", "certificate verify failed", AsyncSocketException::SSL_ERROR},
      {"untrusted issuer",
       [](SSLContext& c) {
         c.loadTrustedCertificates(path(pki().foreignCaCert()).c_str());
         c.setVerificationOption(Verify::VERIFY_PEER);
       },
       "", "certificate verify failed", AsyncSocketException::SSL_ERROR},
      {"name check without any name",
       [](SSLContext& c) {
         c.loadTrustedCertificates(path(pki().caCert()).c_str());
         c.authenticate(true, true, "");
       },
       "", "error applying the SSL verification options", AsyncSocketException::INTERNAL_ERROR},
      {"name from the server name",
       [](SSLContext& c) {
         c.loadTrustedCertificates(path(pki().caCert()).c_str());
         c.authenticate(true, true, "");
       },
       "other.test", "certificate verify failed", AsyncSocketException::SSL_ERROR},
  };
  EventBase evb;
  auto server = sServer({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = std::make_shared<SSLContext>();
    c.setup(*ctx);
    ClientConn conn(evb, ctx, server.port(), [&](AsyncSSLSocket& s) { s.setServerName(c.sni); });
    ASSERT_TRUE(conn.rec.failed);
    EXPECT_NE(conn.rec.error.find(c.errorPart), std::string::npos) << conn.rec.error;
    EXPECT_EQ(conn.rec.errorType, c.type);
    EXPECT_FALSE(conn.sock->good());
  }
  // The same checks pass with the right name, given directly or as server name.
  for (const std::string& sni : {std::string(""), std::string("localhost")}) {
    auto ctx = std::make_shared<SSLContext>();
    ctx->loadTrustedCertificates(path(pki().caCert()).c_str());
    ctx->authenticate(true, true, sni.empty() ? "localhost" : "");
    ClientConn conn(evb, ctx, server.port(), [&](AsyncSSLSocket& s) { s.setServerName(sni); });
    EXPECT_TRUE(conn.rec.connected) << conn.rec.error;
  }
}

TEST(AsyncSSLSocket, ClientWithoutVerificationWarns) {
  zelko::testing::GlogCapture logs;
  EventBase evb;
  auto server = sServer({});
  auto ctx = std::make_shared<SSLContext>();
  ClientConn conn(evb, ctx, server.port());
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  EXPECT_TRUE(logs.contains("client handshake without peer verification"));
  conn.sock->closeNow();  // the server serves one connection at a time
  zelko::testing::GlogCapture verifiedLogs;
  ClientConn verified(evb, trustingClientContext(), server.port());
  ASSERT_TRUE(verified.rec.connected) << verified.rec.error;
  EXPECT_FALSE(verifiedLogs.contains("client handshake without peer verification"));
}

namespace {

struct RecordingVerifier : CertificateIdentityVerifier {
  enum class Mode { Accept, Reject, Throw };
  explicit RecordingVerifier(Mode m) : mode(m) {}
  bool verifyChainEntry(bool preverifyOk, X509_STORE_CTX* /* ctx */) const noexcept override {
    ++chainEntries;
    return preverifyOk;
  }
  std::unique_ptr<AsyncTransportCertificate> verifyLeafIdentity(
      const AsyncTransportCertificate& leaf) const override {
    ++leaves;
    auto* cert = dynamic_cast<const OpenSSLTransportCertificate*>(&leaf);
    identity = cert != nullptr ? cert->getIdentity() : "";
    if (mode == Mode::Reject) {
      throw CertificateIdentityVerifierException("not our lens");
    }
    if (mode == Mode::Throw) {
      throw std::logic_error("verifier broke");
    }
    return std::make_unique<ssl::BasicTransportCertificate>("verified:" + identity, cert->getX509());
  }
  Mode mode;
  mutable int chainEntries{0};
  mutable int leaves{0};
  mutable std::string identity;
};

} // namespace

TEST(AsyncSSLSocket, IdentityVerifierSeesChainAndLeafAndMayReject) {
  EventBase evb;
  auto server = sServer({});
  struct Case {
    RecordingVerifier::Mode mode;
    bool connects;
    const char* logged;
  };
  const Case cases[] = {
      {RecordingVerifier::Mode::Accept, true, nullptr},
      {RecordingVerifier::Mode::Reject, false, "Failed to verify leaf certificate identity(ies): not our lens"},
      {RecordingVerifier::Mode::Throw, false, "identity verifier failed: verifier broke"},
  };
  for (const auto& c : cases) {
    zelko::testing::GlogCapture logs;
    auto verifier = std::make_shared<RecordingVerifier>(c.mode);
    AsyncSSLSocket::Options options;
    options.verifier = verifier;
    RecordingClient rec;
    AsyncSSLSocket::UniquePtr sock(new AsyncSSLSocket(trustingClientContext(), &evb, std::move(options)));
    sock->connect(&rec, SocketAddress("127.0.0.1", server.port()), 5000);
    runUntil(evb, [&] { return rec.finished(); });
    EXPECT_EQ(rec.connected, c.connects) << rec.error;
    EXPECT_EQ(verifier->chainEntries, 2);
    EXPECT_EQ(verifier->leaves, 1);
    EXPECT_EQ(verifier->identity, "127.0.0.1");
    if (c.connects) {
      auto* peer = dynamic_cast<const OpenSSLTransportCertificate*>(sock->getPeerCertificate());
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->getIdentity(), "verified:127.0.0.1");
    } else {
      EXPECT_NE(rec.error.find("certificate verify failed"), std::string::npos) << rec.error;
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
}

TEST(AsyncSSLSocket, HandshakeCallbackOverrulesOpenSSL) {
  EventBase evb;
  auto server = sServer({});
  struct Overruling : RecordingClient {
    bool handshakeVer(AsyncSSLSocket*, bool preverifyOk, X509_STORE_CTX*) noexcept override {
      sawRejection = sawRejection || !preverifyOk;
      return answer;
    }
    bool answer{true};
    bool sawRejection{false};
  };
  struct Case {
    const char* trust;
    bool answer;
    bool connects;
  };
  for (const Case& c : {Case{"foreign", true, true}, Case{"own", false, false}}) {
    SCOPED_TRACE(c.trust);
    auto ctx = std::make_shared<SSLContext>();
    ctx->loadTrustedCertificates(path(std::string(c.trust) == "own" ? pki().caCert() : pki().foreignCaCert()).c_str());
    int fd = vesk::testing::connectLoopback(server.port());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Overruling cb;
    cb.answer = c.answer;
    AsyncSSLSocket::UniquePtr sock(new AsyncSSLSocket(ctx, &evb, NetworkSocket::fromFd(fd), std::string()));
    sock->sslConn(&cb, 5000ms, Verify::VERIFY_PEER);
    runUntil(evb, [&] { return cb.finished(); });
    EXPECT_EQ(cb.connected, c.connects) << cb.error;
    EXPECT_EQ(cb.sawRejection, std::string(c.trust) == "foreign");
  }
}

TEST(AsyncSSLSocket, HandshakeStateErrorsAndTimers) {
  EventBase evb;
  vesk::testing::LoopbackListener silent;  // accepts in the kernel, never answers
  struct Case {
    const char* name;
    bool server;
    std::function<void(AsyncSSLSocket&, RecordingClient&, RecordingClient&)> act;
    std::string firstError;
    std::string secondError;
  };
  const Case cases[] = {
      {"client handshake timer", false,
       [](AsyncSSLSocket& s, RecordingClient& a, RecordingClient&) { s.sslConn(&a, 150ms, Verify::SKIP_VERIFY); },
       "SSL connect timed out after 150ms", ""},
      {"server handshake timer", true,
       [](AsyncSSLSocket& s, RecordingClient& a, RecordingClient&) { s.sslAccept(&a, 150ms); },
       "SSL accept timed out after 150ms", ""},
      {"second handshake", false,
       [](AsyncSSLSocket& s, RecordingClient& a, RecordingClient& b) {
         s.sslConn(&a, 5000ms, Verify::SKIP_VERIFY);
         s.sslConn(&b, 5000ms, Verify::SKIP_VERIFY);
       },
       "sslAccept() called with socket in invalid state", "sslAccept() called with socket in invalid state"},
      {"client handshake on a server socket", true,
       [](AsyncSSLSocket& s, RecordingClient&, RecordingClient& b) { s.sslConn(&b); }, "",
       "sslAccept() called with socket in invalid state"},
      {"closed during the handshake", false,
       [](AsyncSSLSocket& s, RecordingClient& a, RecordingClient&) {
         s.sslConn(&a, 5000ms, Verify::SKIP_VERIFY);
         s.closeNow();
       },
       "SSL connection closed locally", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = vesk::testing::connectLoopback(silent.port());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    RecordingClient first;
    RecordingClient second;
    AsyncSSLSocket::UniquePtr sock(
        c.server ? new AsyncSSLSocket(serverContext(), &evb, NetworkSocket::fromFd(fd), true)
                 : new AsyncSSLSocket(std::make_shared<SSLContext>(), &evb, NetworkSocket::fromFd(fd), std::string()));
    c.act(*sock, first, second);
    runUntil(evb, [&] { return (c.firstError.empty() || first.failed) && (c.secondError.empty() || second.failed); },
             3s);
    if (!c.firstError.empty()) {
      EXPECT_NE(first.error.find(c.firstError), std::string::npos) << first.error;
    }
    if (!c.secondError.empty()) {
      EXPECT_NE(second.error.find(c.secondError), std::string::npos) << second.error;
    }
    EXPECT_FALSE(sock->good());
  }
}

TEST(AsyncSSLSocket, OverallConnectLimitCoversTheHandshake) {
  EventBase evb;
  vesk::testing::LoopbackListener silent;
  RecordingClient rec;
  auto sock = AsyncSSLSocket::newSocket(std::make_shared<SSLContext>(), &evb);
  auto start = std::chrono::steady_clock::now();
  sock->connect(&rec, SocketAddress("127.0.0.1", silent.port()), 300ms, 300ms);
  ASSERT_TRUE(runUntil(evb, [&] { return rec.finished(); }, 5s));
  EXPECT_FALSE(rec.connected);
  EXPECT_EQ(rec.errorType, AsyncSocketException::TIMED_OUT);
  EXPECT_NE(rec.error.find("SSL connect timed out after"), std::string::npos) << rec.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

namespace {

// A server connection accepted from `listener` and run through sslAccept.
struct ServerConn {
  RecordingClient rec;
  AsyncSSLSocket::UniquePtr sock;
  ServerConn(EventBase& evb, std::shared_ptr<const SSLContext> ctx, vesk::testing::LoopbackListener& listener,
             bool parseHello = false) {
    int fd = acceptNonBlocking(listener);
    if (fd < 0) {
      return;
    }
    sock.reset(new AsyncSSLSocket(ctx, &evb, NetworkSocket::fromFd(fd), true));
    if (parseHello) {
      sock->enableClientHelloParsing();
    }
    sock->sslAccept(&rec, 5000ms);
    runUntil(evb, [&] { return rec.finished(); });
  }
};

} // namespace

// A TLS server taking over a socket of an io_uring loop whose receive had
// already taken the client's hello: the handshake still sees the hello, and
// the records after it follow.
TEST(AsyncSSLSocket, TakeoverOfIoUringSocketKeepsTheHelloItsReceiveTook) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  vesk::testing::LoopbackListener listener;
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                       "-servername", "lens.test"});
  int fd = acceptNonBlocking(listener);
  ASSERT_GE(fd, 0);
  pollfd hello{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 10000), 1) << "the client's hello is waiting";
  auto plain = AsyncSocket::newSocket(evb.get(), NetworkSocket::fromFd(fd));
  ASSERT_TRUE(plain->usesIoUring());
  // A reader that leaves before the loop ran: the receive it armed takes the
  // hello and keeps it for nobody.
  struct Leaving : AsyncReader::ReadCallback {
    bool isBufferMovable() noexcept override { return true; }
    void readBufferAvailable(std::unique_ptr<IOBuf>) noexcept override { ADD_FAILURE() << "nothing to read here"; }
    void getReadBuffer(void**, size_t*) override {}
    void readDataAvailable(size_t) noexcept override {}
    void readEOF() noexcept override {}
    void readErr(const AsyncSocketException&) noexcept override {}
  } leaving;
  plain->setReadCB(&leaving);
  plain->setReadCB(nullptr);
  ASSERT_TRUE(runUntil(*evb, [&] { return !plain->readable(); }, 3s));

  RecordingClient rec;
  AsyncSSLSocket::UniquePtr tls(new AsyncSSLSocket(serverContext(), std::move(plain), true));
  EXPECT_FALSE(tls->usesIoUring());
  tls->sslAccept(&rec, 5000ms);
  ASSERT_TRUE(runUntil(*evb, [&] { return rec.finished(); }));
  ASSERT_TRUE(rec.connected) << rec.error;
  tls->setReadCB(&rec);
  client.writeStdin("from the lens\n");
  ASSERT_TRUE(runUntil(*evb, [&] { return rec.received == "from the lens\n"; })) << rec.received;
  tls->setReadCB(nullptr);
}

TEST(AsyncSSLSocket, ServerReadsFromOpenSSLClientUntilItQuits) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  auto ctx = serverContext();
  ASSERT_TRUE(ctx->setAdvertisedNextProtocols({"h2"}));
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                       "-servername", "lens.test", "-alpn", "h2"});
  ServerConn conn(evb, ctx, listener, true);
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  EXPECT_EQ(conn.sock->getApplicationProtocol(), "h2");
  EXPECT_STREQ(conn.sock->getSSLServerName(), "lens.test");
  EXPECT_EQ(conn.sock->getClientAlpns(), (std::vector<std::string>{"h2"}));
  EXPECT_NE(conn.sock->getSSLClientExts().find("16"), std::string::npos);
  conn.sock->setReadCB(&conn.rec);
  client.writeStdin("from the lens\n");
  ASSERT_TRUE(runUntil(evb, [&] { return conn.rec.received == "from the lens\n"; })) << conn.rec.received;
  conn.sock->write(&conn.rec, "to the lens\n", 12);
  EXPECT_TRUE(client.waitForOutput("to the lens", 10s));
  client.writeStdin("Q\n");
  ASSERT_TRUE(runUntil(evb, [&] { return conn.rec.eof || conn.rec.readFailed; }));
  EXPECT_TRUE(conn.rec.eof) << conn.rec.readError;
}

TEST(AsyncSSLSocket, ServerResumesOpenSSLClientReconnects) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  auto ctx = serverContext();
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                       "-reconnect", "-tls1_2"});
  std::vector<bool> reused;
  for (int i = 0; i < 6; ++i) {
    ServerConn conn(evb, ctx, listener);
    ASSERT_TRUE(conn.rec.connected) << i << ": " << conn.rec.error;
    reused.push_back(conn.sock->getSSLSessionReused());
    if (i < 5) {
      conn.sock->setReadCB(&conn.rec);
      runUntil(evb, [&] { return conn.rec.eof || conn.rec.readFailed; });
    }
  }
  EXPECT_EQ(reused, (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(AsyncSSLSocket, ServerTalksToGnutlsClient) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  ChildProcess client({"gnutls-cli", "--x509cafile", path(pki().caCert()), "-p", std::to_string(listener.port()),
                       "localhost"});
  ServerConn conn(evb, serverContext(), listener);
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  conn.sock->setReadCB(&conn.rec);
  client.writeStdin("gnutls says hi\n");
  ASSERT_TRUE(runUntil(evb, [&] { return conn.rec.received == "gnutls says hi\n"; })) << client.output();
  conn.sock->write(&conn.rec, "ours\n", 5);
  EXPECT_TRUE(client.waitForOutput("ours", 10s)) << client.output();
}

TEST(AsyncSSLSocket, WriteBeforeServerHandshakeFails) {
  EventBase evb;
  vesk::testing::LoopbackListener silent;
  int fd = vesk::testing::connectLoopback(silent.port());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  RecordingClient rec;
  AsyncSSLSocket::UniquePtr sock(new AsyncSSLSocket(serverContext(), &evb, NetworkSocket::fromFd(fd), true));
  sock->sslAccept(&rec, 5000ms);
  sock->write(&rec, "early", 5);
  runUntil(evb, [&] { return rec.writeFailed; }, 2s);
  EXPECT_NE(rec.writeError.find("Attempt to write before SSL connection established"), std::string::npos)
      << rec.writeError;
}

namespace {

// Records the size of every record-layer write the data path makes.
class WriteSizeSocket : public AsyncSSLSocket {
 public:
  using AsyncSSLSocket::AsyncSSLSocket;
  std::vector<int> sizes;

 protected:
  int sslWriteImpl(SSL* ssl, const void* buf, int n) override {
    sizes.push_back(n);
    return AsyncSSLSocket::sslWriteImpl(ssl, buf, n);
  }
};

} // namespace

// Our client and server socket on the two ends of one loopback connection,
// both handshakes started.
struct LinkedPair {
  RecordingClient crec;
  RecordingClient srec;
  AsyncSSLSocket::UniquePtr client;
  AsyncSSLSocket::UniquePtr server;

  LinkedPair(EventBase& evb, vesk::testing::LoopbackListener& listener,
             std::shared_ptr<const SSLContext> serverCtx = serverContext(),
             std::chrono::milliseconds serverTimeout = 5000ms,
             const std::function<AsyncSSLSocket*(NetworkSocket)>& makeClient = nullptr) {
    int cfd = vesk::testing::connectLoopback(listener.port());
    ::fcntl(cfd, F_SETFL, ::fcntl(cfd, F_GETFL) | O_NONBLOCK);
    client.reset(makeClient ? makeClient(NetworkSocket::fromFd(cfd))
                            : new AsyncSSLSocket(trustingClientContext(), &evb, NetworkSocket::fromFd(cfd),
                                                 std::string("localhost")));
    int sfd = acceptNonBlocking(listener);
    server.reset(new AsyncSSLSocket(std::move(serverCtx), &evb, NetworkSocket::fromFd(sfd), true));
    server->sslAccept(&srec, serverTimeout);
    client->sslConn(&crec, 5000ms);
  }
  bool established(EventBase& evb) {
    return runUntil(evb, [&] { return crec.finished() && srec.finished(); }) && crec.connected && srec.connected;
  }
};

TEST(AsyncSSLSocket, SmallBuffersAreCombinedIntoLargerRecords) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  auto clientCtx = trustingClientContext();
  struct Case {
    std::vector<size_t> lengths;
    std::vector<int> writes;
  };
  const Case cases[] = {
      {{100, 100, 100}, {300}},
      {{1000, 1000}, {1500, 500}},
      {{100, 0, 100}, {200}},
      {{2000, 10}, {2000, 10}},
      {{10}, {10}},
  };
  for (const auto& c : cases) {
    LinkedPair pair(evb, listener, serverContext(), 5000ms, [&](NetworkSocket fd) {
      return new WriteSizeSocket(clientCtx, &evb, fd, std::string("localhost"));
    });
    ASSERT_TRUE(pair.established(evb)) << pair.crec.error << pair.srec.error;
    RecordingClient& crec = pair.crec;
    RecordingClient& srec = pair.srec;
    auto& client = pair.client;
    auto& server = pair.server;
    server->setReadCB(&srec);
    std::string all;
    std::vector<std::string> parts;
    std::vector<iovec> iov;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      parts.emplace_back(c.lengths[i], static_cast<char>('a' + i));
      all += parts.back();
    }
    for (auto& p : parts) {
      iov.push_back({p.data(), p.size()});
    }
    client->writev(&crec, iov.data(), iov.size());
    ASSERT_TRUE(runUntil(evb, [&] { return srec.received.size() == all.size(); }));
    EXPECT_EQ(srec.received, all);
    EXPECT_EQ(static_cast<WriteSizeSocket*>(client.get())->sizes, c.writes);
    EXPECT_EQ(crec.writesDone, 1);
  }
}

TEST(AsyncSSLSocket, LargeTransferBothWaysKeepsEveryByte) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  LinkedPair pair(evb, listener);
  ASSERT_TRUE(pair.established(evb));
  RecordingClient& crec = pair.crec;
  RecordingClient& srec = pair.srec;
  auto& client = pair.client;
  auto& server = pair.server;
  std::string payload(6 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 131) >> 3);
  }
  server->setReadCB(&srec);
  client->setReadCB(&crec);
  client->writeChain(&crec, IOBuf::wrapBuffer(payload.data(), payload.size()));
  server->writeChain(&srec, IOBuf::wrapBuffer(payload.data(), payload.size()));
  ASSERT_TRUE(runUntil(evb, [&] {
    return srec.received.size() == payload.size() && crec.received.size() == payload.size();
  }, 30s)) << srec.received.size() << " " << crec.received.size();
  EXPECT_TRUE(srec.received == payload);
  EXPECT_TRUE(crec.received == payload);
  EXPECT_GT(client->getRawBytesWritten(), payload.size());
  EXPECT_GT(server->getRawBytesReceived(), payload.size());
  client->closeNow();
  ASSERT_TRUE(runUntil(evb, [&] { return srec.eof || srec.readFailed; }));
  EXPECT_TRUE(srec.eof) << srec.readError;
}

TEST(AsyncSSLSocket, KeyUpdateWhileSendBufferIsFullKeepsTheConnection) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  std::string clientGot;
  std::atomic<bool> keyUpdateSent{false};
  std::atomic<bool> startReading{false};
  const size_t total = 8 << 20;
  std::thread peer([&] {
    int fd = vesk::testing::connectLoopback(listener.port());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Blocking calls here may see EINTR from the process's own signals.
    auto retry = [&](auto call) {
      int r;
      do {
        r = call();
      } while (r <= 0 && errno == EINTR &&
               (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ || SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE ||
                SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL));
      return r;
    };
    int connected = retry([&] { return SSL_connect(ssl); });
    if (connected != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof(err));
      clientGot = "connect failed: " + std::to_string(SSL_get_error(ssl, connected)) + " " + err +
                  " errno " + std::to_string(errno);
    }
    if (connected == 1) {
      // The server's writes fill both socket buffers before we ask it to
      // answer a key update.
      while (!startReading.load()) {
        std::this_thread::sleep_for(5ms);
      }
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      retry([&] { return SSL_write(ssl, "ping", 4); });
      keyUpdateSent = true;
      std::this_thread::sleep_for(300ms);
      char buf[65536];
      while (clientGot.size() < total) {
        int n = retry([&] { return SSL_read(ssl, buf, sizeof(buf)); });
        if (n <= 0) {
          break;
        }
        clientGot.append(buf, static_cast<size_t>(n));
      }
      retry([&] { return SSL_write(ssl, "done", 4); });
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  RecordingClient rec;
  int sfd = acceptNonBlocking(listener);
  AsyncSSLSocket::UniquePtr server(new AsyncSSLSocket(serverContext(), &evb, NetworkSocket::fromFd(sfd), true));
  server->sslAccept(&rec, 5000ms);
  bool handshook = runUntil(evb, [&] { return rec.finished(); }) && rec.connected;
  if (!handshook) {
    startReading = true;
    peer.join();
    FAIL() << rec.error << " / client: " << clientGot;
  }
  int small = 16384;
  ::setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  server->setReadCB(&rec);
  std::string payload(total, 'k');
  server->write(&rec, payload.data(), payload.size());
  ASSERT_EQ(rec.writesDone, 0) << "the write should still be queued";
  startReading = true;
  runUntil(evb, [&] { return rec.received == "pingdone" || rec.readFailed || rec.writeFailed; }, 20s);
  peer.join();
  EXPECT_FALSE(rec.readFailed) << rec.readError;
  EXPECT_FALSE(rec.writeFailed) << rec.writeError;
  EXPECT_EQ(rec.received, "pingdone");
  EXPECT_EQ(clientGot.size(), total);
  EXPECT_EQ(rec.writesDone, 1);
}

namespace {

// Notes every read whose SSL_read had to write first.
class ReadWantsWriteProbe : public AsyncSSLSocket {
 public:
  using AsyncSSLSocket::AsyncSSLSocket;
  int readsThatHadToWrite{0};

 protected:
  ReadResult performReadMsg(msghdr& msg, ReadCallback::ReadMode mode) override {
    inRead_ = true;
    auto r = AsyncSSLSocket::performReadMsg(msg, mode);
    inRead_ = false;
    return r;
  }
  int sslGetErrorImpl(const SSL* ssl, int ret) override {
    int error = AsyncSSLSocket::sslGetErrorImpl(ssl, ret);
    if (inRead_ && error == SSL_ERROR_WANT_WRITE) {
      ++readsThatHadToWrite;
    }
    return error;
  }

 private:
  bool inRead_{false};
};

} // namespace

// The peer asks for a key update; our answer is due with the next write,
// which finds the send buffer full, so the answer stays half-sent inside
// OpenSSL. A read arriving then must first finish that answer: OpenSSL
// reports "want write" from SSL_read, and the socket waits for
// writability instead of failing.
TEST(AsyncSSLSocket, ReadThatMustFinishAKeyUpdateAnswerWaitsForWritability) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  // The OpenSSL peer, driven from this thread; its small receive buffer
  // keeps our data queued in our own send buffer while it does not read.
  int peerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int smallRcv = 4096;
  ::setsockopt(peerFd, SOL_SOCKET, SO_RCVBUF, &smallRcv, sizeof(smallRcv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peerFd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ::fcntl(peerFd, F_SETFL, ::fcntl(peerFd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> peerCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> peer(SSL_new(peerCtx.get()), SSL_free);
  SSL_set_fd(peer.get(), peerFd);

  int fd = acceptNonBlocking(listener);
  int largeSnd = 256 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &largeSnd, sizeof(largeSnd));
  RecordingClient rec;
  std::unique_ptr<ReadWantsWriteProbe, DelayedDestruction::Destructor> sock(
      new ReadWantsWriteProbe(serverContext(), &evb, NetworkSocket::fromFd(fd), true));
  sock->sslAccept(&rec, 5000ms);
  int connected = 0;
  ASSERT_TRUE(runUntil(evb, [&] {
    if (connected != 1) {
      connected = SSL_connect(peer.get());
    }
    return connected == 1 && rec.finished();
  })) << rec.error;
  ASSERT_TRUE(rec.connected) << rec.error;
  ASSERT_EQ(SSL_version(peer.get()), TLS1_3_VERSION);
  sock->setReadCB(&rec);

  // 1. Our data fills the kernel's queue; the write completes. The
  //    end-of-record mark keeps later bytes out of its last segment.
  std::string first(64 * 1024, 'a');
  sock->write(&rec, first.data(), first.size(), WriteFlags::END_OF_RECORD);
  ASSERT_TRUE(runUntil(evb, [&] { return rec.writesDone == 1; }));
  // 2. The peer asks for a key update and we read the request.
  ASSERT_EQ(SSL_key_update(peer.get(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_EQ(SSL_do_handshake(peer.get()), 1);
  ASSERT_TRUE(runUntil(evb, [&] { return SSL_get_key_update_type(sock->getSSL()) != SSL_KEY_UPDATE_NONE; }));
  // 3. The send buffer shrinks below what is queued: it is full, and our
  //    next write stops inside the answer to the key update.
  int tiny = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny));
  std::string second(32 * 1024, 'b');
  sock->write(&rec, second.data(), second.size());
  ASSERT_EQ(rec.writesDone, 1);
  ASSERT_TRUE(SSL_in_init(sock->getSSL())) << "the answer should be stuck in the send buffer";
  // 4. Data from the peer: reading it first needs the answer written.
  ASSERT_EQ(SSL_write(peer.get(), "ping", 4), 4);
  ASSERT_TRUE(runUntil(evb, [&] { return sock->readsThatHadToWrite > 0 || rec.readFailed; }, 5s));
  EXPECT_FALSE(rec.readFailed) << rec.readError;
  EXPECT_TRUE(sock->good());
  // 5. The peer reads everything; the answer, the ping and the second
  //    write all complete, and the peer decrypts our data under the new key.
  std::string got;
  char buf[16384];
  ASSERT_TRUE(runUntil(evb, [&] {
    int n;
    while ((n = SSL_read(peer.get(), buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    return (got.size() == first.size() + second.size() && rec.received == "ping" && rec.writesDone == 2) ||
           rec.readFailed || rec.writeFailed;
  }, 20s)) << got.size() << " bytes, received '" << rec.received << "'";
  EXPECT_FALSE(rec.readFailed) << rec.readError;
  EXPECT_FALSE(rec.writeFailed) << rec.writeError;
  EXPECT_TRUE(got == first + second);
  EXPECT_EQ(rec.received, "ping");
  EXPECT_GE(sock->readsThatHadToWrite, 1);
  EXPECT_EQ(SSL_get_key_update_type(sock->getSSL()), SSL_KEY_UPDATE_NONE);
  EXPECT_FALSE(SSL_in_init(sock->getSSL()));
  sock->closeNow();
  ::close(peerFd);
}

TEST(AsyncSSLSocket, PeerVanishingWithoutCloseAlertIsAReadErrorNotEndOfFile) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  std::thread peer([&] {
    int fd = vesk::testing::connectLoopback(listener.port());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int r;
    while ((r = SSL_connect(ssl)) != 1 && errno == EINTR) {
    }
    if (r == 1) {
      while (SSL_write(ssl, "partial", 7) <= 0 && errno == EINTR) {
      }
    }
    // Gone without a close alert: whatever followed is lost. A plain FIN
    // (not a reset from unread tickets) reaches the server first.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::read(fd, drain, sizeof(drain)) > 0) {
    }
    ::close(fd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  ServerConn conn(evb, serverContext(), listener);
  ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
  conn.sock->setReadCB(&conn.rec);
  runUntil(evb, [&] { return conn.rec.eof || conn.rec.readFailed; });
  peer.join();
  EXPECT_EQ(conn.rec.received, "partial");
  EXPECT_FALSE(conn.rec.eof);
  ASSERT_TRUE(conn.rec.readFailed);
  EXPECT_NE(conn.rec.readError.find("Connection EOF"), std::string::npos) << conn.rec.readError;
  EXPECT_NE(conn.rec.readError.find("End of file"), std::string::npos) << conn.rec.readError;
}

namespace {

// Records the flags of every sendmsg a socket makes.
struct FlagRecorder : netops::Dispatcher {
  ssize_t sendmsg(NetworkSocket socket, const msghdr* message, int flags) override {
    flags_.push_back(flags);
    return netops::Dispatcher::sendmsg(socket, message, flags);
  }
  std::vector<int> flags_;
};

} // namespace

TEST(AsyncSSLSocket, EndOfRecordMarksOnlyTheRecordWithTheFinalByte) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  struct Case {
    bool tracking;
    std::vector<int> eor;   // MSG_EOR per record
    std::vector<int> more;  // MSG_MORE per record
  };
  for (const Case& c : {Case{true, {0, MSG_EOR}, {MSG_MORE, 0}}, Case{false, {MSG_EOR, MSG_EOR}, {MSG_MORE, 0}}}) {
    SCOPED_TRACE(c.tracking);
    LinkedPair pair(evb, listener);
    ASSERT_TRUE(pair.established(evb));
    RecordingClient& crec = pair.crec;
    RecordingClient& srec = pair.srec;
    auto& client = pair.client;
    auto& server = pair.server;
    auto recorder = std::make_shared<FlagRecorder>();
    client->setOverrideNetOpsDispatcher(recorder);
    client->setEorTracking(c.tracking);
    server->setReadCB(&srec);
    std::string a(1000, 'a');
    std::string b(1000, 'b');
    iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    client->writev(&crec, iov, 2, WriteFlags::END_OF_RECORD);
    ASSERT_TRUE(runUntil(evb, [&] { return srec.received.size() == 2000; }));
    EXPECT_EQ(srec.received, a + b);
    ASSERT_EQ(recorder->flags_.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(recorder->flags_[i] & MSG_EOR, c.eor[i]) << i;
      EXPECT_EQ(recorder->flags_[i] & MSG_MORE, c.more[i]) << i;
    }
  }
}

namespace {

// Lets the first large send go out only in part, as a kernel may, and
// records the flags and the byte count of every send.
struct ShortSendRecorder : netops::Dispatcher {
  ssize_t sendmsg(NetworkSocket socket, const msghdr* message, int flags) override {
    msghdr shortened = *message;
    iovec head{};
    if (!shortened_ && message->msg_iovlen == 1 && message->msg_iov[0].iov_len >= 2000) {
      shortened_ = true;
      head = {message->msg_iov[0].iov_base, 1000};
      shortened.msg_iov = &head;
    }
    ssize_t n = netops::Dispatcher::sendmsg(socket, &shortened, flags);
    sends_.push_back({flags, n});
    return n;
  }
  bool shortened_{false};
  std::vector<std::pair<int, ssize_t>> sends_;
};

} // namespace

TEST(AsyncSSLSocket, EndOfRecordStaysWithTheRestOfAShortSentFinalRecord) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  LinkedPair pair(evb, listener);
  ASSERT_TRUE(pair.established(evb));
  auto recorder = std::make_shared<ShortSendRecorder>();
  pair.client->setOverrideNetOpsDispatcher(recorder);
  pair.client->setEorTracking(true);
  pair.server->setReadCB(&pair.srec);
  const uint64_t raw0 = pair.client->getRawBytesWritten();
  std::string payload(12000, 'r');
  pair.client->write(&pair.crec, payload.data(), payload.size(), WriteFlags::END_OF_RECORD);
  ASSERT_TRUE(runUntil(evb, [&] { return pair.srec.received.size() == payload.size(); }));
  EXPECT_EQ(pair.srec.received, payload);
  // One record of 12022 bytes, sent as 1000 and the remaining 11022: the
  // send that carries its last byte is the one marked.
  ASSERT_EQ(recorder->sends_.size(), 2u);
  EXPECT_EQ(recorder->sends_[0].second, 1000);
  EXPECT_EQ(recorder->sends_[1].second, 11022);
  EXPECT_EQ(recorder->sends_[1].first & MSG_EOR, MSG_EOR);
  EXPECT_EQ(pair.client->getRawBytesWritten() - raw0, 12022u);
}

TEST(AsyncSSLSocket, ParkedServerHandshakeResumesOnRestartOrReportsItsTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds restartAfter;
    bool connects;
  };
  for (const Case& c : {Case{"restart resumes", 5000ms, 50ms, true},
                        Case{"timer fired while parked", 100ms, 300ms, false}}) {
    SCOPED_TRACE(c.name);
    EventBase evb;
    vesk::testing::LoopbackListener listener;
    auto ctx = serverContext();
    // The first look at the hello asks to be called again later.
    static int calls;
    calls = 0;
    SSL_CTX_set_client_hello_cb(
        ctx->opensslContext(), [](SSL*, int*, void*) { return calls++ == 0 ? SSL_CLIENT_HELLO_RETRY : 1; },
        nullptr);
    LinkedPair pair(evb, listener, ctx, c.timeout);
    RecordingClient& crec = pair.crec;
    RecordingClient& srec = pair.srec;
    auto& server = pair.server;
    ASSERT_TRUE(runUntil(evb, [&] { return server->getSSLState() == AsyncSSLSocket::ASYNC_WAIT; }));
    EXPECT_FALSE(server->good());
    runUntil(evb, [] { return false; }, c.restartAfter);
    server->restartSSLAccept();
    runUntil(evb, [&] { return srec.finished() && crec.finished(); }, 3s);
    EXPECT_EQ(srec.connected, c.connects) << srec.error;
    if (c.connects) {
      EXPECT_TRUE(crec.connected) << crec.error;
    } else {
      EXPECT_NE(srec.error.find("SSL accept timed out"), std::string::npos) << srec.error;
      EXPECT_EQ(srec.errorType, AsyncSocketException::TIMED_OUT);
    }
  }
}

namespace {

using ByteEvent = AsyncSocketObserverInterface::ByteEvent;

struct ByteEventLog : AsyncSocket::LegacyLifecycleObserver {
  ByteEventLog() : LegacyLifecycleObserver(Config{true, false}) {}
  void onByteEvent(AsyncSocket*, const ByteEvent& ev) noexcept override { events.push_back(ev); }
  void onByteEventsEnabled(AsyncSocket*) noexcept override { enabled = true; }
  void onByteEventsUnavailable(AsyncSocket*, const AsyncSocketException& ex) noexcept override {
    unavailable = ex.what();
    unavailableType = ex.getType();
  }
  std::vector<uint64_t> offsetsOf(ByteEvent::Type type) const {
    std::vector<uint64_t> out;
    for (auto& e : events) {
      if (e.type == type) {
        out.push_back(e.offset);
      }
    }
    return out;
  }
  std::vector<ByteEvent> events;
  bool enabled{false};
  std::string unavailable;
  AsyncSocketException::AsyncSocketExceptionType unavailableType{AsyncSocketException::UNKNOWN};
};

} // namespace

TEST(AsyncSSLSocketByteEvents, OffsetsCountTheEncryptedRecordsOnTheWire) {
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  LinkedPair pair(evb, listener);
  ASSERT_TRUE(pair.established(evb)) << pair.crec.error << pair.srec.error;
  ASSERT_EQ(pair.client->getSSLVersion(), TLS1_3_VERSION);
  ByteEventLog log;
  pair.client->addLifecycleObserver(&log);
  ASSERT_TRUE(log.enabled) << log.unavailable;
  pair.server->setReadCB(&pair.srec);
  pair.client->setReadCB(&pair.crec); // keeps the descriptor watched, so the error queue is read

  // 40000 application bytes leave as records of 16384, 16384 and 7232
  // bytes, each 22 bytes longer on the wire (header, inner type, tag).
  const uint64_t raw0 = pair.client->getRawBytesWritten();
  const uint64_t app0 = pair.client->getAppBytesWritten();
  constexpr uint64_t kOverhead = 5 + 1 + 16;
  std::string payload(40000, 'x');
  pair.client->write(&pair.crec, payload.data(), payload.size(),
                     WriteFlags::TX_TIMESTAMP | WriteFlags::ACK_TIMESTAMP | WriteFlags::WRITE_TIMESTAMP);
  const uint64_t last = raw0 + payload.size() + 3 * kOverhead - 1;
  auto has = [&](ByteEvent::Type type, uint64_t offset) {
    auto offsets = log.offsetsOf(type);
    return std::find(offsets.begin(), offsets.end(), offset) != offsets.end();
  };
  ASSERT_TRUE(runUntil(evb, [&] {
    return pair.srec.received.size() == payload.size() && has(ByteEvent::Type::Transmitted, last) &&
           has(ByteEvent::Type::Acknowledged, last);
  })) << "received " << pair.srec.received.size() << ", events " << log.events.size();
  EXPECT_EQ(pair.srec.received, payload);
  EXPECT_EQ(pair.crec.writesDone, 1);
  EXPECT_EQ(pair.client->getAppBytesWritten() - app0, payload.size());
  EXPECT_EQ(pair.client->getRawBytesWritten() - raw0, payload.size() + 3 * kOverhead);

  // Every record went out in one send of its own, so each produced a
  // written event at its last byte in the encrypted stream.
  const std::vector<uint64_t> recordEnds{raw0 + 16384 + kOverhead - 1, raw0 + 2 * (16384 + kOverhead) - 1, last};
  EXPECT_EQ(log.offsetsOf(ByteEvent::Type::Written), recordEnds);
  for (auto& e : log.events) {
    if (e.type == ByteEvent::Type::Written) {
      ASSERT_TRUE(e.rawBytesWritten.has_value());
      EXPECT_EQ(*e.rawBytesWritten, *e.rawBytesTriedToWrite);
      ASSERT_TRUE(e.writeFlags.has_value());
      EXPECT_TRUE(isSet(*e.writeFlags, WriteFlags::ACK_TIMESTAMP));
    } else {
      // Kernel events only ever name a byte that ends one of the records.
      EXPECT_NE(std::find(recordEnds.begin(), recordEnds.end(), e.offset), recordEnds.end()) << e.offset;
    }
    if (e.type == ByteEvent::Type::Transmitted) {
      EXPECT_TRUE(e.softwareTimestamp.has_value());
    }
  }
  pair.client->setReadCB(nullptr);
  pair.client->removeLifecycleObserver(&log);
}

TEST(AsyncSSLSocketByteEvents, RefusedUnderTlsOneZeroOnly) {
  struct Case {
    const char* flag;
    int version;
    bool enabled;
  };
  for (const Case& c : {Case{"-tls1", TLS1_VERSION, false}, Case{"-tls1_2", TLS1_2_VERSION, true},
                        Case{"-tls1_3", TLS1_3_VERSION, true}}) {
    SCOPED_TRACE(c.flag);
    auto server = sServer({c.flag, "-cipher", "DEFAULT:@SECLEVEL=0"});
    auto ctx = trustingClientContext();
    SSL_CTX_set_min_proto_version(ctx->opensslContext(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx->opensslContext(), "DEFAULT:@SECLEVEL=0");
    EventBase evb;
    ClientConn conn(evb, ctx, server.port(), [](AsyncSSLSocket& s) { s.setServerName("localhost"); });
    ASSERT_TRUE(conn.rec.connected) << conn.rec.error;
    ASSERT_EQ(conn.sock->getSSLVersion(), c.version);
    ByteEventLog log;
    conn.sock->addLifecycleObserver(&log);
    EXPECT_EQ(log.enabled, c.enabled);
    if (!c.enabled) {
      EXPECT_EQ(log.unavailableType, AsyncSocketException::NOT_SUPPORTED);
      EXPECT_NE(log.unavailable.find("failed to enable byte events: not supported for SSLv3 or TLSv1"),
                std::string::npos)
          << log.unavailable;
      // Refusal is final, and the connection itself carries on.
      conn.sock->enableByteEvents();
      EXPECT_FALSE(log.enabled);
    }
    conn.sock->write(&conn.rec, "hello\n", 6, WriteFlags::WRITE_TIMESTAMP);
    ASSERT_TRUE(runUntil(evb, [&] { return conn.rec.writesDone == 1 || conn.rec.writeFailed; }));
    EXPECT_FALSE(conn.rec.writeFailed) << conn.rec.writeError;
    EXPECT_EQ(log.offsetsOf(ByteEvent::Type::Written).size(), c.enabled ? 1u : 0u);
    EXPECT_TRUE(server.process().waitForLine("hello", 5s).find("hello") != std::string::npos);
    conn.sock->removeLifecycleObserver(&log);
  }
}

// ---- asynchronous private-key jobs ------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/async.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace {

// A test-only engine in the manner of a crypto offload card: its RSA
// private-key operation is handed to a worker thread while the TLS job
// that needs it stays paused; the worker writes one byte to the job's
// wait descriptor per step it finishes.
class PausingRsaEngine {
 public:
  PausingRsaEngine(int pausesPerOperation, std::chrono::milliseconds delay)
      : pausesPerOperation_(pausesPerOperation), delay_(delay), worker_([this] { work(); }) {
    method_ = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(method_, "pausing RSA");
    RSA_meth_set_priv_enc(method_, &privateEncrypt);
    RSA_meth_set_priv_dec(method_, &privateDecrypt);
    engine_ = ENGINE_new();
    ENGINE_set_id(engine_, "vesk-pausing-rsa");
    ENGINE_set_name(engine_, "test engine pausing RSA private-key jobs");
    ENGINE_set_RSA(engine_, method_);
    ENGINE_set_load_privkey_function(engine_, &loadKey);
    ENGINE_init(engine_);
    current_ = this;
  }
  ~PausingRsaEngine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    current_ = nullptr;
    ENGINE_finish(engine_);
    ENGINE_free(engine_);
    RSA_meth_free(method_);
  }

  // The key at `keyPath`, its private operations done by this engine.
  EVP_PKEY* loadPrivateKey(const std::string& keyPath) {
    return ENGINE_load_private_key(engine_, keyPath.c_str(), nullptr, nullptr);
  }
  int pauses() const { return pauses_.load(); }
  int signals() const { return signals_.load(); }

 private:
  using PrivateOp = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

  static EVP_PKEY* loadKey(ENGINE* /* e */, const char* keyPath, UI_METHOD*, void*) {
    BIO* in = BIO_new_file(keyPath, "r");
    EVP_PKEY* provided = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    RSA* rsa = provided != nullptr ? EVP_PKEY_get1_RSA(provided) : nullptr;
    EVP_PKEY_free(provided);
    if (rsa == nullptr) {
      return nullptr;
    }
    // A key with a method of its own keeps OpenSSL on the method's path.
    RSA_set_method(rsa, current_->method_);
    EVP_PKEY* out = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(out, rsa);
    return out;
  }
  static int privateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return paused(RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL()), flen, from, to, rsa, padding);
  }
  static int privateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return paused(RSA_meth_get_priv_dec(RSA_PKCS1_OpenSSL()), flen, from, to, rsa, padding);
  }
  static void closePipe(ASYNC_WAIT_CTX*, const void*, OSSL_ASYNC_FD readFd, void* custom) {
    ::close(readFd);
    ::close(static_cast<int>(reinterpret_cast<intptr_t>(custom)));
  }

  static int paused(PrivateOp op, int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    ASYNC_JOB* job = ASYNC_get_current_job();
    PausingRsaEngine* self = current_;
    if (job == nullptr || self == nullptr) {
      return op(flen, from, to, rsa, padding);
    }
    ASYNC_WAIT_CTX* waitCtx = ASYNC_get_wait_ctx(job);
    OSSL_ASYNC_FD readFd;
    void* custom = nullptr;
    if (ASYNC_WAIT_CTX_get_fd(waitCtx, &kWaitKey, &readFd, &custom) == 0) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return -1;
      }
      custom = reinterpret_cast<void*>(static_cast<intptr_t>(fds[1]));
      ASYNC_WAIT_CTX_set_wait_fd(waitCtx, &kWaitKey, fds[0], custom, &closePipe);
    }
    int signalFd = static_cast<int>(reinterpret_cast<intptr_t>(custom));
    auto result = std::make_shared<std::atomic<int>>(-1);
    for (int step = 1; step <= self->pausesPerOperation_; ++step) {
      bool last = step == self->pausesPerOperation_;
      self->post([=] {
        if (last) {
          result->store(op(flen, from, to, rsa, padding));
        }
        char one = 1;
        (void)!::write(signalFd, &one, 1);
        ++self->signals_;
      });
      ++self->pauses_;
      if (ASYNC_pause_job() == 0) {
        return -1;
      }
    }
    return result->load();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.emplace_back(std::chrono::steady_clock::now() + delay_, std::move(task));
    }
    wake_.notify_all();
  }
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) {
        return;
      }
      auto [due, task] = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      task();
      lock.lock();
    }
  }

  static inline const char kWaitKey = 0;
  static inline PausingRsaEngine* current_ = nullptr;
  const int pausesPerOperation_;
  const std::chrono::milliseconds delay_;
  RSA_METHOD* method_{nullptr};
  ENGINE* engine_{nullptr};
  std::atomic<int> pauses_{0};
  std::atomic<int> signals_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks_; // guarded by mutex_
  bool stopping_{false};                                                                        // guarded by mutex_
  std::thread worker_;
};

// Installs the key at `keyPath` with its private operations done by
// `engine`, in the mode that lets OpenSSL pause a handshake for them.
bool useKeyThroughEngine(SSLContext& ctx, PausingRsaEngine& engine, const std::filesystem::path& keyPath) {
  EVP_PKEY* key = engine.loadPrivateKey(path(keyPath));
  if (key == nullptr) {
    return false;
  }
  int used = SSL_CTX_use_PrivateKey(ctx.opensslContext(), key);
  EVP_PKEY_free(key);
  SSL_CTX_set_mode(ctx.opensslContext(), SSL_MODE_ASYNC);
  return used == 1;
}

// The server context of the tests, its key run as asynchronous jobs; null on failure.
std::shared_ptr<SSLContext> asyncJobServerContext(PausingRsaEngine& engine) {
  auto ctx = std::make_shared<SSLContext>();
  ctx->loadCertificate(path(pki().serverCert()).c_str());
  return useKeyThroughEngine(*ctx, engine, pki().serverKey()) ? ctx : nullptr;
}

} // namespace

TEST(AsyncSSLSocket, ServerHandshakeParksForAsynchronousKeyJobsAndResumes) {
  enum class End { Connects, TimesOut, ClosedWhileParked };
  struct Case {
    const char* name;
    int pausesPerOperation;
    std::chrono::milliseconds jobTime;
    std::chrono::milliseconds handshakeTimeout;
    End end;
  };
  for (const Case& c : {Case{"one pause", 1, 20ms, 5000ms, End::Connects},
                        Case{"a resumed job pauses again", 3, 5ms, 5000ms, End::Connects},
                        Case{"timer fires while parked", 1, 300ms, 100ms, End::TimesOut},
                        Case{"socket destroyed while parked", 1, 200ms, 5000ms, End::ClosedWhileParked}}) {
    SCOPED_TRACE(c.name);
    PausingRsaEngine engine(c.pausesPerOperation, c.jobTime);
    auto ctx = asyncJobServerContext(engine);
    ASSERT_TRUE(ctx);
    EventBase evb;
    vesk::testing::LoopbackListener listener;
    LinkedPair pair(evb, listener, ctx, c.handshakeTimeout);
    bool parked = false;
    runUntil(evb, [&] {
      parked |= pair.server && pair.server->getSSLState() == AsyncSSLSocket::ASYNC_WAIT;
      if (parked && c.end == End::ClosedWhileParked) {
        pair.server.reset();
      }
      return pair.srec.finished() && (c.end == End::ClosedWhileParked || pair.crec.finished());
    });
    EXPECT_TRUE(parked);
    switch (c.end) {
      case End::Connects:
        EXPECT_EQ(engine.pauses(), c.pausesPerOperation);
        ASSERT_TRUE(pair.srec.connected) << pair.srec.error;
        ASSERT_TRUE(pair.crec.connected) << pair.crec.error;
        EXPECT_EQ(pair.server->getSSLState(), AsyncSSLSocket::ESTABLISHED);
        pair.server->setReadCB(&pair.srec);
        pair.client->write(&pair.crec, "after the job", 13);
        ASSERT_TRUE(runUntil(evb, [&] { return pair.srec.received == "after the job"; })) << pair.srec.received;
        break;
      case End::TimesOut:
        EXPECT_EQ(pair.srec.errorType, AsyncSocketException::TIMED_OUT);
        EXPECT_NE(pair.srec.error.find("SSL accept timed out"), std::string::npos) << pair.srec.error;
        EXPECT_EQ(pair.server->getSSLState(), AsyncSSLSocket::FAILED);
        EXPECT_NE(SSL_waiting_for_async(pair.server->getSSL()), 1) << "the job should have been run out";
        break;
      case End::ClosedWhileParked:
        EXPECT_EQ(pair.srec.errorType, AsyncSocketException::END_OF_FILE);
        EXPECT_NE(pair.srec.error.find("SSL connection closed locally"), std::string::npos) << pair.srec.error;
        // The socket lives on until the job reports; then it and the job
        // are released (the leak checker of the sanitizer build watches).
        ASSERT_TRUE(runUntil(evb, [&] { return engine.signals() == 1; }));
        runUntil(evb, [] { return false; }, 50ms);
        break;
    }
  }
}

// Many handshakes parked at once, each on its own job and descriptor,
// while the engine's worker finishes their steps on its own thread.
TEST(AsyncSSLSocket, ManyParkedServerHandshakesAllResume) {
  PausingRsaEngine engine(2, 1ms);
  auto ctx = asyncJobServerContext(engine);
  ASSERT_TRUE(ctx);
  EventBase evb;
  vesk::testing::LoopbackListener listener;
  constexpr int kConnections = 24;
  std::vector<std::unique_ptr<LinkedPair>> pairs;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<LinkedPair>(evb, listener, ctx));
  }
  ASSERT_TRUE(runUntil(evb, [&] {
    for (auto& p : pairs) {
      if (!p->srec.finished() || !p->crec.finished()) {
        return false;
      }
    }
    return true;
  }, 30s));
  for (auto& p : pairs) {
    EXPECT_TRUE(p->srec.connected) << p->srec.error;
    EXPECT_TRUE(p->crec.connected) << p->crec.error;
  }
  EXPECT_EQ(engine.pauses(), 2 * kConnections);
  EXPECT_EQ(engine.signals(), 2 * kConnections);
}

// A client's own key may run as an asynchronous job too (a client
// certificate asked for by the server): the client parks and resumes its
// connect, never taking the server's accept path.
TEST(AsyncSSLSocket, ClientKeyJobParksAndResumesTheConnect) {
  struct Case {
    const char* name;
    int pausesPerOperation;
    std::chrono::milliseconds jobTime;
    std::chrono::milliseconds handshakeTimeout;
    bool connects;
  };
  for (const Case& c : {Case{"resumes", 2, 10ms, 5000ms, true},
                        Case{"timer fires while parked", 1, 300ms, 100ms, false}}) {
    SCOPED_TRACE(c.name);
    PausingRsaEngine engine(c.pausesPerOperation, c.jobTime);
    auto server = sServer({"-Verify", "1", "-CAfile", path(pki().caCert())});
    auto ctx = trustingClientContext();
    ctx->loadCertificate(path(pki().dir() / "client.pem").c_str());
    ASSERT_TRUE(useKeyThroughEngine(*ctx, engine, pki().keyOf("client")));
    EventBase evb;
    RecordingClient rec;
    int fd = vesk::testing::connectLoopback(server.port());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    AsyncSSLSocket::UniquePtr sock(new AsyncSSLSocket(ctx, &evb, NetworkSocket::fromFd(fd), std::string("localhost")));
    sock->sslConn(&rec, c.handshakeTimeout);
    std::set<int> states;
    ASSERT_TRUE(runUntil(evb, [&] {
      states.insert(sock->getSSLState());
      return rec.finished() && engine.signals() == c.pausesPerOperation;
    }));
    runUntil(evb, [] { return false; }, 20ms);
    EXPECT_EQ(engine.pauses(), c.pausesPerOperation);
    EXPECT_EQ(states.count(AsyncSSLSocket::ASYNC_WAIT), 1u);
    EXPECT_EQ(states.count(AsyncSSLSocket::ACCEPTING), 0u);
    ASSERT_EQ(rec.connected, c.connects) << rec.error;
    if (c.connects) {
      EXPECT_TRUE(server.process().waitForOutput("CN = glasses client", 10s)) << server.process().output();
      sock->write(&rec, "signed by a job\n", 16);
      EXPECT_TRUE(server.process().waitForOutput("signed by a job", 10s)) << server.process().output();
    } else {
      EXPECT_EQ(rec.errorType, AsyncSocketException::TIMED_OUT);
      EXPECT_NE(rec.error.find("SSL connect timed out after 100ms"), std::string::npos) << rec.error;
      EXPECT_NE(SSL_waiting_for_async(sock->getSSL()), 1) << "the job should have been run out";
    }
  }
}

#pragma GCC diagnostic pop

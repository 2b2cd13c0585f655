#include <zelko/io/async/SSLContext.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <testing/sdk/ChildProcess.h>
#include <testing/tls/LoopbackTcp.h>
#include <testing/tls/TestPki.h>
#include <zelko/io/async/ssl/SSLSessionManager.h>

using namespace zelko;
using namespace std::chrono_literals;
using vesk::testing::ChildProcess;

namespace {

// Peers are stopped mid-connection; their side going away must fail a
// write, not end the test.
const auto kIgnoreSigpipe = std::signal(SIGPIPE, SIG_IGN);

vesk::testing::TestPki& pki() {
  static auto* p = new vesk::testing::TestPki();
  return *p;
}

std::string cert() {
  return pki().serverCert().string();
}
std::string key() {
  return pki().serverKey().string();
}

std::shared_ptr<SSLContext> serverContext() {
  auto ctx = std::make_shared<SSLContext>();
  ctx->loadCertKeyPairFromFiles(cert().c_str(), key().c_str());
  return ctx;
}

struct Accepted {
  int acceptResult{0};
  std::string alpn;
  bool reused{false};
  std::string sni;
};

// Serves `connections` TLS connections from `ctx` with blocking OpenSSL
// calls on a thread of its own; each stays open until the peer closes.
class TlsServer {
 public:
  TlsServer(std::shared_ptr<SSLContext> ctx, int connections) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        int fd = listener_.acceptOne();
        if (fd < 0) {
          return;
        }
        SSL* ssl = ctx_->createSSL();
        SSL_set_fd(ssl, fd);
        Accepted a;
        a.acceptResult = SSL_accept(ssl);
        if (a.acceptResult == 1) {
          const unsigned char* proto = nullptr;
          unsigned int len = 0;
          SSL_get0_alpn_selected(ssl, &proto, &len);
          a.alpn.assign(reinterpret_cast<const char*>(proto), len);
          a.reused = SSL_session_reused(ssl) != 0;
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          a.sni = name != nullptr ? name : "";
          char buf[1024];
          while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
          }
          SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(a);
      }
    });
  }
  ~TlsServer() { join(); }
  uint16_t port() const { return listener_.port(); }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::vector<Accepted> accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

 private:
  std::shared_ptr<SSLContext> ctx_;
  vesk::testing::LoopbackListener listener_;
  std::mutex mutex_;
  std::vector<Accepted> accepted_;
  std::thread thread_;
};

std::vector<std::string> sClient(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A client connection from `ctx` to an `openssl s_server` on `port`.
struct ClientConn {
  int fd{-1};
  SSL* ssl{nullptr};
  int result{0};
  ~ClientConn() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::unique_ptr<ClientConn> connectTo(SSLContext& ctx, uint16_t port, ssl::SSLSessionManager* manager = nullptr,
                                      const char* sni = nullptr) {
  auto c = std::make_unique<ClientConn>();
  c->fd = vesk::testing::connectLoopback(port);
  c->ssl = ctx.createSSL();
  SSL_set_fd(c->ssl, c->fd);
  if (sni != nullptr) {
    SSL_set_tlsext_host_name(c->ssl, sni);
  }
  if (manager != nullptr) {
    if (auto session = manager->getRawSession()) {
      SSL_set_session(c->ssl, session.get());
    }
    manager->attachToSSL(c->ssl);
  }
  c->result = SSL_connect(c->ssl);
  return c;
}

uint16_t sServerPort(ChildProcess& server) {
  std::string line = server.waitForLine("ACCEPT", 10s);
  auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Waits until `needle` occurs `count` times in the child's output.
bool waitForCount(ChildProcess& child, const std::string& needle, int count) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = child.output();
    int seen = 0;
    for (size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) {
      ++seen;
    }
    if (seen >= count) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// TLS 1.2: the client's reconnects take the session from the handshake
// itself (with TLS 1.3 it would reconnect before reading any ticket).
void reconnectSixTimes(uint16_t port) {
  ChildProcess client(sClient(port, {"-reconnect", "-tls1_2"}));
  EXPECT_TRUE(waitForCount(client, "Verify return code", 6)) << client.output();
  client.writeStdin("Q\n");
  waitForCount(client, "DONE", 1);
}

std::vector<std::string> sServer(std::vector<std::string> extra) {
  std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert(), "-key", key()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

} // namespace

TEST(SSLContext, VerificationModeCombinesTheThreeSettings) {
  using Peer = SSLContext::SSLVerifyPeerEnum;
  using Client = SSLContext::VerifyClientCertificate;
  using Server = SSLContext::VerifyServerCertificate;
  struct Case {
    Peer peer;
    Client client;
    Server server;
    int mode;
  };
  const Case cases[] = {
      {Peer::SKIP_VERIFY, Client::DONT_ASK, Server::SKIP_SERVER_CHECK, 0},
      {Peer::SKIP_VERIFY, Client::REQUIRE_CLIENT_CERT, Server::SKIP_SERVER_CHECK, 3},
      {Peer::SKIP_VERIFY, Client::VERIFY_IF_SENT, Server::SKIP_SERVER_CHECK, 1},
      {Peer::VERIFY_PEER, Client::DONT_ASK, Server::CHECK_SERVER_CERT, 1},
      {Peer::VERIFY_PEER_REQUIRE_CERT, Client::DONT_ASK, Server::SKIP_SERVER_CHECK, 3},
      {Peer::SKIP_VERIFY, Client::DONT_ASK, Server::CHECK_SERVER_CERT, 1},
  };
  SSLContext fresh;
  EXPECT_EQ(fresh.getVerificationMode(), 0);
  EXPECT_FALSE(fresh.needsPeerVerification());
  for (const auto& c : cases) {
    SSLContext ctx;
    ctx.setVerificationOption(c.peer);
    ctx.setVerificationOption(c.client);
    ctx.setVerificationOption(c.server);
    EXPECT_EQ(ctx.getVerificationMode(), c.mode);
    EXPECT_EQ(ctx.needsPeerVerification(), c.mode != 0);
  }
}

TEST(SSLContextDeathTest, UseCtxIsNotAContextSetting) {
  SSLContext ctx;
  EXPECT_DEATH(ctx.setVerificationOption(SSLContext::SSLVerifyPeerEnum::USE_CTX),
               "Check failed: verifyPeer != SSLVerifyPeerEnum::USE_CTX");
}

TEST(SSLContext, AuthenticateMakesVerificationRequiredSoTheNameIsChecked) {
  SSLContext ctx;
  ctx.authenticate(true, true, "glasses.test");
  EXPECT_TRUE(ctx.peerNameCheck());
  EXPECT_EQ(ctx.expectedPeerName(), "glasses.test");
  EXPECT_TRUE(ctx.needsPeerVerification());
  EXPECT_EQ(ctx.getVerificationMode(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.opensslContext()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE);

  ctx.authenticate(false, true, "ignored");
  EXPECT_FALSE(ctx.peerNameCheck());
  EXPECT_EQ(ctx.expectedPeerName(), "");
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.opensslContext()), SSL_VERIFY_NONE);
}

TEST(SSLContext, WeightedAlpnListsAreValidatedBeforeInstalling) {
  struct Case {
    const char* name;
    std::list<SSLContext::NextProtocolsItem> items;
    bool accepted;
    std::string firstList;
  };
  const Case cases[] = {
      {"nothing", {}, false, ""},
      {"zero weight", {{0, {"a"}}}, false, ""},
      {"empty list skipped", {{1, {}}, {2, {"a"}}}, true, "a"},
      {"two protocols", {{1, {"a", "bc"}}}, true, "a,bc"},
      {"longest protocol", {{1, {std::string(255, 'p')}}}, true, std::string(255, 'p')},
      {"protocol too long", {{1, {"h2"}}, {1, {std::string(256, 'p')}}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSLContext ctx;
    ASSERT_TRUE(ctx.setAdvertisedNextProtocols({"old"}));
    EXPECT_EQ(ctx.setRandomizedAdvertisedNextProtocols(c.items), c.accepted);
    EXPECT_EQ(ctx.getAdvertisedNextProtocols(), c.firstList);
  }
  SSLContext ctx;
  ctx.setAdvertisedNextProtocols({"h2"});
  ctx.unsetNextProtocols();
  EXPECT_EQ(ctx.getAdvertisedNextProtocols(), "");
}

TEST(SSLContext, PicksListsByWeight) {
  SSLContext ctx;
  ASSERT_TRUE(ctx.setRandomizedAdvertisedNextProtocols({{1, {"a"}}, {3, {"b"}}}));
  int first = 0;
  const int draws = 8000;
  for (int i = 0; i < draws; ++i) {
    first += ctx.pickNextProtocols() == 0 ? 1 : 0;
  }
  EXPECT_NEAR(first / double(draws), 0.25, 0.03);
}

TEST(SSLContextDeathTest, PickingWithoutListsIsFatal) {
  SSLContext ctx;
  EXPECT_DEATH(ctx.pickNextProtocols(), "Check failed: !advertisedNextProtocols_.empty\\(\\) Failed to pickNextProtocols");
}

TEST(SSLContext, ServerSelectsAlpnAgainstOpenSSLClient) {
  struct Case {
    const char* name;
    const char* clientAlpn;
    bool tolerate;
    const char* expectInOutput;
    int acceptResult;
    std::string alpn;
  };
  const Case cases[] = {
      {"first of ours the client offers", "http/1.1,h2", true, "ALPN protocol: h2", 1, "h2"},
      {"mismatch tolerated", "spdy/1", true, "No ALPN negotiated", 1, ""},
      {"mismatch refused", "spdy/1", false, "alert", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = serverContext();
    ASSERT_TRUE(ctx->setAdvertisedNextProtocols({"h2", "http/1.1"}));
    ctx->setAlpnAllowMismatch(c.tolerate);
    TlsServer server(ctx, 1);
    ChildProcess client(sClient(server.port(), {"-alpn", c.clientAlpn}));
    EXPECT_TRUE(client.waitForOutput(c.expectInOutput, 10s)) << client.output();
    client.stop();
    server.join();
    ASSERT_EQ(server.accepted().size(), 1u);
    EXPECT_EQ(server.accepted()[0].acceptResult == 1 ? 1 : -1, c.acceptResult);
    EXPECT_EQ(server.accepted()[0].alpn, c.alpn);
  }
}

TEST(SSLContext, ClientOffersFirstAlpnList) {
  ChildProcess server(sServer({"-alpn", "h2", "-naccept", "1"}));
  uint16_t port = sServerPort(server);
  ASSERT_NE(port, 0);
  SSLContext ctx;
  ASSERT_TRUE(ctx.setRandomizedAdvertisedNextProtocols({{1, {"h2"}}, {100, {"http/1.1"}}}));
  auto conn = connectTo(ctx, port);
  ASSERT_EQ(conn->result, 1);
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(conn->ssl, &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "h2");
}

TEST(SSLContext, ReceivedSessionResumesTheNextClientConnection) {
  ChildProcess server(sServer({"-rev", "-naccept", "2"}));
  uint16_t port = sServerPort(server);
  ASSERT_NE(port, 0);
  struct Recorder : SSLContext::SessionLifecycleCallbacks {
    void onNewSession(SSL* /* ssl */, ssl::SSLSessionUniquePtr session) override {
      sessions += session != nullptr ? 1 : 0;
    }
    std::atomic<int> sessions{0};
  };
  SSLContext ctx;
  auto recorder = std::make_unique<Recorder>();
  auto* seen = recorder.get();
  ctx.setSessionLifecycleCallbacks(std::move(recorder));
  auto shared = std::make_shared<ssl::detail::OpenSSLSession>();
  {
    ssl::SSLSessionManager manager;
    manager.setSession(shared);
    auto first = connectTo(ctx, port, &manager);
    ASSERT_EQ(first->result, 1);
    // TLS 1.3 tickets follow the handshake: read the reply to take them in.
    ASSERT_GT(SSL_write(first->ssl, "ping\n", 5), 0);
    char buf[64];
    ASSERT_GT(SSL_read(first->ssl, buf, sizeof(buf)), 0);
    EXPECT_FALSE(SSL_session_reused(first->ssl));
    SSL_shutdown(first->ssl);
  }
  EXPECT_GT(seen->sessions.load(), 0);
  ssl::SSLSessionManager second;
  second.setSession(shared);
  ASSERT_NE(second.getRawSession(), nullptr);
  auto resumed = connectTo(ctx, port, &second);
  ASSERT_EQ(resumed->result, 1);
  EXPECT_TRUE(SSL_session_reused(resumed->ssl));
}

TEST(SSLContext, ServerResumesOpenSSLClientReconnects) {
  auto ctx = serverContext();
  TlsServer server(ctx, 6);
  reconnectSixTimes(server.port());
  server.join();
  auto accepted = server.accepted();
  ASSERT_EQ(accepted.size(), 6u);
  EXPECT_FALSE(accepted[0].reused);
  int reused = 0;
  for (const auto& a : accepted) {
    reused += a.reused ? 1 : 0;
  }
  EXPECT_EQ(reused, 5);
}

namespace {

// Ticket keys of our own through the OpenSSL 3 MAC-context callback.
class FixedKeyTickets : public OpenSSLTicketHandler {
 public:
  FixedKeyTickets() {
    RAND_bytes(name_, sizeof(name_));
    RAND_bytes(aesKey_, sizeof(aesKey_));
    RAND_bytes(hmacKey_, sizeof(hmacKey_));
  }
  int ticketCallback(SSL* /* ssl */, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                     EVP_MAC_CTX* macCtx, int encrypt) override {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string("key", hmacKey_, sizeof(hmacKey_)),
                           OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    if (encrypt == 1) {
      ++encrypted;
      std::memcpy(keyName, name_, sizeof(name_));
      RAND_bytes(iv, 16);
      EVP_EncryptInit_ex(cipherCtx, EVP_aes_256_cbc(), nullptr, aesKey_, iv);
      EVP_MAC_CTX_set_params(macCtx, params);
      return 1;
    }
    ++decrypted;
    if (std::memcmp(keyName, name_, sizeof(name_)) != 0) {
      return 0;
    }
    EVP_MAC_CTX_set_params(macCtx, params);
    EVP_DecryptInit_ex(cipherCtx, EVP_aes_256_cbc(), nullptr, aesKey_, iv);
    return 1;
  }
  std::atomic<int> encrypted{0};
  std::atomic<int> decrypted{0};

 private:
  unsigned char name_[16];
  unsigned char aesKey_[32];
  unsigned char hmacKey_[32];
};

} // namespace

TEST(SSLContext, TicketHandlerEncryptsAndResumes) {
  auto ctx = serverContext();
  auto handler = std::make_unique<FixedKeyTickets>();
  auto* tickets = handler.get();
  ctx->setTicketHandler(std::move(handler));
  TlsServer server(ctx, 6);
  reconnectSixTimes(server.port());
  server.join();
  auto accepted = server.accepted();
  ASSERT_EQ(accepted.size(), 6u);
  EXPECT_TRUE(accepted.back().reused);
  EXPECT_GT(tickets->encrypted.load(), 0);
  EXPECT_GT(tickets->decrypted.load(), 0);
}

TEST(SSLContext, ServerNameCallbackAnswersAndClientHelloCallbacksRunFirst) {
  using R = SSLContext::ServerNameCallbackResult;
  struct Case {
    const char* name;
    std::function<R(SSL*)> callback;
    bool throwFromHello;
    bool accepted;
    const char* expectInOutput;
  };
  const Case cases[] = {
      {"matched", [](SSL*) { return SSLContext::NAME_MATCHED; }, false, true, "Verify return code"},
      {"unmatched", [](SSL*) { return SSLContext::NAME_UNMATCHED; }, false, true, "Verify return code"},
      {"unmatched with alert", [](SSL*) { return SSLContext::NAME_UNMATCHED_ALERT; }, false, false,
       "unrecognized name"},
      {"throwing hello callback", nullptr, true, false, "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = serverContext();
    std::vector<std::string> order;
    ctx->addClientHelloCallback([&](SSL* ssl) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      order.push_back(std::string("hello:") + (name != nullptr ? name : ""));
    });
    if (c.throwFromHello) {
      ctx->addClientHelloCallback([](SSL*) -> void { throw std::runtime_error("hello callback failed"); });
    }
    if (c.callback) {
      ctx->setServerNameCallback([&](SSL* ssl) {
        order.push_back("name");
        return c.callback(ssl);
      });
    }
    TlsServer server(ctx, 1);
    ChildProcess client(sClient(server.port(), {"-servername", "lens.test"}));
    EXPECT_TRUE(client.waitForOutput(c.expectInOutput, 10s)) << client.output();
    client.stop();
    server.join();
    ASSERT_EQ(server.accepted().size(), 1u);
    EXPECT_EQ(server.accepted()[0].acceptResult == 1, c.accepted);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order[0], "hello:lens.test");
    if (c.callback) {
      EXPECT_EQ(order.back(), "name");
    }
  }
}

TEST(SSLContext, ServerCurveIsTheOneOffered) {
  auto ctx = serverContext();
  ctx->setServerECCurve("prime256v1");
  TlsServer server(ctx, 1);
  ChildProcess client(sClient(server.port(), {}));
  EXPECT_TRUE(client.waitForOutput("Server Temp Key: ECDH, prime256v1", 10s)) << client.output();
  client.stop();
}

namespace {

class FixedPassword : public ssl::PasswordCollector {
 public:
  explicit FixedPassword(std::string phrase, bool fail = false) : phrase_(std::move(phrase)), fail_(fail) {}
  void getPassword(std::string& password, int size) const override {
    offered = size;
    if (fail_) {
      throw std::runtime_error("no phrase today");
    }
    password = phrase_;
  }
  const std::string& describe() const override { return description_; }
  mutable int offered{0};

 private:
  std::string phrase_;
  bool fail_;
  std::string description_{"fixed"};
};

std::string writeEncryptedKey(const std::string& phrase) {
  auto path = (pki().dir() / ("enc_" + std::to_string(phrase.size()) + ".key")).string();
  BIO* in = BIO_new_file(key().c_str(), "r");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new_file(path.c_str(), "w");
  PEM_write_bio_PrivateKey(out, pkey, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(phrase.data()),
                           static_cast<int>(phrase.size()), nullptr, nullptr);
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return path;
}

} // namespace

TEST(SSLContext, EncryptedKeyNeedsTheCollectorsPhrase) {
  auto encrypted = writeEncryptedKey("lens-secret");
  struct Case {
    const char* name;
    std::shared_ptr<FixedPassword> collector;
    bool loads;
  };
  const Case cases[] = {
      {"right phrase", std::make_shared<FixedPassword>("lens-secret"), true},
      {"wrong phrase", std::make_shared<FixedPassword>("lens-secreT"), false},
      {"collector throws", std::make_shared<FixedPassword>("lens-secret", true), false},
      {"no collector", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSLContext ctx;
    ctx.loadCertificate(cert().c_str());
    ctx.passwordCollector(c.collector);
    if (c.loads) {
      EXPECT_NO_THROW(ctx.loadPrivateKey(encrypted.c_str()));
      EXPECT_TRUE(ctx.isCertKeyPairValid());
    } else {
      EXPECT_THROW(ctx.loadPrivateKey(encrypted.c_str()), std::runtime_error);
    }
  }
}

TEST(SSLContext, EncryptedKeyInMemoryFailsWithoutAskingTheTerminal) {
  std::string text = vesk::testing::readTextFile(writeEncryptedKey("lens-secret"));
  SSLContext ctx;
  try {
    ctx.loadPrivateKeyFromBufferPEM(text);
    ADD_FAILURE();
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("PEM_read_bio_PrivateKey: ", 0), 0u) << ex.what();
  }
}

TEST(SSLContext, PassPhraseLongerThanTheBufferIsCut) {
  auto probe = std::make_shared<FixedPassword>("x");
  {
    SSLContext ctx;
    ctx.passwordCollector(probe);
    EXPECT_THROW(ctx.loadPrivateKey(writeEncryptedKey("y").c_str()), std::runtime_error);
  }
  ASSERT_GT(probe->offered, 0);
  std::string phrase(static_cast<size_t>(probe->offered) + 500, 'q');
  for (size_t i = 0; i < phrase.size(); ++i) {
    phrase[i] = static_cast<char>('a' + i % 26);
  }
  auto encrypted = writeEncryptedKey(phrase.substr(0, static_cast<size_t>(probe->offered)));
  SSLContext ctx;
  ctx.loadCertificate(cert().c_str());
  ctx.passwordCollector(std::make_shared<FixedPassword>(phrase));
  EXPECT_NO_THROW(ctx.loadPrivateKey(encrypted.c_str()));
}

TEST(SSLContext, ArgumentAndFormatErrors) {
  SSLContext ctx;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"null cert", [&] { ctx.loadCertificate(nullptr); }, "loadCertificateChain: either <path> or <format> is nullptr"},
      {"cert format", [&] { ctx.loadCertificate(cert().c_str(), "DER"); }, "Unsupported certificate format: DER"},
      {"null key", [&] { ctx.loadPrivateKey(key().c_str(), nullptr); },
       "loadPrivateKey: either <path> or <format> is nullptr"},
      {"key format lower case", [&] { ctx.loadPrivateKey(key().c_str(), "pem"); },
       "Unsupported private key format: pem"},
      {"null trust", [&] { ctx.loadTrustedCertificates(static_cast<const char*>(nullptr)); },
       "loadTrustedCertificates: <path> is nullptr"},
      {"null cert buffer", [&] { ctx.loadCertificateFromBufferPEM(StringPiece()); },
       "loadCertificate: <cert> is nullptr"},
      {"null key buffer", [&] { ctx.loadPrivateKeyFromBufferPEM(StringPiece()); },
       "loadPrivateKey: <pkey> is nullptr"},
      {"empty chain", [&] { ctx.setCertChainKeyPair({}, ssl::EvpPkeyUniquePtr()); },
       "Empty certificate chain provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& ex) {
      EXPECT_EQ(ex.what(), c.message);
    }
  }
}

TEST(SSLContext, OpenSSLFailuresNameTheCallAndTheQueue) {
  SSLContext ctx;
  try {
    ctx.setCiphersOrThrow("NO-SUCH-CIPHER");
    ADD_FAILURE();
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()), "SSL_CTX_set_cipher_list: no cipher match");
  }
  EXPECT_EQ(ctx.cipherListText(), "");
  ctx.ciphers("ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(ctx.cipherListText(), "ECDHE-RSA-AES128-GCM-SHA256");
  try {
    ctx.loadCertificate("/nonexistent/cert.pem");
    ADD_FAILURE();
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("SSL_CTX_use_certificate_chain_file: /nonexistent/cert.pem: ", 0), 0u)
        << ex.what();
  }
  EXPECT_THROW(ctx.setSupportedGroups({"no-such-group"}), std::runtime_error);
  ERR_clear_error();
  EXPECT_EQ(SSLContext::getErrors(0), "error code: 0");
  EXPECT_EQ(SSLContext::getErrors(104), "error code: 104");
  ERR_put_error(ERR_LIB_SSL, 0, SSL_R_NO_CIPHER_MATCH, __FILE__, __LINE__);
  ERR_put_error(ERR_LIB_USER, 0, 4095, __FILE__, __LINE__);
  EXPECT_EQ(SSLContext::getErrors(0), "no cipher match; SSL error # " + [] {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%08lX", ERR_PACK(ERR_LIB_USER, 0, 4095));
    return std::string(buf);
  }());
}

TEST(SSLContext, MismatchedKeyIsRefused) {
  SSLContext ctx;
  try {
    ctx.loadCertKeyPairFromFiles(cert().c_str(), pki().foreignServerKey().c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()), "SSL_CTX_use_PrivateKey_file: key values mismatch");
  }
  // Key first, then a certificate it does not belong to.
  auto readFile = [](const std::string& path, auto reader) {
    ssl::BioUniquePtr bio(BIO_new_file(path.c_str(), "r"));
    return reader(bio.get(), nullptr, nullptr, nullptr);
  };
  std::vector<ssl::X509UniquePtr> chain;
  chain.emplace_back(readFile(cert(), PEM_read_bio_X509));
  ssl::EvpPkeyUniquePtr foreignKey(readFile(pki().foreignServerKey().string(), PEM_read_bio_PrivateKey));
  SSLContext other;
  try {
    other.setCertChainKeyPair(chain, foreignKey);
    ADD_FAILURE();
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()), "SSL certificate and private key do not match");
  }
}

TEST(SSLContext, ChainLengthLimits) {
  std::string leaf = vesk::testing::readTextFile(cert());
  std::string ca = vesk::testing::readTextFile(pki().caCert().string());
  std::string keyText = vesk::testing::readTextFile(key());
  auto bufferWith = [&](int chain) {
    std::string text = leaf;
    for (int i = 0; i < chain; ++i) {
      text += ca;
    }
    return text;
  };
  {
    SSLContext ctx;
    EXPECT_NO_THROW(ctx.loadCertKeyPairFromBufferPEM(bufferWith(63), keyText));
  }
  {
    SSLContext ctx;
    try {
      ctx.loadCertificateFromBufferPEM(bufferWith(64));
      ADD_FAILURE();
    } catch (const std::runtime_error& ex) {
      EXPECT_EQ(std::string(ex.what()), "loadCertificateFromBufferPEM(): Too many certificates in chain");
    }
  }
  auto readX509 = [](const std::string& text) {
    ssl::BioUniquePtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return ssl::X509UniquePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  };
  ssl::BioUniquePtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  ssl::EvpPkeyUniquePtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  std::vector<ssl::X509UniquePtr> chain;
  chain.push_back(readX509(leaf));
  for (int i = 0; i < 64; ++i) {
    chain.push_back(readX509(ca));
  }
  {
    SSLContext ctx;
    EXPECT_NO_THROW(ctx.setCertChainKeyPair(chain, pkey));
  }
  chain.push_back(readX509(ca));
  SSLContext ctx;
  EXPECT_THROW(ctx.setCertChainKeyPair(chain, pkey), std::invalid_argument);
  // The caller keeps its own references.
  EXPECT_EQ(ssl::OpenSSLUtils::getCommonName(chain.front().get()), "127.0.0.1");
}

TEST(SSLContext, MatchNameWithOneLabelWildcards) {
  struct Case {
    const char* host;
    const char* pattern;
    int size;
    bool matches;
  };
  const Case cases[] = {
      {"lens.example.com", "*.example.com", 13, true},
      {"LENS.Example.COM", "*.example.com", 13, true},
      {"a.lens.example.com", "*.example.com", 13, false},
      {"example.com", "example.com", 11, true},
      {"example.com", "example.comX", 11, true},
      {"example.co", "example.com", 11, false},
      {"", "anything", 0, true},
      {"x", "x", 0, false},
      {"x", "x", -1, false},
      {"lens.example.com", "lens.example.org", 16, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSLContext::matchName(c.host, c.pattern, c.size), c.matches) << c.host << " ~ " << c.pattern;
  }
}

TEST(SSLContext, WrappedContextIsFoundAndKeptAlive) {
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  {
    SSLContext wrapped(raw);
    EXPECT_EQ(SSLContext::getFromSSLCtx(raw), &wrapped);
    EXPECT_EQ(wrapped.opensslContext(), raw);
  }
  EXPECT_EQ(SSLContext::getFromSSLCtx(raw), nullptr);
  SSL_CTX_free(raw);
}

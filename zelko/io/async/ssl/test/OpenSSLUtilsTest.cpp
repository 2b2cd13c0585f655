#include <zelko/io/async/ssl/OpenSSLUtils.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <testing/tls/LoopbackTcp.h>
#include <testing/tls/TestPki.h>
#include <zelko/io/async/ssl/OpenSSLPtrTypes.h>
#include <zelko/io/async/ssl/SSLSession.h>

using namespace zelko;
using namespace zelko::ssl;

namespace {

vesk::testing::TestPki& pki() {
  static auto* p = [] {
    auto* made = new vesk::testing::TestPki();
    made->issue("v4only", "v4 peer", "IP:10.1.2.3");
    made->issue("v6only", "v6 peer", "IP:fd00::7");
    made->issue("dnsonly", "dns peer", "DNS:peer.test");
    made->issue("longcn", std::string(64, 'c'), "DNS:long.test");
    return made;
  }();
  return *p;
}

X509UniquePtr loadCert(const std::string& path) {
  BioUniquePtr bio(BIO_new_file(path.c_str(), "r"));
  return X509UniquePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  if (std::string(text).find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a6->sin6_addr);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a4->sin_addr);
  }
  return storage;
}

// A session made by a real TLS 1.2 handshake between two memory-paired
// OpenSSL objects (48-byte master key).
SSLSessionUniquePtr makeSession() {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(server, pki().serverCert().c_str());
  SSL_CTX_use_PrivateKey_file(server, pki().serverKey().c_str(), SSL_FILETYPE_PEM);
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  BIO* sb = nullptr;
  BIO* cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  for (int i = 0; i < 20 && (SSL_is_init_finished(s) == 0 || SSL_is_init_finished(c) == 0); ++i) {
    SSL_do_handshake(c);
    SSL_do_handshake(s);
  }
  SSLSessionUniquePtr session(SSL_get1_session(c));
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(server);
  SSL_CTX_free(client);
  return session;
}

} // namespace

TEST(OpenSSLUtils, EncodesAlpnWireForm) {
  EXPECT_EQ(OpenSSLUtils::encodeALPNString({"a", "bc"}), std::string("\x01" "a" "\x02" "bc", 5));
  EXPECT_EQ(OpenSSLUtils::encodeALPNString({}), "");
  EXPECT_EQ(OpenSSLUtils::encodeALPNString({std::string(255, 'x')}).size(), 256u);
  EXPECT_THROW(OpenSSLUtils::encodeALPNString({"h2", std::string(256, 'x')}), std::range_error);
}

TEST(OpenSSLUtils, CipherNamesByCode) {
  EXPECT_EQ(OpenSSLUtils::getCipherName(0x1301), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(OpenSSLUtils::getCipherName(0xc02f), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(OpenSSLUtils::getCipherName(0x0000), "");
}

TEST(OpenSSLUtils, CipherTableIsBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (OpenSSLUtils::getCipherName(0x1302) != "TLS_AES_256_GCM_SHA384") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OpenSSLUtils, PeerAddressAgainstCertificateIpNames) {
  struct Case {
    const char* cert;
    const char* peer;
    bool matches;
  };
  const Case cases[] = {
      {"server", "127.0.0.1", true},  {"server", "::1", true},    {"server", "127.0.0.2", false},
      {"v4only", "10.1.2.3", true},   {"v4only", "::1", false},   {"v6only", "fd00::7", true},
      {"v6only", "10.1.2.3", false},  {"dnsonly", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " vs " + c.peer);
    auto cert = loadCert((pki().dir() / (std::string(c.cert) + ".pem")).string());
    ASSERT_TRUE(cert);
    auto addr = address(c.peer);
    EXPECT_EQ(OpenSSLUtils::validatePeerCertNames(cert.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              c.matches);
  }
  auto ca = loadCert(pki().caCert().string());
  auto addr = address("127.0.0.1");
  EXPECT_FALSE(OpenSSLUtils::validatePeerCertNames(ca.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  auto server = loadCert(pki().serverCert().string());
  EXPECT_FALSE(OpenSSLUtils::validatePeerCertNames(server.get(), nullptr, 0));
}

TEST(OpenSSLUtils, CommonNameIsCappedAt64Characters) {
  EXPECT_EQ(OpenSSLUtils::getCommonName(loadCert(pki().serverCert().string()).get()), "127.0.0.1");
  EXPECT_EQ(OpenSSLUtils::getCommonName(loadCert((pki().dir() / "longcn.pem").string()).get()),
            std::string(64, 'c'));
  EXPECT_EQ(OpenSSLUtils::getCommonName(nullptr), "");
}

TEST(OpenSSLUtils, SubjectNamesFromPemStopAtGarbageAndLeaveNoError) {
  std::string text = vesk::testing::readTextFile(pki().caCert().string()) +
                     vesk::testing::readTextFile(pki().serverCert().string()) + "garbage\n-----BEGIN nonsense";
  ERR_clear_error();
  auto names = OpenSSLUtils::subjectNamesInPEMBuffer(
      ByteRange(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  ASSERT_EQ(names.size(), 2u);
  char buf[256];
  X509_NAME_oneline(names[0].get(), buf, sizeof(buf));
  EXPECT_NE(std::string(buf).find("Vesk Test Glasses CA"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);

  EXPECT_EQ(OpenSSLUtils::subjectNamesInPEMFile(pki().serverCert().c_str()).size(), 1u);
  EXPECT_THROW(OpenSSLUtils::subjectNamesInPEMFile("/nonexistent/ca.pem"), std::runtime_error);
  static const unsigned char nothing[1] = {0};
  EXPECT_TRUE(OpenSSLUtils::subjectNamesInPEMBuffer(ByteRange(nothing, size_t(0))).empty());
}

TEST(OpenSSLUtils, MasterKeyCopiedOnlyIntoExactlySizedRange) {
  auto session = makeSession();
  ASSERT_TRUE(session);
  unsigned char small[32];
  std::fill(std::begin(small), std::end(small), 0xAB);
  EXPECT_FALSE(OpenSSLUtils::getTLSMasterKey(session.get(), MutableByteRange(small, sizeof(small))));
  EXPECT_TRUE(std::all_of(std::begin(small), std::end(small), [](unsigned char b) { return b == 0xAB; }));
  unsigned char exact[48] = {};
  EXPECT_TRUE(OpenSSLUtils::getTLSMasterKey(session.get(), MutableByteRange(exact, sizeof(exact))));
  EXPECT_FALSE(std::all_of(std::begin(exact), std::end(exact), [](unsigned char b) { return b == 0; }));

  auto shared = std::make_shared<zelko::ssl::detail::OpenSSLSession>();
  std::shared_ptr<SSLSession> asBase = shared;
  EXPECT_FALSE(OpenSSLUtils::getTLSMasterKey(asBase, MutableByteRange(exact, sizeof(exact))));
  SSL_SESSION_up_ref(session.get());
  shared->setActiveSession(SSLSessionUniquePtr(session.get()));
  EXPECT_TRUE(OpenSSLUtils::getTLSMasterKey(asBase, MutableByteRange(exact, sizeof(exact))));
  struct Other : SSLSession {};
  EXPECT_FALSE(OpenSSLUtils::getTLSMasterKey(std::make_shared<Other>(), MutableByteRange(exact, sizeof(exact))));
}

TEST(OpenSSLUtils, SocketBioMethodCarriesFdAndAppData) {
  auto method = OpenSSLUtils::newSocketBioMethod();
  ASSERT_TRUE(method);
  BioUniquePtr bio(BIO_new(method.get()));
  ASSERT_TRUE(bio);
  int marker = 0;
  OpenSSLUtils::setBioAppData(bio.get(), &marker);
  EXPECT_EQ(OpenSSLUtils::getBioAppData(bio.get()), &marker);
  OpenSSLUtils::setBioFd(bio.get(), NetworkSocket::fromFd(12345), BIO_NOCLOSE);
  EXPECT_EQ(OpenSSLUtils::getBioFd(bio.get()), NetworkSocket::fromFd(12345));
  EXPECT_EQ(BIO_method_type(bio.get()), BIO_TYPE_SOCKET);
}

TEST(OpenSSLSession, ActiveSessionOutlivesReplacement) {
  zelko::ssl::detail::OpenSSLSession holder;
  EXPECT_EQ(holder.getActiveSession(), nullptr);
  auto first = makeSession();
  SSL_SESSION* firstRaw = first.get();
  holder.setActiveSession(std::move(first));
  auto reference = holder.getActiveSession();
  EXPECT_EQ(reference.get(), firstRaw);
  holder.setActiveSession(makeSession());
  // Still ours to read after the holder dropped it.
  unsigned char key[48];
  EXPECT_TRUE(OpenSSLUtils::getTLSMasterKey(reference.get(), MutableByteRange(key, sizeof(key))));
  EXPECT_NE(holder.getActiveSession().get(), firstRaw);
}

TEST(OpenSSLSession, ReadersAndWriterOnManyThreads) {
  auto holder = std::make_shared<zelko::ssl::detail::OpenSSLSession>();
  std::vector<SSLSessionUniquePtr> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(makeSession());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto s = holder->getActiveSession();
        if (s) {
          (void)SSL_SESSION_get_protocol_version(s.get());
        }
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    SSL_SESSION* s = sessions[round % sessions.size()].get();
    SSL_SESSION_up_ref(s);
    holder->setActiveSession(SSLSessionUniquePtr(s));
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_NE(holder->getActiveSession(), nullptr);
}

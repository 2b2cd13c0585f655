#include <zelko/io/async/ssl/ClientHelloInfo.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zelko::ssl;
using Progress = ClientHelloInfo::Progress;

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes extension(uint16_t type, const Bytes& body) {
  Bytes e;
  put16(e, type);
  put16(e, static_cast<uint16_t>(body.size()));
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

Bytes withLength16(const Bytes& body) {
  Bytes b;
  put16(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes hostEntry(const std::string& name) {
  Bytes b{0};
  put16(b, static_cast<uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// A client hello handshake message with the given extension block.
Bytes hello(const Bytes& extensions) {
  Bytes body{3, 3};
  body.resize(body.size() + 32, 0x5a);
  body.push_back(3);
  body.insert(body.end(), {1, 2, 3});
  put16(body, 4);
  put16(body, 0x1301);
  put16(body, 0xc02f);
  body.insert(body.end(), {1, 0});
  if (!extensions.empty()) {
    put16(body, static_cast<uint16_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  Bytes msg{1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

Bytes fullExtensions() {
  Bytes sni;
  Bytes names = hostEntry("first.test");
  Bytes second = hostEntry("second.test");
  names.insert(names.end(), second.begin(), second.end());
  sni = withLength16(names);
  Bytes alpnList{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  Bytes versions{4, 0x03, 0x04, 0x03, 0x03};
  Bytes sigalgs = withLength16({4, 3, 8, 4});
  Bytes all;
  for (const Bytes& e : {extension(0, sni), extension(11, {1, 0}), extension(10, withLength16({0, 0x1d})),
                         extension(35, {}), extension(16, withLength16(alpnList)), extension(43, versions),
                         extension(13, sigalgs)}) {
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}

// The first flight of a real OpenSSL client, without the record header.
Bytes realClientHello(const char* sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_tlsext_host_name(ssl, sni);
  static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, alpn, sizeof(alpn));
  SSL_connect(ssl);
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio, &data);
  Bytes record(data, data + len);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return Bytes(record.begin() + 5, record.end());
}

} // namespace

TEST(ClientHelloInfo, ReadsEveryFieldOfAHello) {
  ClientHelloInfo info;
  auto msg = hello(fullExtensions());
  EXPECT_EQ(info.addHandshakeRecord(msg.data(), msg.size()), Progress::Done);
  EXPECT_EQ(info.majorVersion, 3);
  EXPECT_EQ(info.minorVersion, 3);
  EXPECT_EQ(info.ciphersText(false), "1301:c02f");
  EXPECT_EQ(info.ciphersText(true), "TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(info.compressionMethodsText(), "0");
  EXPECT_EQ(info.extensionsText(), "0:11:10:35:16:43:13");
  EXPECT_EQ(info.signatureAlgorithmsText(), "4,3:8,4");
  EXPECT_EQ(info.supportedVersionsText(), "772:771");
  EXPECT_EQ(info.sniHostName, "first.test");
  EXPECT_EQ(info.clientAlpns, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(ClientHelloInfo, UnknownCipherCodesStayHexWhenConverting) {
  ClientHelloInfo info;
  info.cipherSuites = {0x00ff, 0x1302, 0x0a0a};
  EXPECT_EQ(info.ciphersText(true), "00ff:TLS_AES_256_GCM_SHA384:0a0a");
  EXPECT_EQ(ClientHelloInfo().ciphersText(true), "");
}

TEST(ClientHelloInfo, HelloWithoutExtensions) {
  ClientHelloInfo info;
  auto msg = hello({});
  EXPECT_EQ(info.addHandshakeRecord(msg.data(), msg.size()), Progress::Done);
  EXPECT_EQ(info.cipherSuites.size(), 2u);
  EXPECT_TRUE(info.extensions.empty());
}

TEST(ClientHelloInfo, RealHelloSplitOverTwoRecords) {
  auto msg = realClientHello("glasses.test");
  for (size_t split : {size_t(1), size_t(3), size_t(40), msg.size() / 2, msg.size() - 1}) {
    SCOPED_TRACE(split);
    ClientHelloInfo info;
    EXPECT_EQ(info.addHandshakeRecord(msg.data(), split), Progress::NeedMore);
    EXPECT_TRUE(info.cipherSuites.empty());
    EXPECT_EQ(info.addHandshakeRecord(msg.data() + split, msg.size() - split), Progress::Done);
    EXPECT_EQ(info.sniHostName, "glasses.test");
    EXPECT_EQ(info.clientAlpns, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_NE(std::find(info.cipherSuites.begin(), info.cipherSuites.end(), 0x1301), info.cipherSuites.end());
    EXPECT_NE(std::find(info.supportedVersions.begin(), info.supportedVersions.end(), 0x0304),
              info.supportedVersions.end());
    EXPECT_FALSE(info.signatureAlgorithms.empty());
  }
}

TEST(ClientHelloInfo, OtherFirstMessageLeavesEverythingEmpty) {
  ClientHelloInfo info;
  auto msg = hello(fullExtensions());
  msg[0] = 2;
  EXPECT_EQ(info.addHandshakeRecord(msg.data(), msg.size()), Progress::NotHello);
  EXPECT_TRUE(info.cipherSuites.empty());
  EXPECT_TRUE(info.extensions.empty());
  EXPECT_TRUE(info.sniHostName.empty());
}

TEST(ClientHelloInfo, MalformedLengthsStopParsingAndKeepWhatWasRead) {
  struct Case {
    const char* name;
    Bytes extensions;
    std::string extensionsText;
  };
  const Case cases[] = {
      // An odd signature list wraps the 16-bit count; the bytes run out.
      {"odd signature list", extension(13, withLength16({4, 3, 8})), "13"},
      {"name longer than the hello", extension(0, Bytes{0, 5, 0, 0, 200, 'a'}), "0"},
      {"alpn entry past the end", extension(16, Bytes{0, 3, 9, 'h', '2'}), "16"},
      {"extension length past the end", Bytes{0, 11, 0x40, 0}, "11"},
      {"truncated extension header", Bytes{0, 11}, "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHelloInfo info;
    auto msg = hello(c.extensions);
    EXPECT_EQ(info.addHandshakeRecord(msg.data(), msg.size()), Progress::Done);
    EXPECT_EQ(info.ciphersText(false), "1301:c02f");
    EXPECT_EQ(info.extensionsText(), c.extensionsText);
    EXPECT_TRUE(info.sniHostName.empty());
  }
}

TEST(ClientHelloInfo, EveryPrefixOfAHelloIsHandledWithoutFault) {
  auto msg = hello(fullExtensions());
  // A message length that promises more than arrives waits; a header that
  // claims less than the body holds is parsed as far as it goes.
  for (size_t len = 1; len < msg.size(); ++len) {
    ClientHelloInfo info;
    EXPECT_EQ(info.addHandshakeRecord(msg.data(), len), Progress::NeedMore) << len;
  }
  for (size_t len = 4; len < msg.size(); ++len) {
    Bytes cut(msg.begin(), msg.begin() + len);
    size_t body = len - 4;
    cut[1] = 0;
    cut[2] = static_cast<uint8_t>(body >> 8);
    cut[3] = static_cast<uint8_t>(body);
    ClientHelloInfo info;
    EXPECT_EQ(info.addHandshakeRecord(cut.data(), cut.size()), Progress::Done) << len;
  }
}

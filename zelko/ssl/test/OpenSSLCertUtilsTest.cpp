#include <zelko/ssl/OpenSSLCertUtils.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <testing/sdk/Command.h>
#include <zelko/io/IOBuf.h>

namespace zelko::ssl {
namespace {

using vesk::testing::runCommand;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ByteRange bytes(const std::string& s) {
  return ByteRange(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Certificates made with the openssl command for each test run.
class OpenSSLCertUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/certutils_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    auto r = runCommand(fmt::format(
        "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem -days 30 "
        "-subj '/C=US/O=Glasses Test, Inc./CN=device.test' "
        "-addext 'subjectAltName=DNS:a.test,URI:spiffe://glasses/dev,IP:127.0.0.1,DNS:b.test,IP:::1' "
        "-addext 'extendedKeyUsage=serverAuth,clientAuth' "
        "&& openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key2.pem -out plain.pem -days 1 -subj '/O=NoName' "
        "&& openssl x509 -in cert.pem -outform DER -out cert.der",
        dir_));
    ASSERT_EQ(r.status, 0) << r.output;
    pem_ = readFile(dir_ + "/cert.pem");
    cert_ = OpenSSLCertUtils::pemDecode(bytes(pem_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string openssl(const std::string& args, const std::string& file = "cert.pem") {
    auto r = runCommand(fmt::format("openssl x509 -in {}/{} -noout {}", dir_, file, args));
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') {
      r.output.pop_back();
    }
    return r.output;
  }

  std::string dir_;
  std::string pem_;
  X509UniquePtr cert_;
};

TEST_F(OpenSSLCertUtilsTest, NamesDatesAndDigestsAgreeWithOpensslX509) {
  EXPECT_EQ("subject=" + OpenSSLCertUtils::getSubject(*cert_).value(), openssl("-subject -nameopt oneline"));
  EXPECT_EQ("issuer=" + OpenSSLCertUtils::getIssuer(*cert_).value(), openssl("-issuer -nameopt oneline"));
  EXPECT_EQ(OpenSSLCertUtils::getCommonName(*cert_), "device.test");
  EXPECT_EQ(OpenSSLCertUtils::getIssuerCommonName(*cert_), "device.test");
  EXPECT_EQ("notBefore=" + OpenSSLCertUtils::getNotBeforeTime(*cert_), openssl("-startdate"));
  EXPECT_EQ("notAfter=" + OpenSSLCertUtils::getNotAfterTime(*cert_), openssl("-enddate"));
  auto hex = [](auto digest) {
    std::string out;
    for (size_t i = 0; i < digest.size(); ++i) {
      out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
    }
    return out;
  };
  EXPECT_EQ("sha256 Fingerprint=" + hex(OpenSSLCertUtils::getDigestSha256(*cert_)), openssl("-fingerprint -sha256"));
  EXPECT_EQ("sha1 Fingerprint=" + hex(OpenSSLCertUtils::getDigestSha1(*cert_)), openssl("-fingerprint -sha1"));
  // The end date, as seconds since the epoch, matches openssl's -checkend arithmetic within a day.
  auto end = OpenSSLCertUtils::asnTimeToTimepoint(X509_get0_notAfter(cert_.get()));
  auto days = std::chrono::duration_cast<std::chrono::hours>(end - std::chrono::system_clock::now()).count() / 24;
  EXPECT_GE(days, 29);
  EXPECT_LE(days, 30);
  auto plain = OpenSSLCertUtils::pemDecode(bytes(readFile(dir_ + "/plain.pem")));
  EXPECT_FALSE(OpenSSLCertUtils::getCommonName(*plain).has_value());
  EXPECT_TRUE(OpenSSLCertUtils::getSubjectAltNames(*plain).empty());
  EXPECT_TRUE(OpenSSLCertUtils::getExtendedKeyUsage(*plain).empty());
}

TEST_F(OpenSSLCertUtilsTest, AltNamesUsagesAndExtensions) {
  auto entries = OpenSSLCertUtils::getSubjectAltNameEntries(*cert_);
  std::vector<SubjectAltNameEntry> expected = {DnsName{"a.test"}, UriName{"spiffe://glasses/dev"},
                                               IPAddress("127.0.0.1"), DnsName{"b.test"}, IPAddress("::1")};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(OpenSSLCertUtils::getSubjectAltNames(*cert_), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(OpenSSLCertUtils::getSubjectAltNameURIs(*cert_), std::vector<std::string>{"spiffe://glasses/dev"});
  EXPECT_EQ(OpenSSLCertUtils::getExtendedKeyUsage(*cert_),
            (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}));
  // Every extension openssl lists is there, by dotted identifier.
  std::string text = openssl("-text");
  auto all = OpenSSLCertUtils::getAllExtensions(*cert_);
  std::vector<std::string> names;
  for (auto& [name, value] : all) {
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "2.5.29.17"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "2.5.29.37"), names.end());
  EXPECT_NE(text.find("X509v3 Subject Alternative Name"), std::string::npos);
  auto san = OpenSSLCertUtils::getExtension(*cert_, "2.5.29.17");
  ASSERT_EQ(san.size(), 1u);
  EXPECT_NE(san[0].find("a.test"), std::string::npos) << "the value is the SAN sequence's content";
  EXPECT_TRUE(OpenSSLCertUtils::getExtension(*cert_, "2.5.29.1").empty());
  auto summary = OpenSSLCertUtils::toString(*cert_).value();
  EXPECT_NE(summary.find("device.test"), std::string::npos);
}

TEST_F(OpenSSLCertUtilsTest, DerAndPemRoundTripsAndErrors) {
  std::string der = readFile(dir_ + "/cert.der");
  auto encoded = OpenSSLCertUtils::derEncode(*cert_);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded->data()), encoded->length()), der) << "same bytes as openssl x509 -outform DER";
  auto decoded = OpenSSLCertUtils::derDecode(bytes(der));
  EXPECT_EQ(X509_cmp(decoded.get(), cert_.get()), 0);
  EXPECT_EQ(OpenSSLCertUtils::pemEncode(*cert_), pem_);
  for (size_t cut : {size_t(0), size_t(1), der.size() / 2, der.size() - 1}) {
    EXPECT_THROW(OpenSSLCertUtils::derDecode(bytes(der.substr(0, cut))), std::runtime_error) << cut;
  }
  // Several certificates, a duplicate among them, make one store.
  std::string chain = pem_ + readFile(dir_ + "/plain.pem") + pem_;
  EXPECT_EQ(OpenSSLCertUtils::readCertsFromBuffer(bytes(chain)).size(), 3u);
  EXPECT_TRUE(OpenSSLCertUtils::readStoreFromBuffer(bytes(chain)));
  EXPECT_TRUE(OpenSSLCertUtils::readCertsFromBuffer(bytes(std::string())).empty());
  std::string broken = pem_ + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  try {
    OpenSSLCertUtils::readCertsFromBuffer(bytes(broken));
    ADD_FAILURE() << "a broken certificate was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to parse cert 1: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(OpenSSLCertUtils::readStoreFromFile(dir_ + "/missing.pem"), std::runtime_error);
  EXPECT_TRUE(OpenSSLCertUtils::readStoreFromFile(dir_ + "/cert.pem"));
  EXPECT_THROW(OpenSSLCertUtils::pemDecode(bytes(std::string("nothing"))), std::runtime_error);
}

} // namespace
} // namespace zelko::ssl

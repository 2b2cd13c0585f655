// Keys, certificates, requests and bundles, checked with the openssl command
// as an independent reader.
#include <projects/ozella/client_sdk/vesk/sdk/internal/CertUtils.h>

#include <testing/sdk/Command.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::ErrorCode;
using vesk::testing::runCommand;
namespace fs = std::filesystem;

class CertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk_certs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string q(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }
  fs::path p(const std::string& name) const { return dir_ / name; }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::string x509(const std::string& name, const std::string& options) const {
    auto r = runCommand("openssl x509 -in " + q(name) + " -noout " + options);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  fs::path dir_;
};

// The authority the streaming certificates hang from: EC root, then a
// request and a signed certificate per party.
TEST_F(CertFiles, EcAuthorityAndSignedCertificateChain) {
  ASSERT_TRUE(generatePrivateKey_EC_256(p("root.key")));
  auto root = generateSelfSignedCertificate(p("root.key"), p("root.pem"), "Root CA", 365);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_TRUE(generatePrivateKey_EC_256(p("pub.key")));
  ASSERT_TRUE(generateCertificateRequest(p("pub.key"), p("pub.csr")));
  auto pub = generateSignedCertificate(p("root.key"), p("root.pem"), p("pub.csr"), p("pub.pem"), "Publisher", 365);
  ASSERT_TRUE(pub) << pub.error().message;

  auto verify = runCommand("openssl verify -CAfile " + q("root.pem") + " " + q("pub.pem"));
  EXPECT_EQ(verify.status, 0) << verify.output;

  std::string rootText = x509("root.pem", "-text");
  EXPECT_NE(rootText.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(rootText.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  std::string pubText = x509("pub.pem", "-text");
  EXPECT_NE(pubText.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(pubText.find("X509v3 Basic Constraints: critical\n                CA:FALSE"), std::string::npos) << pubText;
  EXPECT_NE(pubText.find("X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment"),
            std::string::npos);
  EXPECT_NE(pubText.find("X509v3 Extended Key Usage: critical\n                TLS Web Client Authentication, TLS Web Server Authentication"),
            std::string::npos);

  // Issuer is the authority's subject; the authority key id is its subject key id.
  std::string rootSubject = x509("root.pem", "-subject -nameopt RFC2253").substr(8);
  std::string pubIssuer = x509("pub.pem", "-issuer -nameopt RFC2253").substr(7);
  EXPECT_EQ(pubIssuer, rootSubject);
  EXPECT_EQ(x509("pub.pem", "-subject -nameopt RFC2253"),
            "subject=CN=Publisher,OU=CS,O=Vesk Devices,L=San Jose,ST=CA,C=US\n");
  std::smatch m;
  std::regex ski("Subject Key Identifier: *\\n *([0-9A-F:]+)");
  std::regex aki("Authority Key Identifier: *\\n *(?:keyid:)?([0-9A-F:]+)");
  ASSERT_TRUE(std::regex_search(rootText, m, ski)) << rootText;
  std::string rootSki = m[1];
  ASSERT_TRUE(std::regex_search(pubText, m, aki)) << pubText;
  EXPECT_EQ(m[1], rootSki);

  EXPECT_EQ(mode(p("root.key")), 0600u);
  EXPECT_EQ(mode(p("pub.key")), 0600u);
}

TEST_F(CertFiles, RequestSubjectIsIgnoredAndSerialsDiffer) {
  ASSERT_TRUE(generatePrivateKey_EC_256(p("ca.key")));
  ASSERT_TRUE(generateSelfSignedCertificate(p("ca.key"), p("ca.pem"), "Root CA", 365));
  ASSERT_EQ(runCommand("openssl req -new -key " + q("ca.key") + " -subj '/CN=Somebody else/O=Other' -out " +
                       q("other.csr"))
                .status,
            0);
  ASSERT_TRUE(generateSignedCertificate(p("ca.key"), p("ca.pem"), p("other.csr"), p("a.pem"), "Subscriber", 365));
  ASSERT_TRUE(generateSignedCertificate(p("ca.key"), p("ca.pem"), p("other.csr"), p("b.pem"), "Subscriber", 365));
  EXPECT_EQ(x509("a.pem", "-subject -nameopt RFC2253"),
            "subject=CN=Subscriber,OU=CS,O=Vesk Devices,L=San Jose,ST=CA,C=US\n");
  EXPECT_EQ(x509("a.pem", "-subject"), x509("b.pem", "-subject"));
  std::string serialA = x509("a.pem", "-serial");
  std::string serialB = x509("b.pem", "-serial");
  EXPECT_NE(serialA, serialB);
  // 64 bits with the top bit set: 16 hex digits, the first 8 or above.
  for (const std::string& s : {serialA, serialB}) {
    ASSERT_EQ(s.size(), std::string("serial=").size() + 16 + 1) << s;
    EXPECT_GE(std::stoi(s.substr(7, 1), nullptr, 16), 8) << s;
  }
}

TEST_F(CertFiles, ValidityStartsADayBackAndLastsTheGivenDays) {
  ASSERT_TRUE(generatePrivateKey_EC_256(p("k")));
  for (long days : {0L, 1L, 365L}) {
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(generateSelfSignedCertificate(p("k"), p("c.pem"), "x", days));
    std::time_t after = std::time(nullptr);
    auto parse = [&](const std::string& option) {
      std::string text = x509("c.pem", option);
      std::tm tm{};
      ::strptime(text.substr(text.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
      return ::timegm(&tm);
    };
    std::time_t notBefore = parse("-startdate");
    std::time_t notAfter = parse("-enddate");
    EXPECT_GE(notBefore, before - 86400);
    EXPECT_LE(notBefore, after - 86400);
    EXPECT_EQ(notAfter - notBefore, days * 86400 + 86400) << days;
  }
}

TEST_F(CertFiles, RequestFailuresNameTheStep) {
  auto missing = generateCertificateRequest(p("nokey"), p("a.csr"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::CryptoError);
  EXPECT_EQ(missing.error().message, "BIO_new_file(certificatePrivateKeyFilePathIn: " + p("nokey").string() + ") failed");
  EXPECT_FALSE(fs::exists(p("a.csr")));

  std::ofstream(p("garbage")) << "not a key\n";
  auto garbage = generateCertificateRequest(p("garbage"), p("b.csr"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message, "PEM_read_bio_PrivateKey failed.");
  EXPECT_TRUE(fs::exists(p("b.csr")));
  EXPECT_EQ(fs::file_size(p("b.csr")), 0u);

  auto noCert = generateSelfSignedCertificate(p("nokey"), p("c.pem"), "x", 1);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().message,
            "BIO_new_file(selfSignedCertificatePrivateKeyFilePathIn: " + p("nokey").string() + ") failed.");
  EXPECT_FALSE(fs::exists(p("c.pem")));
}

// A file that cannot be written is an error, never an empty success.
TEST_F(CertFiles, UnwritableOutputIsAnError) {
  ASSERT_TRUE(generatePrivateKey_RSA_2048(p("k")));
  ASSERT_TRUE(generateSelfSignedCertificate(p("k"), p("c.pem"), "x", 1));
  fs::create_directories(p("taken"));
  auto key = generatePrivateKey_EC_256(p("taken"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "bioToFile() failed: 1");
  auto cert = generateSelfSignedCertificate(p("k"), p("taken"), "x", 1);
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().message, "bioToFile() failed: 1");
  auto bundle = generateSelfSignedPKCS12(p("c.pem"), p("taken"), "n", "pw");
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().code, ErrorCode::CryptoError);
  auto chain = generateCertPKCS12(p("c.pem"), p("c.pem"), p("k"), p("no/such/dir.p12"), "n", "pw");
  ASSERT_FALSE(chain);
}

TEST_F(CertFiles, BundlesCarryTheClassicAlgorithms) {
  ASSERT_TRUE(generatePrivateKey_RSA_2048(p("ca.key")));
  ASSERT_TRUE(generateSelfSignedCertificate(p("ca.key"), p("ca.pem"), "Root CA", 30));
  ASSERT_TRUE(generatePrivateKey_RSA_2048(p("leaf.key")));
  ASSERT_TRUE(generateCertificateRequest(p("leaf.key"), p("leaf.csr")));
  ASSERT_TRUE(generateSignedCertificate(p("ca.key"), p("ca.pem"), p("leaf.csr"), p("leaf.pem"), "Leaf", 30));

  struct Case {
    std::string keyFile;
    int certBags;
    bool keyBag;
  };
  for (const Case& c : std::vector<Case>{{"leaf.key", 2, true}, {"", 2, false}}) {
    auto bytes = generateCertPKCS12(p("ca.pem"), p("leaf.pem"), c.keyFile.empty() ? fs::path() : p(c.keyFile),
                                    p("b.p12"), "Bundle Name", "secret pass");
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto info = runCommand("openssl pkcs12 -info -legacy -nodes -in " + q("b.p12") + " -passin 'pass:secret pass'");
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("MAC: sha1, Iteration 1"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << info.output;
    std::size_t bags = 0;
    for (std::size_t at = 0; (at = info.output.find("Certificate bag", at)) != std::string::npos; ++at) {
      ++bags;
    }
    EXPECT_EQ(static_cast<int>(bags), c.certBags);
    EXPECT_EQ(info.output.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048") != std::string::npos, c.keyBag)
        << info.output;
    EXPECT_NE(info.output.find("friendlyName: Bundle Name"), std::string::npos);
  }

  auto mismatched = generateCertPKCS12(p("ca.pem"), p("leaf.pem"), p("ca.key"), p("m.p12"), "n", "pw");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "PKCS12_create failed for pkcs12bundle");
}

} // namespace

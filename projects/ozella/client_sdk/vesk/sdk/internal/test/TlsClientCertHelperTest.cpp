// Per-device client credentials under the data directory: what pairing
// writes, what the device socket finds, and what removal leaves.
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

using vesk::sdk::ErrorCode;
using vesk::sdk::internal::IOUtils;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::runCommand;
using dovu::logging::testing::CaptureSink;
namespace fs = std::filesystem;

fs::path certRoot() {
  return IOUtils::localDataPath() / "tls-client-certs";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string q(const fs::path& path) {
  return "'" + path.string() + "'";
}

TEST(TlsClientCertHelper, PairingWritesKeyCertificateAndBundle) {
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts("1WM103600"));
  EXPECT_TRUE(fs::is_directory(certRoot() / "1WM103600")); // the query leaves the directory

  auto bundle = TlsClientCertHelper::generateClientCert("1WM103600");
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_TRUE(TlsClientCertHelper::hasClientCerts("1WM103600"));

  fs::path dir = TlsClientCertHelper::getClientCertPath("1WM103600");
  std::string dirText = dir.string();
  ASSERT_EQ(dirText.back(), '/');
  EXPECT_EQ(fs::path(dirText + TlsClientCertHelper::kClientCert), dir / "tls-client.pem");
  EXPECT_EQ(readFile(dir / "tls-client.p12"), std::string(bundle->begin(), bundle->end()));
  for (const char* name : {"tls-client-key.pem", "tls-client.pem", "tls-client.p12"}) {
    EXPECT_EQ(mode(dir / name), 0600u) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  // Key: unencrypted PKCS#8, RSA 2048, exponent 65537.
  EXPECT_EQ(readFile(dir / "tls-client-key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto key = runCommand("openssl pkey -in " + q(dir / "tls-client-key.pem") + " -noout -text");
  EXPECT_EQ(key.status, 0) << key.output;
  EXPECT_NE(key.output.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << key.output;
  EXPECT_NE(key.output.find("publicExponent: 65537 (0x10001)"), std::string::npos);

  // Certificate: self-signed v3 authority certificate of that key.
  auto text = runCommand("openssl x509 -in " + q(dir / "tls-client.pem") + " -noout -text -nameopt RFC2253");
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
        "Issuer: CN=Vesk Tls Client Cert,OU=CS,O=Vesk Devices,L=San Jose,ST=CA,C=US",
        "Subject: CN=Vesk Tls Client Cert,OU=CS,O=Vesk Devices,L=San Jose,ST=CA,C=US",
        "Public-Key: (2048 bit)", "X509v3 Basic Constraints: critical\n                CA:TRUE",
        "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client Authentication",
        "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier", "DirName:/C=US/ST=CA/L=San Jose/O=Vesk Devices/OU=CS/CN=Vesk Tls Client Cert"}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  auto same = runCommand("openssl x509 -in " + q(dir / "tls-client.pem") + " -noout -pubkey > " +
                         q(dir / "../cert.pub") + " && openssl pkey -in " + q(dir / "tls-client-key.pem") +
                         " -pubout | cmp - " + q(dir / "../cert.pub"));
  EXPECT_EQ(same.status, 0) << same.output;
  auto verify = runCommand("openssl verify -CAfile " + q(dir / "tls-client.pem") + " " + q(dir / "tls-client.pem"));
  EXPECT_EQ(verify.status, 0) << verify.output;

  // Bundle: the certificate alone, opened with the default pass phrase.
  auto info = runCommand("openssl pkcs12 -info -legacy -nodes -in " + q(dir / "tls-client.p12") +
                         " -passin pass:dunlo_harbing_q9x");
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("MAC: sha1, Iteration 1"), std::string::npos);
  EXPECT_NE(info.output.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos);
  EXPECT_NE(info.output.find("friendlyName: Tls Client PKCS12"), std::string::npos);
  EXPECT_EQ(info.output.find("Key bag"), std::string::npos);
  EXPECT_EQ(info.output.find("PRIVATE KEY"), std::string::npos);
}

TEST(TlsClientCertHelper, SecondPairingReplacesEverything) {
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("dev"));
  fs::path dir = TlsClientCertHelper::getClientCertPath("dev");
  std::string key1 = readFile(dir / "tls-client-key.pem");
  std::string cert1 = readFile(dir / "tls-client.pem");
  std::string p12a = readFile(dir / "tls-client.p12");
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("dev"));
  EXPECT_NE(readFile(dir / "tls-client-key.pem"), key1);
  EXPECT_NE(readFile(dir / "tls-client.pem"), cert1);
  EXPECT_NE(readFile(dir / "tls-client.p12"), p12a);
}

TEST(TlsClientCertHelper, PartialSetsAndRemoval) {
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("a"));
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("b"));
  fs::path a = TlsClientCertHelper::getClientCertPath("a");
  fs::remove(a / "tls-client.p12");
  EXPECT_TRUE(TlsClientCertHelper::hasClientCerts("a")); // the bundle is not consulted
  fs::remove(a / "tls-client.pem");
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts("a"));
  TlsClientCertHelper::removeLocalClientCerts("a"); // only the key was left
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(fs::is_empty(a));
  EXPECT_TRUE(TlsClientCertHelper::hasClientCerts("b"));

  TlsClientCertHelper::removeAllLocalClientCerts();
  EXPECT_FALSE(fs::exists(certRoot()));
  TlsClientCertHelper::removeAllLocalClientCerts(); // nothing there: nothing happens
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts("b"));
}

// A device id is one directory level: nothing outside tls-client-certs/ is
// created, found or removed through it.
TEST(TlsClientCertHelper, DeviceIdsThatAreNotOneDirectoryAreRefused) {
  fs::path data = IOUtils::localDataPath();
  // Credentials-looking files one level up and beside: traversal would reach them.
  std::ofstream(data / "tls-client-key.pem") << "key";
  std::ofstream(data / "tls-client.pem") << "cert";
  fs::create_directories(certRoot() / "other");
  std::ofstream(certRoot() / "other" / "tls-client-key.pem") << "key";
  std::ofstream(certRoot() / "other" / "tls-client.pem") << "cert";

  for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("../other"),
                                std::string("a/b"), std::string("/abs"), std::string("x\ny"),
                                std::string("nul\0x", 5), std::string(300, 'z')}) {
    EXPECT_FALSE(TlsClientCertHelper::isValidDeviceId(id)) << id;
    EXPECT_TRUE(TlsClientCertHelper::getClientCertPath(id).empty()) << id;
    EXPECT_FALSE(TlsClientCertHelper::hasClientCerts(id)) << id;
    TlsClientCertHelper::removeLocalClientCerts(id);
    auto generated = TlsClientCertHelper::generateClientCert(id);
    ASSERT_FALSE(generated) << id;
    EXPECT_EQ(generated.error().code, ErrorCode::TlsClientCertsError);
  }
  EXPECT_TRUE(fs::exists(data / "tls-client-key.pem"));
  EXPECT_TRUE(fs::exists(data / "tls-client.pem"));
  EXPECT_TRUE(fs::exists(certRoot() / "other" / "tls-client-key.pem"));
  EXPECT_FALSE(fs::exists(data / "a"));
  EXPECT_FALSE(fs::exists(certRoot() / "a"));
  // Ordinary serials, ADB network serials included, are fine.
  for (const char* id : {"1WM103600", "192.168.49.1:5555", "emulator-5554", ".hidden", "a b"}) {
    EXPECT_TRUE(TlsClientCertHelper::isValidDeviceId(id)) << id;
  }
}

// The bundle step fails (its file cannot be written): no key or certificate
// is left behind, so the device does not look paired, and the failure is an
// error rather than an empty bundle.
TEST(TlsClientCertHelper, FailedGenerationLeavesNoCredentials) {
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("dev"));
  fs::path dir = TlsClientCertHelper::getClientCertPath("dev");
  fs::create_directories(dir / "tls-client.p12.partial");
  auto failed = TlsClientCertHelper::generateClientCert("dev");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::CryptoError);
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts("dev"));
  EXPECT_FALSE(fs::exists(dir / "tls-client-key.pem"));
  EXPECT_FALSE(fs::exists(dir / "tls-client.pem"));
  EXPECT_FALSE(fs::exists(dir / "tls-client-key.pem.partial"));
  EXPECT_FALSE(fs::exists(dir / "tls-client.pem.partial"));

  fs::remove(dir / "tls-client.p12.partial");
  EXPECT_TRUE(TlsClientCertHelper::generateClientCert("dev"));
  EXPECT_TRUE(TlsClientCertHelper::hasClientCerts("dev"));
}

TEST(TlsClientCertHelper, BundlePassPhraseIsASettingAndNeverLogged) {
  EXPECT_EQ(TlsClientCertHelper::bundlePassPhrase(), "dunlo_harbing_q9x");
  TlsClientCertHelper::setBundlePassPhrase("other_phrase_123");
  CaptureSink::instance().begin();
  dovu::logging::setGlobalLogLevel(dovu::logging::Level::Trace);
  auto bundle = TlsClientCertHelper::generateClientCert("dev");
  auto lines = CaptureSink::instance().lines();
  CaptureSink::instance().end();
  TlsClientCertHelper::setBundlePassPhrase(TlsClientCertHelper::kDefaultBundlePassPhrase);
  ASSERT_TRUE(bundle);

  fs::path p12 = TlsClientCertHelper::getClientCertPath("dev") / "tls-client.p12";
  EXPECT_EQ(runCommand("openssl pkcs12 -info -legacy -nodes -in " + q(p12) + " -passin pass:other_phrase_123").status, 0);
  EXPECT_NE(runCommand("openssl pkcs12 -info -legacy -nodes -in " + q(p12) + " -passin pass:dunlo_harbing_q9x").status, 0);

  bool sawDebug = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find("other_phrase_123"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("PRIVATE KEY"), std::string::npos) << line.message;
    sawDebug = sawDebug || line.message.rfind("clientP12:", 0) == 0;
  }
  EXPECT_TRUE(sawDebug);
}

} // namespace

// The streaming certificate set on disk, checked with the openssl command as
// an independent reader of the certificates.
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace pelmora::sdk {
namespace {

namespace fs = std::filesystem;
using vesk::sdk::ErrorCode;
using vesk::sdk::internal::IOUtils;

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StreamingCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(vesk::testing::tempHomeDirectory()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    options_.local_certs_root_path = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  StreamingSecurityOptions options_;
};

TEST_F(StreamingCerts, DirectoryResolution) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  struct Case {
    const char* name;
    bool ephemeral;
    fs::path given;
    fs::path expected;
    bool warns;
  };
  fs::path base = IOUtils::localDataPath() / "streaming-certs";
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  const Case cases[] = {
      {"default persistent", false, {}, base / "persistent", false},
      {"default ephemeral", true, {}, base / "ephemeral", false},
      {"existing directory kept", true, dir_, dir_, false},
      {"existing file kept", false, file, file, false},
      {"missing path replaced", false, dir_ / "missing", base / "persistent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.begin();
    StreamingSecurityOptions options{c.ephemeral, c.given};
    StreamingCertHelper::ensureLocalStreamingCertsDir(options);
    EXPECT_EQ(options.local_certs_root_path, c.expected);
    EXPECT_TRUE(fs::exists(c.expected));
    int warnings = 0;
    for (const auto& line : sink.lines()) {
      warnings += line.channel == "VeskZov2SDK:StreamingCertHelper" && line.level == 2 ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
    sink.end();
  }
}

TEST_F(StreamingCerts, GeneratedSetKeepsOnlyTheReceiversFilesAndChainsToItsRoot) {
  auto pem = StreamingCertHelper::generateStreamingCerts(options_);
  ASSERT_TRUE(pem) << pem.error().message;
  EXPECT_EQ(filesIn(dir_), (std::set<std::string>{"root_ca.pem", "subscriber.pem", "subscriber-key.pem",
                                                   "publisher-cert-name"}));
  EXPECT_TRUE(pem->key_password.empty());
  EXPECT_EQ(pem->cert_name, readFile(dir_ / "publisher-cert-name"));
  ASSERT_EQ(pem->cert_name.size(), 24u) << pem->cert_name; // "cert_" and 19 digits of nanoseconds
  EXPECT_EQ(pem->cert_name.rfind("cert_", 0), 0u);
  EXPECT_EQ(pem->cert_name.find_first_not_of("0123456789", 5), std::string::npos) << pem->cert_name;
  EXPECT_EQ(pem->root_ca_cert, readFile(dir_ / "root_ca.pem"));
  EXPECT_TRUE(StreamingCertHelper::localStreamingCertsExist(options_));
  EXPECT_EQ(fs::status(dir_ / "subscriber-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(dir_ / "publisher.pem") << pem->publisher_cert;
  std::ofstream(dir_ / "publisher-key.pem") << pem->publisher_key;
  auto run = [&](const std::string& command) { return vesk::testing::runCommand("cd '" + dir_.string() + "' && " + command); };
  auto verified = run("openssl verify -CAfile root_ca.pem subscriber.pem publisher.pem");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(run("openssl x509 -noout -subject -in publisher.pem").output.find("CN = Publisher"), std::string::npos);
  EXPECT_NE(run("openssl x509 -noout -subject -in subscriber.pem").output.find("CN = Subscriber"), std::string::npos);
  // The key handed out belongs to the publisher's certificate.
  EXPECT_EQ(run("openssl pkey -pubout -in publisher-key.pem").output,
            run("openssl x509 -noout -pubkey -in publisher.pem").output);
  auto curve = run("openssl pkey -noout -text -in subscriber-key.pem");
  EXPECT_NE(curve.output.find("prime256v1"), std::string::npos) << curve.output;
}

TEST_F(StreamingCerts, FailedGenerationLeavesNoKeyBehind) {
  StreamingSecurityOptions options{false, dir_ / "no" / "such" / "dir"};
  auto pem = StreamingCertHelper::generateStreamingCerts(options);
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().code, ErrorCode::CryptoError);
  EXPECT_FALSE(fs::exists(options.local_certs_root_path));
}

TEST_F(StreamingCerts, PresenceNeedsRootSubscriberCertificateAndKeyButNotTheName) {
  EXPECT_FALSE(StreamingCertHelper::localStreamingCertsExist(StreamingSecurityOptions{}));
  std::ofstream(dir_ / "root_ca.pem") << "x";
  std::ofstream(dir_ / "subscriber.pem") << "x";
  EXPECT_FALSE(StreamingCertHelper::localStreamingCertsExist(options_));
  std::ofstream(dir_ / "subscriber-key.pem") << "x";
  EXPECT_TRUE(StreamingCertHelper::localStreamingCertsExist(options_));

  auto paths = getDefaultServerCerts(options_);
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->root_ca_cert_path, (dir_ / "root_ca.pem").string());
  EXPECT_EQ(paths->subscriber_key_path, (dir_ / "subscriber-key.pem").string());
  EXPECT_EQ(options_.local_certs_root_path, dir_);

  StreamingCertHelper::removeLocalStreamingCerts(options_);
  EXPECT_TRUE(filesIn(dir_).empty());
  auto none = getDefaultServerCerts(options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(none.error().message, "No server certs available from path: \"" + dir_.string() + "\"");
}

TEST_F(StreamingCerts, NameIsTheWholeFileAndItsAbsenceIsFileNotFound) {
  auto missing = StreamingCertHelper::getStreamingCertName(options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(missing.error().message, "No cert name file available: " + (dir_ / "publisher-cert-name").string());
  StreamingCertHelper::writeStreamingCertName("cert_1", options_);
  EXPECT_EQ(StreamingCertHelper::getStreamingCertName(options_).value(), "cert_1");
  std::ofstream(dir_ / "publisher-cert-name", std::ios::trunc) << "cert_2\n";
  EXPECT_EQ(StreamingCertHelper::getStreamingCertName(options_).value(), "cert_2\n");
}

TEST_F(StreamingCerts, RemovingBothDefaultSetsLeavesCallersSetAlone) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  ASSERT_TRUE(StreamingCertHelper::generateStreamingCerts(options_));
  StreamingCertHelper::removeAllLocalStreamingCerts();
  int infos = 0;
  for (const auto& line : sink.lines()) {
    infos += line.message.rfind("Remove local persistent streaming certs", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(infos, 0);
  EXPECT_TRUE(StreamingCertHelper::localStreamingCertsExist(options_));
  fs::path base = IOUtils::localDataPath() / "streaming-certs";
  EXPECT_TRUE(fs::is_directory(base / "persistent"));
  EXPECT_TRUE(fs::is_directory(base / "ephemeral"));

  StreamingSecurityOptions persistent;
  StreamingCertHelper::ensureLocalStreamingCertsDir(persistent);
  ASSERT_TRUE(StreamingCertHelper::generateStreamingCerts(persistent));
  StreamingCertHelper::removeAllLocalStreamingCerts();
  EXPECT_FALSE(StreamingCertHelper::localStreamingCertsExist(persistent));
  infos = 0;
  for (const auto& line : sink.lines()) {
    infos += line.message.rfind("Remove local persistent streaming certs", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(infos, 1);
  sink.end();
}

TEST(EraseSubStr, RemovesOnlyTheFirstOccurrence) {
  struct Case {
    std::string str, erase, expected;
  };
  const Case cases[] = {
      {"abcabc", "bc", "aabc"}, {"abc", "", "abc"},   {"", "a", ""},
      {"ab", "abc", "ab"},      {"abc", "x", "abc"},  {"abc", "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::sdk::internal::eraseSubStr(c.str, c.erase), c.expected) << c.str << " - " << c.erase;
  }
}

} // namespace
} // namespace pelmora::sdk

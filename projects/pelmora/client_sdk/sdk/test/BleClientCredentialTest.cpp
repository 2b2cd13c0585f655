// The BLE client credential store on real files in a temporary home: paths,
// modes, validation of what is read back, forgetting, listing, and the lock
// against other threads and other processes (the flock program).
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>

#include <testing/logging/LogCapture.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace pelmora::sdk::internal {
namespace {

namespace fs = std::filesystem;
using dovu::logging::testing::LogCapture;
using vesk::testing::runCommand;

int modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_mode & 07777);
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own HOME and no USERPROFILE/APPDATA.
class BleClientCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(vesk::testing::tempHomeDirectory()) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
    ::unsetenv("USERPROFILE");
    ::unsetenv("APPDATA");
    ::setenv("HOME", home_.c_str(), 1);
  }
  fs::path dirOf(const std::string& serial) const { return home_ / ".vesk" / "ble-client" / serial; }

  fs::path home_;
};

TEST_F(BleClientCredentialTest, SerialsThatAreNotOnePathComponentAreRefused) {
  struct Case {
    std::string serial;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {".", false},
                                         {"..", false},
                                         {"a/b", false},
                                         {"/abs", false},
                                         {"a\\b", false},
                                         {"...", true},
                                         {".hidden", true},
                                         {"1WM.093", true}}) {
    LogCapture sink;
    auto path = BleClientCredential::getClientCredentialPathWithoutCreating(c.serial);
    EXPECT_EQ(path.has_value(), c.valid) << c.serial;
    if (c.valid) {
      EXPECT_EQ(*path, dirOf(c.serial));
    } else {
      EXPECT_TRUE(sink.contains("Invalid device serial for BLE credential path: " + c.serial)) << c.serial;
    }
  }
}

TEST_F(BleClientCredentialTest, StateRootFollowsUserProfileThenAppDataThenHome) {
  ::setenv("APPDATA", "/appdata", 1);
  EXPECT_EQ(*BleClientCredential::getClientCredentialPathWithoutCreating("S"), fs::path("/appdata/.vesk/ble-client/S"));
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(*BleClientCredential::getClientCredentialPathWithoutCreating("S"), fs::path("/profile/.vesk/ble-client/S"));
  ::setenv("USERPROFILE", "", 1);
  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(*BleClientCredential::getClientCredentialPathWithoutCreating("S"), dirOf("S"));
  ::setenv("HOME", "", 1);
  LogCapture sink;
  EXPECT_FALSE(BleClientCredential::getClientCredentialPathWithoutCreating("S"));
  EXPECT_TRUE(sink.contains("Cannot locate BLE credential directory because user home is not set"));
  EXPECT_TRUE(BleClientCredential::listPairedSerials().empty());
}

TEST_F(BleClientCredentialTest, NewSecretIsOwnerOnlyFromTheStartAndStable) {
  // A permissive umask must not leave the secret readable by others, not even
  // for a moment: the modes come from the creating calls themselves.
  mode_t old = ::umask(0);
  auto dir = BleClientCredential::getClientCredentialPath("SER1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(modeOf(*dir), 0700);
  EXPECT_EQ(modeOf(home_ / ".vesk"), 0700);
  auto secret = BleClientCredential::getOrCreateSecret(*dir);
  ::umask(old);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(*dir / "secret"), *secret);
  EXPECT_EQ(modeOf(*dir / "secret"), 0600);
  EXPECT_EQ(modeOf(*dir / ".lock"), 0600);
  EXPECT_EQ(BleClientCredential::getOrCreateSecret(*dir), secret);
  EXPECT_EQ(BleClientCredential::getSecret(*dir), secret);
}

TEST_F(BleClientCredentialTest, ExistingLooseFilesAreNarrowedOnWrite) {
  auto dir = dirOf("SER2");
  writeFile(dir / "client_id", "old");
  fs::permissions(dir / "client_id", fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(BleClientCredential::saveClientId(dir, "0123abcd-0000-4000-8000-000000000001"));
  EXPECT_EQ(modeOf(dir / "client_id"), 0600);
  EXPECT_EQ(modeOf(dir), 0700);
}

TEST_F(BleClientCredentialTest, StoredSecretsAreTakenOnlyInTheirExactForm) {
  std::string lower(64, 'a');
  std::string upper(64, 'F');
  struct Case {
    std::string content;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{lower, true},
                                         {upper, true},
                                         {lower + "\n", false},
                                         {lower.substr(1), false},
                                         {"", false},
                                         {std::string(63, 'a') + "g", false}}) {
    auto dir = dirOf("SEC");
    writeFile(dir / "secret", c.content);
    EXPECT_EQ(BleClientCredential::getSecret(dir).has_value(), c.valid) << c.content;
    auto listed = BleClientCredential::listPairedSerials();
    EXPECT_EQ(listed.size(), c.valid ? 1u : 0u) << c.content;
    LogCapture sink;
    auto kept = BleClientCredential::getOrCreateSecret(dir);
    ASSERT_TRUE(kept);
    if (c.valid) {
      EXPECT_EQ(*kept, c.content);
    } else {
      EXPECT_NE(*kept, c.content);
      EXPECT_TRUE(sink.contains("Regenerating invalid BLE secret from " + (dir / "secret").string()));
      EXPECT_EQ(readFile(dir / "secret"), *kept);
    }
    // Neither the secret nor its file content is ever logged.
    EXPECT_FALSE(sink.contains(*kept));
  }
}

TEST_F(BleClientCredentialTest, CredentialFilesAboveOneKibibyteAreNotRead) {
  auto dir = dirOf("BIG");
  writeFile(dir / "client_id", std::string(1024, 'x'));
  LogCapture sink;
  EXPECT_FALSE(BleClientCredential::loadClientId(dir)); // read, but not a UUID
  EXPECT_TRUE(sink.contains("Ignoring invalid BLE client_id from"));
  writeFile(dir / "client_id", std::string(1025, 'x'));
  EXPECT_FALSE(BleClientCredential::loadClientId(dir));
  EXPECT_TRUE(sink.contains("Ignoring oversized BLE credential file " + (dir / "client_id").string()));
}

TEST_F(BleClientCredentialTest, ClientIdsAreStoredAsReceivedAndReadOnlyInUuidForm) {
  auto dir = dirOf("CID");
  struct Case {
    std::string id;
    bool readBack;
  };
  for (const auto& c : std::vector<Case>{{"0123abcd-0000-4000-8000-00000000000f", true},
                                         {"0123ABCD-0000-4000-8000-00000000000F", true},
                                         {"0123abcde-000-4000-8000-00000000000f", false},
                                         {"0123abcd-0000-4000-8000-00000000000g", false},
                                         {"abc", false}}) {
    ASSERT_TRUE(BleClientCredential::saveClientId(dir, c.id));
    EXPECT_EQ(readFile(dir / "client_id"), c.id);
    EXPECT_EQ(BleClientCredential::loadClientId(dir).has_value(), c.readBack) << c.id;
  }
  LogCapture sink;
  EXPECT_FALSE(BleClientCredential::saveClientId(dir, ""));
  EXPECT_TRUE(sink.contains("Refusing to save empty BLE client_id"));
  EXPECT_EQ(readFile(dir / "client_id"), "abc");
  writeFile(dir / "client_id", "");
  EXPECT_FALSE(BleClientCredential::loadClientId(dir));
}

TEST_F(BleClientCredentialTest, ForgettingRemovesIdSecretAndCacheButKeepsTheDirectory) {
  EXPECT_TRUE(BleClientCredential::removeLocalClientCredentials("NEVER"));
  EXPECT_FALSE(fs::exists(dirOf("NEVER")));
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_FALSE(BleClientCredential::removeLocalClientCredentials(bad)) << bad;
  }

  auto dir = *BleClientCredential::getClientCredentialPath("PAIRED");
  ASSERT_TRUE(BleClientCredential::getOrCreateSecret(dir));
  ASSERT_TRUE(BleClientCredential::saveClientId(dir, "0123abcd-0000-4000-8000-000000000001"));
  auto cache = home_ / ".vesk" / "ble-cache" / "PAIRED.uuid";
  writeFile(cache, "uuid");
  EXPECT_EQ(BleClientCredential::listPairedSerials(), std::vector<std::string>{"PAIRED"});

  EXPECT_TRUE(BleClientCredential::removeLocalClientCredentials("PAIRED"));
  EXPECT_FALSE(fs::exists(dir / "secret"));
  EXPECT_FALSE(fs::exists(dir / "client_id"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(dir / ".lock"));
  EXPECT_TRUE(BleClientCredential::listPairedSerials().empty());
}

TEST_F(BleClientCredentialTest, ListingSkipsFilesAndDirectoriesWithoutAValidSecret) {
  EXPECT_TRUE(BleClientCredential::listPairedSerials().empty());
  auto root = home_ / ".vesk" / "ble-client";
  writeFile(root / "FILE", std::string(64, 'a'));
  writeFile(root / "INVALID" / "secret", std::string(64, 'z'));
  fs::create_directories(root / "EMPTY");
  writeFile(root / "GOOD" / "secret", std::string(64, 'b'));
  EXPECT_EQ(BleClientCredential::listPairedSerials(), std::vector<std::string>{"GOOD"});
}

TEST_F(BleClientCredentialTest, DeviceNameFallsBackPerPart) {
  struct Case {
    const char* user;
    const char* username;
    const char* hostname;
    const char* computername;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"ann", "bob", "box", "pc", "Client SDK (ann@box)"},
                                         {"", "bob", nullptr, "pc", "Client SDK (bob@pc)"},
                                         {"", nullptr, nullptr, nullptr, "Client SDK (unknown-user@unknown-host)"}}) {
    auto set = [](const char* name, const char* value) {
      value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    set("USER", c.user);
    set("USERNAME", c.username);
    set("HOSTNAME", c.hostname);
    set("COMPUTERNAME", c.computername);
    EXPECT_EQ(BleClientCredential::getDeviceName(), c.expected);
  }
}

TEST_F(BleClientCredentialTest, LockExcludesOtherProcessesUntilReleased) {
  auto dir = dirOf("LOCKED");
  auto probe = "flock -n '" + (dir / ".lock").string() + "' true";
  {
    BleClientCredential::Lock lock(dir);
    ASSERT_TRUE(lock.acquired());
    EXPECT_NE(runCommand(probe).status, 0);
  }
  EXPECT_EQ(runCommand(probe).status, 0);
}

TEST_F(BleClientCredentialTest, ConcurrentFirstUseAgreesOnOneSecret) {
  auto dir = dirOf("RACE");
  constexpr int kThreads = 16;
  std::vector<std::optional<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        seen[i] = BleClientCredential::getOrCreateSecret(dir);
        BleClientCredential::saveClientId(dir, "0123abcd-0000-4000-8000-00000000000" + std::to_string(i % 10));
        BleClientCredential::getSecret(dir);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> distinct;
  for (const auto& s : seen) {
    ASSERT_TRUE(s);
    distinct.insert(*s);
  }
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_TRUE(BleClientCredential::loadClientId(dir));
}

} // namespace
} // namespace pelmora::sdk::internal

#include <projects/pelmora/client_sdk/cli/SessionManager.h>

#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <libraries/logging/Channel.h>
#include <projects/pelmora/common/utils/VeskStateDir.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>

namespace {

namespace fs = std::filesystem;
using pelmora::cli::MultiDeviceSession;
using pelmora::cli::SessionManager;
using pelmora::cli::SessionType;
using pelmora::sdk::TimeDomainMappingConfig;
using pelmora::sdk::TimeDomainMappingMode;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(vesk::testing::tempHomeDirectory()) /
           ("sessions_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    store_ = std::make_unique<SessionManager>(dir_.string());
    dovu::logging::getChannel("VeskZov2Cli:SessionManager").setLevel(dovu::logging::Level::Info);
    dovu::logging::getChannel("PelmoraJsonUtils").setLevel(dovu::logging::Level::Info);
    log().begin();
  }
  void TearDown() override { log().end(); }

  static dovu::logging::testing::CaptureSink& log() { return dovu::logging::testing::CaptureSink::instance(); }
  // Messages of one channel since the test began (or the last clear).
  static std::vector<std::string> messages(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& line : log().lines()) {
      if (line.channel == channel) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<SessionManager> store_;
};

TEST_F(SessionManagerTest, FileIsSortedPrettyJsonThatPythonReadsBack) {
  TimeDomainMappingConfig tdm;
  tdm.channel_number = 12;
  tdm.broadcaster_id = 4294967295u;
  tdm.rate_hz = 0.1F;
  tdm.cross_device_camera_sync = true;
  auto id = store_->createSession(SessionType::Recording, "profilé8", "A1", {"C3", "B2"}, tdm, "");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  store_->setRecordingUuid(id, "B2", "uuid-b");

  const fs::path file = dir_ / (id + ".json");
  const std::string text = readFile(file);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"broadcaster\": \"A1\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"rateHz\": 0.10000000149011612"), std::string::npos) << text;
  EXPECT_NE(text.find("profilé8"), std::string::npos) << text;
  EXPECT_EQ(text.find("streamingCertName"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // An independent reader: Debian's python json, which also re-sorts and re-indents to compare.
  auto python = vesk::testing::runCommand(
      std::string(VESK_TEST_PYTHON) + " -c \"import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
      "d=json.loads(t); assert t == json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False), 'layout'; "
      "print(d['type'], d['broadcaster'], d['receivers'], d['devices']['A1']['timeDomainMapping']['mode'], "
      "d['devices']['B2']['timeDomainMapping']['mode'], d['devices']['B2']['recordingUuid'], "
      "d['devices']['C3']['timeDomainMapping']['broadcasterId'], d['stoppedAt'] == '', d['sessionId'] == "
      "sys.argv[2])\" '" + file.string() + "' '" + id + "'");
  EXPECT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, "recording A1 ['C3', 'B2'] broadcaster receiver uuid-b 4294967295 True True\n");

  auto back = store_->getSession(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->receivers, (std::vector<std::string>{"C3", "B2"}));
  ASSERT_EQ(back->devices.size(), 3u);
  const auto& b2 = back->devices.at("B2");
  EXPECT_EQ(b2.recording_uuid, "uuid-b");
  ASSERT_TRUE(b2.time_domain_mapping);
  EXPECT_EQ(b2.time_domain_mapping->mode, TimeDomainMappingMode::RECEIVER);
  EXPECT_EQ(b2.time_domain_mapping->channel_number, 12u);
  EXPECT_EQ(b2.time_domain_mapping->rate_hz, 0.1F);
  // Camera sync is not stored.
  EXPECT_FALSE(b2.time_domain_mapping->cross_device_camera_sync);
  EXPECT_EQ(back->devices.at("A1").time_domain_mapping->mode, TimeDomainMappingMode::BROADCASTER);
  EXPECT_TRUE(messages("PelmoraJsonUtils").empty());
}

TEST_F(SessionManagerTest, EmptySessionAndStreamingCertName) {
  auto empty = store_->createSession(SessionType::Streaming, "p", "", {}, std::nullopt, "cert_1");
  ASSERT_FALSE(empty.empty());
  const std::string text = readFile(dir_ / (empty + ".json"));
  EXPECT_NE(text.find("\"devices\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"receivers\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"streamingCertName\": \"cert_1\""), std::string::npos) << text;
  auto back = store_->getSession(empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->devices.empty());
  EXPECT_EQ(back->type, SessionType::Streaming);
  EXPECT_EQ(back->streaming_cert_name, "cert_1");

  // No broadcaster, no time-domain mapping: no "timeDomainMapping" at all.
  auto plain = store_->createSession(SessionType::Recording, "p", "", {"X", "Y"}, std::nullopt, "");
  const std::string plainText = readFile(dir_ / (plain + ".json"));
  EXPECT_EQ(plainText.find("timeDomainMapping"), std::string::npos) << plainText;
  EXPECT_NE(plainText.find("\"broadcaster\": \"\""), std::string::npos) << plainText;

  // A broadcaster that is also a receiver writes nothing.
  EXPECT_EQ(store_->createSession(SessionType::Recording, "p", "X", {"Y", "X"}, std::nullopt, ""), "");
  EXPECT_EQ(messages("VeskZov2Cli:SessionManager").back(), "Broadcaster serial X cannot also be a receiver");
  EXPECT_EQ(store_->listSessions().size(), 2u);
}

TEST_F(SessionManagerTest, OlderDeviceFormAndMissingKeysReadWithDefaults) {
  fs::create_directories(dir_);
  writeFile(dir_ / "0aa0.json", R"({"sessionId": "0aa0", "type": "streaming", "profileName": "p",
    "broadcaster": "OLD1", "receivers": ["NEW1"], "startedAt": "2025-01-01T00:00:00Z", "stoppedAt": "",
    "devices": {"OLD1": {"recordingUuid": "", "role": "broadcaster", "subghzChannel": 12},
                "NEW1": {"recordingUuid": "", "timeDomainMapping": {}},
                "NONE": {"recordingUuid": "r"}}})");
  auto session = store_->getSession("0aa0");
  ASSERT_TRUE(session);
  const auto& old = session->devices.at("OLD1").time_domain_mapping;
  ASSERT_TRUE(old);
  EXPECT_EQ(old->mode, TimeDomainMappingMode::BROADCASTER);
  EXPECT_EQ(old->channel_number, 12u);
  EXPECT_EQ(old->broadcaster_id, 0u);
  EXPECT_EQ(old->rate_hz, 2.0F);
  const auto& fresh = session->devices.at("NEW1").time_domain_mapping;
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->mode, TimeDomainMappingMode::RECEIVER);
  EXPECT_EQ(fresh->rate_hz, 2.0F);
  EXPECT_FALSE(session->devices.at("NONE").time_domain_mapping);
  // One message for the old form's missing rate, four for the empty object.
  auto missing = messages("PelmoraJsonUtils");
  EXPECT_EQ(missing.size(), 5u);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "Error parsing JSON: Key subghzRateHz doesn't exist in json!"),
            1);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "Error parsing JSON: Key channelNumber doesn't exist in json!"),
            1);
}

TEST_F(SessionManagerTest, UnreadableFilesAreSkippedByTheListing) {
  fs::create_directories(dir_);
  auto good = store_->createSession(SessionType::Recording, "p", "A", {}, std::nullopt, "");
  writeFile(dir_ / "bad1.json", R"({"sessionId": "bad1", "devices": {"A": {"timeDomainMapping": {"channelNumber": "3"}}}})");
  writeFile(dir_ / "bad2.json", "[1, 2]");
  writeFile(dir_ / "bad3.json", R"({"sessionId": ""})");
  writeFile(dir_ / "bad4.json", "{ // comment\n}");
  writeFile(dir_ / "cafe.json.tmp", R"({"sessionId": "cafe"})");
  writeFile(dir_ / "beef.txt", R"({"sessionId": "beef"})");
  auto sessions = store_->listSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, good);
  auto errors = messages("VeskZov2Cli:SessionManager");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) { return m.rfind("Failed to parse session file ", 0) == 0; }),
            2);
  EXPECT_FALSE(store_->getSession("bad1"));
  // A directory that does not exist lists nothing.
  EXPECT_TRUE(SessionManager((dir_ / "absent").string()).listSessions().empty());
}

TEST_F(SessionManagerTest, SessionIdsNeverLeaveTheDirectory) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"../etc", false},
      {"a/b", false},
      {"ab.cd", false},
      {"..", false},
      {std::string(41, 'a'), false},
      {"deadbeef\n", false},
      {std::string(40, 'F'), true},
      {"0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log().begin();
    std::string path = store_->getSessionFilePath(c.id);
    EXPECT_EQ(path.empty(), !c.valid);
    if (c.valid) {
      EXPECT_EQ(path, dir_.string() + "/" + c.id + ".json");
    } else {
      EXPECT_EQ(messages("VeskZov2Cli:SessionManager"), (std::vector<std::string>{"Invalid session ID: " + c.id}));
      EXPECT_FALSE(store_->getSession(c.id));
      EXPECT_FALSE(store_->deleteSession(c.id));
      EXPECT_FALSE(store_->stopSession(c.id));
    }
  }
  MultiDeviceSession escaping;
  escaping.session_id = "../outside";
  EXPECT_FALSE(store_->saveSession(escaping));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "outside.json"));
}

TEST_F(SessionManagerTest, StopTwiceDeleteAndRecordingUuidFailures) {
  auto id = store_->createSession(SessionType::Recording, "p", "A", {"B"}, std::nullopt, "");
  ASSERT_TRUE(store_->stopSession(id));
  auto first = store_->getSession(id)->stopped_at;
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(first.back(), 'Z');
  ASSERT_TRUE(store_->stopSession(id));
  EXPECT_FALSE(store_->getSession(id)->stopped_at.empty());

  log().begin();
  store_->setRecordingUuid(id, "Z", "u");
  store_->setRecordingUuid("abcd", "A", "u");
  EXPECT_EQ(messages("VeskZov2Cli:SessionManager"),
            (std::vector<std::string>{"Device Z not found in session " + id, "Session not found: abcd"}));

  EXPECT_TRUE(store_->deleteSession(id));
  EXPECT_FALSE(store_->deleteSession(id));
  EXPECT_FALSE(store_->stopSession(id));
}

// A save that cannot replace the file leaves the previous version and no temporary file.
TEST_F(SessionManagerTest, FailedSaveKeepsThePreviousFile) {
  auto id = store_->createSession(SessionType::Recording, "p", "A", {"B"}, std::nullopt, "");
  const fs::path file = dir_ / (id + ".json");
  const std::string before = readFile(file);
  // The temporary file's name is taken by a directory: it cannot be opened.
  fs::create_directories(file.string() + ".tmp");
  store_->setRecordingUuid(id, "A", "new-uuid");
  EXPECT_EQ(readFile(file), before);
  auto errors = messages("VeskZov2Cli:SessionManager");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 2], "Failed to open session file for writing: " + file.string() + ".tmp");
  EXPECT_EQ(errors.back(), "Failed to persist recording UUID for device A in session " + id);
  fs::remove(file.string() + ".tmp");

  // Invalid UTF-8 in a field cannot be written as JSON: the save fails and nothing is left half-written.
  auto session = *store_->getSession(id);
  session.profile_name = std::string("bad\xff");
  EXPECT_FALSE(store_->saveSession(session));
  EXPECT_EQ(readFile(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SessionManagerTest, DefaultDirectoryIsUnderTheHomeStateDirectory) {
  const std::string expected = std::string(vesk::testing::tempHomeDirectory()) + "/.vesk/multi-device-session";
  EXPECT_EQ(pelmora::getVeskStateDir("multi-device-session"), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(SessionManager("").getSessionDir(), expected);
}

} // namespace

// The recording actions and the session listings through the application
// object, against the simulated glasses where a device is needed.
#include <projects/pelmora/client_sdk/cli/App.h>

#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <libraries/logging/Channel.h>
#include <projects/pelmora/client_sdk/sdk/RecordingManagerConnection.h>
#include <testing/glasses/AnnouncedGlasses.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/CaptureSink.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/RecordingWrapperStub.h>


namespace {

namespace fs = std::filesystem;
using pelmora::cli::App;
using pelmora::cli::AppConfig;
using pelmora::cli::RecordingAction;
using pelmora::cli::SessionManager;
using pelmora::cli::SessionType;
using pelmora::sdk::TimeDomainMappingConfig;
using pelmora::sdk::TimeDomainMappingMode;

class AppRecordingTest : public vesk::testing::SimulatedGlassesSuite {
 protected:
  void SetUp() override {
    dir_ = fs::path(vesk::testing::tempHomeDirectory()) /
           ("app_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // An application whose session store lives in this test's directory.
  std::unique_ptr<App> app(AppConfig config) {
    auto made = std::make_unique<App>(std::move(config));
    made->setSessionManager(std::make_unique<SessionManager>((dir_ / "sessions").string()));
    return made;
  }
  SessionManager store() const { return SessionManager((dir_ / "sessions").string()); }

  // What the application logged on its own channel while `action` ran.
  template <typename Action>
  static std::vector<std::string> appLines(Action&& action) {
    auto& log = dovu::logging::testing::CaptureSink::instance();
    log.begin();
    action();
    log.end();
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.channel == "VeskZov2Cli:App") {
        out.push_back(line.message);
      }
    }
    return out;
  }

  static std::string localTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
  }

  static vesk::testing::SimulatedGlasses::Options glasses(const std::string& serial) {
    vesk::testing::SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    return options;
  }

  // The session file copied beside the device folders (or, with `inRoot`
  // false, the file at `path` itself).
  static std::string readSessionCopy(const std::string& path, bool inRoot = true) {
    std::ifstream in(inRoot ? path + "/session.json" : path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(AppRecordingTest, ListingIsNewestFirstWithRecordingsWithoutStartTimeLast) {
  vesk::testing::SimulatedGlasses sim(glasses("SIMLIST1"));
  // One line: the glasses read their controls line by line.
  sim.set("recordings",
          R"([{"name": "old", "size": 10, "metadata": "{\"recording\": {\"start_time\": 1000, \"type\": \"real\"}, \"client\": {\"name\": \"lab\"}}"}, )"
          R"({"name": "bare", "size": 0, "metadata": "{\"client\": {\"name\": \"x\"}}"}, )"
          R"({"name": "new", "size": 123456789012, "metadata": "{\"recording\": {\"start_time\": 1100, \"type\": \"test\"}}"}, )"
          R"({"name": "broken", "size": 5, "metadata": "not json"}, )"
          R"({"name": "odd", "size": 6, "metadata": "{\"recording\": {\"start_time\": \"soon\", \"type\": 3}}"}])");
  auto config = pelmora::cli::createDefaultConfig();
  config.device_ip = sim.address();
  config.recording_action = RecordingAction::List;
  auto application = app(std::move(config));
  auto lines = appLines([&] { application->run(); });
  EXPECT_FALSE(application->failed()) << application->failureMessage();
  auto header = std::find(lines.begin(), lines.end(), fmt::format("{:25} {:38} {:14} {:10} {:20}", "Start time",
                                                                  "Recording uuid", "Size (bytes)", "Type", "Name"));
  ASSERT_NE(header, lines.end());
  ASSERT_GE(lines.end() - header, 6);
  EXPECT_EQ(header[1], fmt::format("{:25} {:38} {:>14} {:10} {:20}", localTime(1100), "new", "123456789012", "test", ""));
  EXPECT_EQ(header[2], fmt::format("{:25} {:38} {:>14} {:10} {:20}", localTime(1000), "old", "10", "real", "lab"));
  // Without a numeric start time (none, another JSON type, metadata that is
  // not JSON): listed last, at second 0, with what could be read.
  std::vector<std::string> last(header + 3, header + 6);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      fmt::format("{:25} {:38} {:>14} {:10} {:20}", localTime(0), "bare", "0", "", "x"),
                      fmt::format("{:25} {:38} {:>14} {:10} {:20}", localTime(0), "broken", "5", "", ""),
                      fmt::format("{:25} {:38} {:>14} {:10} {:20}", localTime(0), "odd", "6", "", ""),
                  }));
}

TEST_F(AppRecordingTest, SessionListingAndDetails) {
  auto s = store();
  TimeDomainMappingConfig tdm;
  tdm.broadcaster_id = 77;
  auto rec = s.createSession(SessionType::Recording, "profile8", "A", {"B"}, tdm, "");
  s.setRecordingUuid(rec, "A", "uuid-a");
  auto external = s.createSession(SessionType::Recording, "p2", "", {"C", "D"}, tdm, "");
  auto stream = s.createSession(SessionType::Streaming, "mp", "A", {"B"}, tdm, "cert_9");
  s.setRecordingUuid(stream, "A", "never-shown");
  ASSERT_TRUE(s.stopSession(stream));
  auto stopped = s.getSession(stream)->stopped_at;
  auto startedAt = [&](const std::string& id) { return s.getSession(id)->started_at; };

  struct Case {
    std::function<void(App&)> call;
    std::vector<std::string> expected; // every line, in order
    bool failed;
  };
  const Case cases[] = {
      {[&](App& a) { a.printSessionsList(SessionType::Streaming); },
       {"Multi-device streaming sessions:", "  " + stream + " | mp | 2 devices | started: " + startedAt(stream)},
       false},
      {[&](App& a) { a.printSessionInfo(rec); },
       {"Session: " + rec, "  Profile: profile8", "  Started: " + startedAt(rec), "  Stopped: (active)",
        "  Broadcaster: A", "  Device A | role: broadcaster | recording: uuid-a", "  Device B | role: receiver"},
       false},
      {[&](App& a) { a.printSessionInfo(external); },
       {"Session: " + external, "  Profile: p2", "  Started: " + startedAt(external), "  Stopped: (active)",
        "  External broadcaster ID: 77", "  Device C | role: receiver", "  Device D | role: receiver"},
       false},
      {[&](App& a) { a.printSessionInfo(stream); },
       {"Session: " + stream, "  Profile: mp", "  Streaming cert: cert_9", "  Started: " + startedAt(stream),
        "  Stopped: " + stopped, "  Broadcaster: A", "  Device A | role: broadcaster",
        "  Device B | role: receiver"},
       false},
      {[&](App& a) { a.printSessionInfo("0000"); }, {"Session not found: 0000"}, true},
      {[&](App& a) { a.printSessionInfo("../x"); }, {"Session not found: ../x"}, true},
  };
  for (const auto& c : cases) {
    auto application = app(pelmora::cli::createDefaultConfig());
    auto lines = appLines([&] { c.call(*application); });
    EXPECT_EQ(lines, c.expected);
    EXPECT_EQ(application->failed(), c.failed);
  }
  // The recording listing holds both recording sessions, in whatever order the directory gives.
  auto application = app(pelmora::cli::createDefaultConfig());
  auto lines = appLines([&] { application->printSessionsList(SessionType::Recording); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Multi-device recording sessions:");
  std::vector<std::string> rows(lines.begin() + 1, lines.end());
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> expected = {"  " + rec + " | profile8 | 2 devices | started: " + startedAt(rec),
                                       "  " + external + " | p2 | 2 devices | started: " + startedAt(external)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);

  auto empty = std::make_unique<App>(pelmora::cli::createDefaultConfig());
  empty->setSessionManager(std::make_unique<SessionManager>((dir_ / "none").string()));
  EXPECT_EQ(appLines([&] { empty->printSessionsList(SessionType::Streaming); }),
            (std::vector<std::string>{"No multi-device streaming sessions found."}));
}

TEST_F(AppRecordingTest, DownloadWithoutIdentifierOrSessionMakesNoDeviceCall) {
  vesk::testing::SimulatedGlasses sim(glasses("SIMDL1"));
  auto config = pelmora::cli::createDefaultConfig();
  config.device_ip = sim.address();
  config.recording_action = RecordingAction::Download;
  auto application = app(std::move(config));
  std::size_t before = 0;
  auto lines = appLines([&] {
    before = sim.requests().size();
    application->run();
  });
  EXPECT_EQ(application->failureMessage(), "recording download requires either --session <id> or a recording uuid");
  // Only the connection's own requests.
  for (const auto& method : sim.methodsSince(before)) {
    EXPECT_EQ(method.rfind("HMD_", 0), 0u) << method;
  }
}

// A session file whose own id is not a session id never names a folder.
TEST_F(AppRecordingTest, SessionIdInsideTheFileIsCheckedBeforeItNamesTheDownloadFolder) {
  fs::create_directories(dir_ / "sessions");
  std::ofstream(dir_ / "sessions" / "abcd.json")
      << R"({"sessionId": "../../escaped", "type": "recording", "devices": {"A": {"recordingUuid": "u"}}})";
  auto config = pelmora::cli::createDefaultConfig();
  config.recording_action = RecordingAction::Download;
  config.session_id = "abcd";
  config.output = (dir_ / "out").string();
  auto application = app(std::move(config));
  auto lines = appLines([&] { application->run(); });
  EXPECT_TRUE(application->failed());
  EXPECT_EQ(application->failureMessage(), "Session file abcd holds an invalid session id");
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // An id given on the command line goes through the same check.
  auto bad = pelmora::cli::createDefaultConfig();
  bad.recording_action = RecordingAction::Download;
  bad.session_id = "../sessions/abcd";
  auto other = app(std::move(bad));
  other->run();
  EXPECT_EQ(other->failureMessage(), "Session not found: ../sessions/abcd");
}

// Skipped, refused and unreachable entries each count once; the walk reaches the summary.
TEST_F(AppRecordingTest, SessionDownloadWalkCountsEveryEntry) {
  fs::create_directories(dir_ / "sessions");
  std::ofstream(dir_ / "sessions" / "0123-ab.json") << R"({"sessionId": "0123-ab", "type": "recording",
      "devices": {"..": {"recordingUuid": "u1"}, "A/B": {"recordingUuid": "u2"}, "NOUUID": {"recordingUuid": ""},
                  "UNREACHABLE9": {"recordingUuid": "u3"}}})";
  auto config = pelmora::cli::createDefaultConfig();
  config.recording_action = RecordingAction::Download;
  config.session_id = "0123-ab";
  config.output = (dir_ / "out").string();
  auto application = app(std::move(config));
  auto lines = appLines([&] { application->run(); });
  const std::string root = (dir_ / "out" / "0123-ab").string();
  EXPECT_EQ(lines.back(), "Download summary: 0 succeeded, 3 failed, 1 skipped. Files in: " + root);
  for (const char* line : {"Invalid device serial '..' — contains path separators",
                           "Invalid device serial 'A/B' — contains path separators",
                           "No recording UUID for device NOUUID. Skipping.",
                           "Failed to connect to device UNREACHABLE9"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_TRUE(fs::exists(root + "/session.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "A"));
}

// The walk against glasses found by mDNS, with the recording client's stand-in
// on every connection: one entry downloaded, one skipped, one unreachable.
TEST_F(AppRecordingTest, SessionDownloadWalkDownloadsIntoOneFolderPerDevice) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto options = glasses("SIMDLA");
    options.address = "127.0.0.2";
    vesk::testing::SimulatedGlasses sim(options);
    auto peer = vesk::testing::announceGlasses("10.77.0.2", "127.0.0.2", {"SIMDLA"});
    auto stub = std::make_shared<vesk::testing::RecordingWrapperStub>();
    pelmora::sdk::setRecordingClientFactory([stub](const pelmora::sdk::RecordingClientParams&) { return stub; });

    auto s = store();
    auto id = s.createSession(SessionType::Recording, "profile8", "SIMDLA", {"GONE1", "SIMDLB"}, std::nullopt, "");
    s.setRecordingUuid(id, "SIMDLA", "u-a");
    s.setRecordingUuid(id, "GONE1", "u-g");
    auto config = pelmora::cli::createDefaultConfig();
    config.recording_action = RecordingAction::Download;
    config.session_id = id;
    config.output = (dir_ / "out").string();
    auto application = app(std::move(config));
    auto lines = appLines([&] { application->run(); });
    pelmora::sdk::setRecordingClientFactory(nullptr);

    const std::string root = (dir_ / "out" / id).string();
    EXPECT_EQ(lines.back(), "Download summary: 1 succeeded, 1 failed, 1 skipped. Files in: " + root);
    EXPECT_EQ(stub->calls, (std::vector<std::string>{"download u-a " + root + "/SIMDLA"}));
    EXPECT_TRUE(fs::is_directory(root + "/SIMDLA"));
    EXPECT_FALSE(fs::exists(root + "/GONE1"));
    EXPECT_EQ(readSessionCopy(root), readSessionCopy(s.getSessionFilePath(id), false));
    EXPECT_EQ(application->config().serial, "SIMDLA");
  });
}

} // namespace

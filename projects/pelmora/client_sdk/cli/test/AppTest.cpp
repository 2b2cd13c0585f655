#include <projects/pelmora/client_sdk/cli/App.h>

#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <libraries/logging/Channel.h>

namespace {

using pelmora::cli::App;
using pelmora::cli::AppConfig;
using pelmora::cli::RecordingAction;

AppConfig config() {
  return pelmora::cli::createDefaultConfig();
}

TEST(App, ResolveUnpairSerial) {
  struct Case {
    std::string serial;
    std::set<std::string> paired;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"GIVEN", {}, "GIVEN"},
      {"GIVEN", {"A", "B"}, "GIVEN"},
      {"", {"ONLY"}, "ONLY"},
      {"", {"A", "B"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::resolveUnpairSerial(c.serial, c.paired), c.expected);
  }
}

TEST(App, BleOnlySerialsAndReachabilityKeepOrder) {
  std::map<std::string, std::string> visible = {{"B", "10.0.0.2"}, {"D", ""}};
  std::set<std::string> paired = {"A", "B", "C", "D"};
  EXPECT_EQ(App::bleOnlySerials(visible, paired), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(App::bleOnlySerials(visible, {}).empty());

  auto classified = App::classifyBleReachability({"Z", "A", "M"}, {"M", "Q", "Z"});
  std::vector<std::pair<std::string, bool>> expected = {{"Z", true}, {"A", false}, {"M", true}};
  EXPECT_EQ(classified, expected);
}

TEST(App, ReachabilityWithoutScanListsStoredPairings) {
  auto c = config();
  c.ble_scan_timeout = 7;
  App app(std::move(c));
  auto none = app.resolveBleReachability({});
  EXPECT_TRUE(none.in_range.empty() && none.not_seen.empty() && none.heading.empty() && none.hint.empty());

  auto stored = app.resolveBleReachability({"S2", "S1"});
  EXPECT_TRUE(stored.in_range.empty());
  EXPECT_EQ(stored.not_seen, (std::vector<std::string>{"S2", "S1"}));
  EXPECT_EQ(stored.heading,
            "Previously paired over BLE (from this host's stored pairings -- NOT detected, may be off or out of "
            "range):");
  EXPECT_EQ(stored.hint, "Pass --ble-scan to scan for them and report which are in range (up to 7s).");
}

TEST(App, NeedsActiveDevice) {
  struct Case {
    RecordingAction action;
    bool all;
    std::string session;
    bool expected;
  };
  const Case cases[] = {
      {RecordingAction::Start, false, "", true},       {RecordingAction::Start, true, "", false},
      {RecordingAction::Stop, false, "", true},        {RecordingAction::DeleteAll, false, "", true},
      {RecordingAction::DownloadAll, true, "", false}, {RecordingAction::None, false, "", false},
      {RecordingAction::SessionsList, false, "", false}, {RecordingAction::SessionsInfo, false, "", false},
      {RecordingAction::Download, false, "", true},    {RecordingAction::Download, false, "S1", false},
      {RecordingAction::Download, true, "", true},     {static_cast<RecordingAction>(11), false, "", true},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.all = c.all;
    cfg.session_id = c.session;
    App app(std::move(cfg));
    EXPECT_EQ(app.needsActiveDevice(c.action), c.expected) << static_cast<int>(c.action) << " all=" << c.all;
  }
}

TEST(App, ProfilePullToStandardOutputQuietsTheChannels) {
  using dovu::logging::Level;
  struct Case {
    std::string output;
    Level expected;
  };
  for (const auto& c : {Case{"", Level::Error}, Case{"out.json", Level::Info}}) {
    auto cfg = config();
    cfg.device_action = pelmora::cli::DeviceAction::Profile;
    cfg.profile_action = pelmora::cli::ProfileAction::Pull;
    cfg.profile_output = c.output;
    App app(std::move(cfg));
    EXPECT_EQ(dovu::logging::getChannel("VeskZov2Cli:App").effectiveLevel(), c.expected);
    EXPECT_EQ(dovu::logging::getChannel("VeskZov2SDK:DeviceController").effectiveLevel(), c.expected);
    EXPECT_EQ(dovu::logging::globalLogLevel(), Level::Disabled);
  }
}

} // namespace

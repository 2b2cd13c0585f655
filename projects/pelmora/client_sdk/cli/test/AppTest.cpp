#include <projects/pelmora/client_sdk/cli/App.h>

#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <libraries/logging/Channel.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/tls/TestPki.h>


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

// No command word selects these actions, so the application runs them
// itself, against the simulated glasses.
TEST(App, OtaAndPluginActionsAgainstTheGlasses) {
  using pelmora::cli::DeviceAction;
  using pelmora::cli::OtaAction;
  using pelmora::cli::PluginAction;
  vesk::testing::TestPki pki;
  ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
  ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki.caCert().c_str(), 1);
  vesk::testing::SimulatedGlasses::Options options;
  options.serial = "SIMAPP01";
  options.cert = pki.serverCert();
  options.key = pki.serverKey();
  vesk::testing::SimulatedGlasses sim(options);

  struct Case {
    DeviceAction action;
    OtaAction ota;
    PluginAction plugin;
    std::string fault; // method failing once; empty: none
    std::vector<std::string> messages; // logged by the application, in order
    std::string failure; // start of the failure message; empty: the run succeeds
    std::vector<std::string> sent;
    std::vector<std::string> notSent;
  };
  const Case cases[] = {
      {DeviceAction::Ota, OtaAction::Status, PluginAction::None, "", {"OTA update enabled"}, "",
       {"OTA_GET_ENABLED"}, {"OTA_SET_ENABLED"}},
      {DeviceAction::Ota, OtaAction::Disable, PluginAction::None, "", {"OTA update disabled"}, "",
       {"OTA_SET_ENABLED", "OTA_GET_ENABLED"}, {}},
      {DeviceAction::Ota, OtaAction::Enable, PluginAction::None, "", {"OTA update enabled"}, "",
       {"OTA_SET_ENABLED", "OTA_GET_ENABLED"}, {}},
      // A refused change is reported and the state is not read back as if it had worked.
      {DeviceAction::Ota, OtaAction::Disable, PluginAction::None, "OTA_SET_ENABLED", {},
       "Error disabling OTA update: (", {"OTA_SET_ENABLED"}, {"OTA_GET_ENABLED"}},
      {DeviceAction::Ota, OtaAction::Enable, PluginAction::None, "OTA_SET_ENABLED", {},
       "Error enabling OTA update: (", {"OTA_SET_ENABLED"}, {"OTA_GET_ENABLED"}},
      {DeviceAction::Ota, OtaAction::Status, PluginAction::None, "OTA_GET_ENABLED", {},
       "Error getting OTA update status: (", {"OTA_GET_ENABLED"}, {}},
      {DeviceAction::Plugin, OtaAction::None, PluginAction::Activate, "",
       {"Activating plugin: gaze", "Plugin 'gaze' activated successfully"}, "", {"ACTIVATE_PLUGIN_REQUEST"}, {}},
      {DeviceAction::Plugin, OtaAction::None, PluginAction::Deactivate, "",
       {"Deactivating plugin: gaze", "Plugin 'gaze' deactivated successfully"}, "", {"DEACTIVATE_PLUGIN_REQUEST"},
       {"ACTIVATE_PLUGIN_REQUEST"}},
      {DeviceAction::Plugin, OtaAction::None, PluginAction::Activate, "ACTIVATE_PLUGIN_REQUEST",
       {"Activating plugin: gaze"}, "Error activating plugin: (", {"ACTIVATE_PLUGIN_REQUEST"}, {}},
      {DeviceAction::Plugin, OtaAction::None, PluginAction::Deactivate, "DEACTIVATE_PLUGIN_REQUEST",
       {"Deactivating plugin: gaze"}, "Error deactivating plugin: (", {"DEACTIVATE_PLUGIN_REQUEST"}, {}},
  };
  auto& log = dovu::logging::testing::CaptureSink::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.empty() ? (c.messages.empty() ? "" : c.messages.back()) : c.failure);
    if (!c.fault.empty()) {
      sim.fault(c.fault, "fail-details", 1);
    }
    auto cfg = config();
    cfg.device_ip = sim.address();
    cfg.device_action = c.action;
    cfg.ota_action = c.ota;
    cfg.plugin_action = c.plugin;
    cfg.plugin_name = "gaze";
    cfg.plugin_config = R"({"rate": 5})";
    std::size_t before = sim.requests().size();
    log.begin();
    {
      App app(std::move(cfg));
      app.run();
      EXPECT_EQ(app.failed(), !c.failure.empty()) << app.failureMessage();
      EXPECT_EQ(app.failureMessage().rfind(c.failure, 0), 0u) << app.failureMessage();
    }
    log.end();
    std::vector<std::string> appMessages;
    for (const auto& line : log.lines()) {
      if (line.channel == "VeskZov2Cli:App") {
        appMessages.push_back(line.message);
      }
    }
    auto at = appMessages.begin();
    for (const auto& message : c.messages) {
      at = std::find(at, appMessages.end(), message);
      EXPECT_NE(at, appMessages.end()) << message;
    }
    auto methods = sim.methodsSince(before);
    for (const auto& method : c.sent) {
      EXPECT_EQ(methods.count(method), 1u) << method;
    }
    for (const auto& method : c.notSent) {
      EXPECT_EQ(methods.count(method), 0u) << method;
    }
  }
  // The plug-in's name and configuration reached the glasses as given.
  for (const auto& r : sim.requests()) {
    if (r.method == "ACTIVATE_PLUGIN_REQUEST") {
      auto fields = vesk::testing::SimulatedGlasses::decode("ActivatePluginRequest", r.body, {"plugin_name", "configuration_json"});
      EXPECT_NE(fields.find("gaze"), std::string::npos) << fields;
      EXPECT_NE(fields.find("rate"), std::string::npos) << fields;
      break;
    }
  }
}

} // namespace

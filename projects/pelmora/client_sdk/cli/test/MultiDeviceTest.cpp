// The decisions of a multi-device start and stop, apart from any device:
// roles, country completion, stop targets and the session a stop marks.
#include <projects/pelmora/client_sdk/cli/App.h>

#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <testing/glasses/AnnouncedGlasses.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/CaptureSink.h>
#include <testing/net/NetworkNamespace.h>


namespace {

using pelmora::cli::App;
using pelmora::cli::DeviceRoles;
using pelmora::cli::MultiDeviceSession;
using pelmora::cli::SessionType;
using Countries = std::vector<pelmora::sdk::TimeDomainMappingDeviceCountry>;
using Serials = std::vector<std::string>;

TEST(MultiDevice, RolesFollowTheOptions) {
  struct Case {
    std::string wanted;
    bool disabled;
    bool external;
    std::string broadcaster;
    Serials receivers;
  };
  const Serials sorted = {"A", "B", "C"};
  const Case cases[] = {
      {"", false, false, "A", {"B", "C"}},
      {"B", false, false, "B", {"A", "C"}},
      {"", true, false, "", {"A", "B", "C"}},
      {"", false, true, "", {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    DeviceRoles roles = App::selectBroadcasterAndReceivers(sorted, c.wanted, c.disabled, c.external);
    EXPECT_EQ(roles.broadcaster, c.broadcaster) << c.wanted;
    EXPECT_EQ(roles.receivers, c.receivers) << c.wanted;
  }
  EXPECT_EQ(App::selectBroadcasterAndReceivers({"ONLY"}, "", false, false).broadcaster, "ONLY");
  EXPECT_TRUE(App::selectBroadcasterAndReceivers({}, "", true, false).receivers.empty());
}

TEST(MultiDevice, MissingCountriesAreTakenFromTheFirstSiblingThatHasOne) {
  struct Case {
    Countries in;
    Serials codes;
    std::string inferred;
    Serials inferredSerials;
  };
  const Case cases[] = {
      {{{"A", "00"}, {"B", "DE"}, {"C", ""}, {"D", "FR"}}, {"DE", "DE", "DE", "FR"}, "DE", {"A", "C"}},
      {{{"A", "US"}, {"B", "US"}}, {"US", "US"}, "", {}},
      // Nobody knows: nothing is invented, the missing ones are still named.
      {{{"A", ""}, {"B", "00"}}, {"", "00"}, "", {"A", "B"}},
      {{}, {}, "", {}},
  };
  for (const auto& c : cases) {
    auto out = App::canonicalizeDeviceCountries(c.in);
    Serials codes;
    for (const auto& entry : out.countries) {
      codes.push_back(entry.country_code);
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(out.inferred_country, c.inferred);
    EXPECT_EQ(out.inferred_serials, c.inferredSerials);
  }
}

TEST(MultiDevice, StopTargetsAddBlePairedGlassesAndKeepDiscoveredAddresses) {
  auto targets = App::mergeStopTargets({{"A", "10.0.0.1"}, {"B", "10.0.0.2"}}, {"B", "C"});
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{"A", "10.0.0.1"}, {"B", "10.0.0.2"}, {"C", ""}}));
  EXPECT_TRUE(App::mergeStopTargets({}, {}).empty());
}

TEST(MultiDevice, StopMarksTheNewestActiveSessionOfItsKindHoldingAStoppedDevice) {
  auto session = [](std::string id, SessionType type, std::string started, std::string stopped, Serials serials) {
    MultiDeviceSession s;
    s.session_id = std::move(id);
    s.type = type;
    s.started_at = std::move(started);
    s.stopped_at = std::move(stopped);
    for (auto& serial : serials) {
      s.devices[serial].serial = serial;
    }
    return s;
  };
  const std::vector<MultiDeviceSession> sessions = {
      session("old", SessionType::Recording, "2025-03-07T09:05:01Z", "", {"A", "B"}),
      session("new", SessionType::Recording, "2025-03-07T10:00:00Z", "", {"B"}),
      session("newer-stopped", SessionType::Recording, "2025-03-08T00:00:00Z", "2025-03-08T01:00:00Z", {"A", "B"}),
      session("stream", SessionType::Streaming, "2025-03-09T00:00:00Z", "", {"A", "B"}),
      session("tie", SessionType::Recording, "2025-03-07T10:00:00Z", "", {"B"}),
  };
  struct Case {
    SessionType type;
    std::set<std::string> stopped;
    std::string expected;
  };
  const Case cases[] = {
      {SessionType::Recording, {"A"}, "old"},
      // Equal start times: the first in list order wins.
      {SessionType::Recording, {"B"}, "new"},
      {SessionType::Recording, {"A", "B"}, "new"},
      {SessionType::Streaming, {"B"}, "stream"},
      {SessionType::Recording, {"Z"}, ""},
      {SessionType::Recording, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::findLatestActiveSessionForDevices(sessions, c.type, c.stopped), c.expected);
  }
}

// Multi-device starts and stops through the application object, against two
// pairs of glasses found by mDNS in a network namespace of the test's own.
class MultiDeviceAppTest : public vesk::testing::SimulatedGlassesSuite {
 protected:
  struct Pair {
    std::unique_ptr<vesk::testing::SimulatedGlasses> glasses;
    std::unique_ptr<vesk::testing::ChildProcess> announcer;
  };

  static Pair announced(const std::string& serial, const std::string& address, const std::string& from) {
    vesk::testing::SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    options.address = address;
    Pair pair;
    pair.glasses = std::make_unique<vesk::testing::SimulatedGlasses>(options);
    pair.announcer = vesk::testing::announceGlasses(from, address, {serial});
    return pair;
  }

  struct Outcome {
    std::vector<std::string> lines; // on the application's channel
    bool failed;
  };
  Outcome run(pelmora::cli::AppConfig config) {
    App app(std::move(config));
    app.setSessionManager(std::make_unique<pelmora::cli::SessionManager>(dir_.string()));
    auto& log = dovu::logging::testing::CaptureSink::instance();
    log.begin();
    app.run();
    log.end();
    Outcome out{{}, app.failed()};
    for (const auto& line : log.lines()) {
      if (line.channel == "VeskZov2Cli:App") {
        out.lines.push_back(line.message);
      }
    }
    return out;
  }

  static bool has(const Outcome& outcome, const std::string& line) {
    return std::find(outcome.lines.begin(), outcome.lines.end(), line) != outcome.lines.end();
  }

  std::vector<MultiDeviceSession> sessions() const { return pelmora::cli::SessionManager(dir_.string()).listSessions(); }

  std::filesystem::path dir_ = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "md-sessions";
};

TEST_F(MultiDeviceAppTest, RolesOptionsAndPartialStops) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    vesk::testing::ip("addr add 10.77.0.3/24 dev v1");
    auto a = announced("SIMAPA", "127.0.0.2", "10.77.0.2");
    auto b = announced("SIMAPB", "127.0.0.3", "10.77.0.3");
    auto recordingStart = [] {
      auto config = pelmora::cli::createDefaultConfig();
      config.recording_action = pelmora::cli::RecordingAction::Start;
      config.all = true;
      return config;
    };
    auto recordingStop = [] {
      auto config = pelmora::cli::createDefaultConfig();
      config.recording_action = pelmora::cli::RecordingAction::Stop;
      return config;
    };

    // A broadcaster that is not reachable: nothing is touched.
    auto wanted = recordingStart();
    wanted.broadcaster = "SIMNONE";
    std::size_t before = a.glasses->requests().size();
    auto refused = run(wanted);
    EXPECT_TRUE(refused.failed);
    EXPECT_TRUE(has(refused, "Broadcaster serial SIMNONE not found among connected devices"));
    EXPECT_TRUE(a.glasses->methodsSince(before).empty());

    // An external broadcaster: both receive, with its id.
    auto external = recordingStart();
    external.external_broadcaster_id = 7;
    auto started = run(external);
    EXPECT_FALSE(started.failed);
    for (const char* line : {"  External broadcaster ID: 7", "  Receiver: SIMAPA", "  Receiver: SIMAPB",
                             "Recording started on SIMAPA (receiver)", "Recording started on SIMAPB (receiver)"}) {
      EXPECT_TRUE(has(started, line)) << line;
    }
    auto first = sessions();
    ASSERT_EQ(first.size(), 1u);
    for (const auto& [serial, device] : first[0].devices) {
      ASSERT_TRUE(device.time_domain_mapping) << serial;
      EXPECT_EQ(device.time_domain_mapping->mode, pelmora::sdk::TimeDomainMappingMode::RECEIVER);
      EXPECT_EQ(device.time_domain_mapping->broadcaster_id, 7u);
    }

    // One pair refuses to stop: a partial stop still marks the session.
    b.glasses->fault("*", "fail-details:9::stuck", -1);
    auto partial = run(recordingStop());
    EXPECT_TRUE(has(partial, "Stopped recording on 1/2 devices. Some devices may still be running — retry with "
                             "--serial <serial>"));
    EXPECT_FALSE(sessions()[0].stopped_at.empty());

    // Time-domain mapping off: no country check, plain devices, no settings stored.
    b.glasses->clear();
    auto plain = recordingStart();
    plain.disable_time_domain_mapping = true;
    before = a.glasses->requests().size();
    auto off = run(plain);
    EXPECT_FALSE(off.failed);
    EXPECT_TRUE(has(off, "  Device: SIMAPA"));
    EXPECT_TRUE(has(off, "Recording started on SIMAPB (device)"));
    EXPECT_EQ(a.glasses->methodsSince(before).count("HMD_STATUS"), 0u);
    auto all = sessions();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& session : all) {
      if (session.stopped_at.empty()) {
        for (const auto& [serial, device] : session.devices) {
          EXPECT_FALSE(device.time_domain_mapping) << serial;
        }
      }
    }

    // Nobody stops: no session changes.
    a.glasses->fault("*", "fail-details:9::stuck", -1);
    b.glasses->fault("*", "fail-details:9::stuck", -1);
    auto none = run(recordingStop());
    EXPECT_TRUE(none.failed);
    EXPECT_TRUE(has(none, "Could not stop recording on any device. Session NOT marked as stopped — devices may still "
                          "be running. Retry with --serial <serial> to stop individual devices"));
    int activeCount = 0;
    for (const auto& session : sessions()) {
      activeCount += session.stopped_at.empty() ? 1 : 0;
    }
    EXPECT_EQ(activeCount, 1);
  });
}

} // namespace

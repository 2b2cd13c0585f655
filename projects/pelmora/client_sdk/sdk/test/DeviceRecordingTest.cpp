// Recording sessions and the session state against the simulated glasses,
// the readings of the state reply, and the session exchange over a USB link
// that breaks (glasses behind the fake ADB server).
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/SessionState.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <testing/adb/FakeAdbServer.h>
#include <testing/glasses/ConnectedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::testing::ConnectedGlasses;
using vesk::testing::decodeWithPython;
using namespace std::chrono_literals;

bool logged(const std::vector<std::string>& messages, const std::string& line) {
  return std::find(messages.begin(), messages.end(), line) != messages.end();
}

TEST(DeviceRecording, StartSendsTheKeptConfigurationAndReturnsTheGlassesName) {
  ConnectedGlasses sim("SIMREC01");
  RecordingConfig config;
  config.profile_name = "profile9";
  config.recording_name = "walk \"north\" C:\\data\n";
  config.recording_type = pelmora_proto::RECORDING_TYPE_TEST; // always sent as prototype
  config.metadata.set_app_version("7.1");
  config.metadata.set_app_metadata("replaced");
  sim.device->setRecordingConfig(config);

  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  auto name = sim.device->startRecording();
  sink.end();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "rec-SIMREC01-0001");
  EXPECT_TRUE(logged(sink.messages(),
                     "Recording hash: rec-SIMREC01-0001 \nRecording profile: profile9 \nEncryption status: not encrypted"));

  auto starts = sim.requestsOf("START_SESSION");
  ASSERT_EQ(starts.size(), 1u);
  // The app metadata is valid JSON with the name escaped where JSON needs it.
  const std::string appMetadata = "{\n      \"agent\": \"SDK\",\n      \"name\": \"walk \\\"north\\\" C:\\\\data\\n\"\n    }";
  EXPECT_EQ(decodeWithPython("StartSessionRequest", starts[0].body),
            "recording {\n  profile_name: \"profile9\"\n  metadata {\n    app_version: \"7.1\"\n"
            "    recording_type: RECORDING_TYPE_PROTOTYPE\n    app_metadata: " +
                nlohmann::json(appMetadata).dump() +
                "\n  }\n  recording_name: \"walk \\\"north\\\" C:\\\\data\\n\"\n"
                "  recording_type: RECORDING_TYPE_PROTOTYPE\n}\nsource: SDK\n");
  auto parsed = nlohmann::json::parse(appMetadata);
  EXPECT_EQ(parsed["name"], config.recording_name);

  EXPECT_EQ(sim.device->isRecording().value(), true);
  EXPECT_EQ(sim.device->isStreaming().value(), false);
  auto state = sim.device->getRecordingState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_recording);
  EXPECT_EQ(state->recording_name, "rec-SIMREC01-0001");
  EXPECT_EQ(state->profile_name, "profile9");
  ASSERT_TRUE(state->start_time_ms);
  EXPECT_EQ(*state->start_time_ms % 1000, 0u);
  EXPECT_FALSE(sim.device->getStreamingInfo()->is_streaming);
  auto stats = sim.device->getDataQualityStats();
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(nlohmann::json::parse(*stats)["recordings"], 1);

  ASSERT_TRUE(sim.device->stopRecording());
  EXPECT_EQ(sim.requestsOf("STOP_RECORDING").back().body, "");
  EXPECT_FALSE(sim.device->isRecording().value());
  auto after = sim.device->getRecordingState();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->recording_name.has_value());
  auto again = sim.device->stopRecording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::NoRecordingInProgress);

  // The configuration serves the next recording too.
  EXPECT_EQ(sim.device->startRecording().value_or(""), "rec-SIMREC01-0002");
}

TEST(DeviceRecording, BadConfigurationsFailBeforeAnythingIsSent) {
  ConnectedGlasses sim("SIMREC02");
  auto none = sim.device->startRecording();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::FailedToStartRecording);
  EXPECT_EQ(none.error().message, "RecordingConfig is not set");

  auto dir = std::filesystem::path(vesk::testing::tempHomeDirectory());
  {
    std::ofstream(dir / "profile.json") << R"({"name": "mine", "futureField": 3})";
    std::ofstream(dir / "broken.json") << "{not json";
  }
  struct Case {
    const char* name;
    std::string customProfile;
    std::string profileName;
    ErrorCode code;
    std::string message; // prefix
  };
  const Case cases[] = {
      {"no profile at all", "", "", ErrorCode::FailedToStartRecording, "No profile name or custom profile provided"},
      {"missing file", (dir / "absent.json").string(), "p", ErrorCode::OperationNotAllowed,
       "Failed to parse custom profile JSON (5) File does not exist: " + (dir / "absent.json").string()},
      {"not json", (dir / "broken.json").string(), "p", ErrorCode::OperationNotAllowed,
       "Failed to parse custom profile JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConfig config;
    config.custom_profile = c.customProfile;
    config.profile_name = c.profileName;
    sim.device->setRecordingConfig(config);
    auto started = sim.device->startRecording();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message.rfind(c.message, 0), 0u) << started.error().message;
  }
  EXPECT_TRUE(sim.requestsOf("START_SESSION").empty());

  // A custom profile with a key the profile does not know wins over the name.
  RecordingConfig custom;
  custom.custom_profile = (dir / "profile.json").string();
  custom.profile_name = "ignored";
  sim.device->setRecordingConfig(custom);
  ASSERT_TRUE(sim.device->startRecording());
  auto sent = decodeWithPython("StartSessionRequest", sim.requestsOf("START_SESSION").back().body);
  EXPECT_NE(sent.find("custom_profile {\n    name: \"mine\"\n  }"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("profile_name"), std::string::npos) << sent;

  // A start the glasses confirm in another state is no success.
  sim.glasses->fault("GET_SESSION_STATE", "fail-details:9::busy", 1);
  auto stateFailed = sim.device->startRecording();
  ASSERT_FALSE(stateFailed);
  EXPECT_EQ(stateFailed.error().message, "busy");
}

TEST(SessionState, ActiveStatesAndStreamingInfoDecideTheReading) {
  struct Case {
    const char* name;
    int state;
    bool withStreamingInfo;
    bool streamingInfoEmpty;
    bool recording;
    bool streaming;
  };
  const Case cases[] = {
      {"by request", 1, false, false, true, false},
      {"capture button", 2, false, false, true, false},
      {"voice", 3, false, false, true, false},
      {"recovery", 14, false, false, true, false},
      {"privacy switch", 4, false, false, false, false},
      {"stopped", 5, true, false, false, false},
      {"streaming", 1, true, false, false, true},
      {"empty streaming info is a recording", 1, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora_proto::SessionStateResponse reply;
    reply.set_session_state(static_cast<pelmora_proto::SessionState>(c.state));
    if (c.withStreamingInfo) {
      auto* info = reply.mutable_current_http_streaming_info();
      if (!c.streamingInfoEmpty) {
        info->set_profile_name("stream1");
      }
    }
    bool active = internal::sessionActive(reply);
    bool streams = internal::carriesStreaming(reply);
    EXPECT_EQ(active && !streams, c.recording);
    EXPECT_EQ(active && streams, c.streaming);
  }

  pelmora_proto::HttpStreamingInfo info;
  info.set_streaming_interface(static_cast<pelmora_proto::StreamingInterface>(2));
  EXPECT_EQ(internal::makeStreamingInfo(true, info).streaming_interface, "USB_NCM");
  info.Clear();
  info.GetReflection()->MutableUnknownFields(&info)->AddVarint(1, 6);
  pelmora_proto::HttpStreamingInfo six;
  six.ParseFromString(info.SerializeAsString());
  // A number the schema does not name stays unknown to the message.
  EXPECT_FALSE(internal::makeStreamingInfo(true, six).streaming_interface.has_value());
  info.Clear();
  info.set_start_time_ms(42);
  info.set_profile_name("p");
  auto inactive = internal::makeStreamingInfo(false, info);
  EXPECT_FALSE(inactive.start_time_ms.has_value());
  EXPECT_FALSE(inactive.profile_name.has_value());
  EXPECT_EQ(internal::makeStreamingInfo(true, info).start_time_ms, 42u);
}

TEST(SessionState, StartTimesThatAreNotFiniteNonNegativeSecondsAreLeftOut) {
  struct Case {
    const char* metadata;
    std::optional<std::uint64_t> startMs;
    std::optional<std::string> profile;
  };
  const Case cases[] = {
      {R"({"recording": {"start_time": 1700000000.9, "profile_name": "p9"}})", 1700000000000u, "p9"},
      {R"({"recording": {"start_time": 1700000000}})", 1700000000000u, std::nullopt},
      {R"({"recording": {"start_time": 0}})", 0u, std::nullopt},
      {R"({"recording": {"start_time": 18446744073709551}})", 18446744073709551000u, std::nullopt},
      {R"({"recording": {"start_time": 18446744073709552}})", std::nullopt, std::nullopt},
      {R"({"recording": {"start_time": 18446744073709551615}})", std::nullopt, std::nullopt},
      {R"({"recording": {"start_time": -1}})", std::nullopt, std::nullopt},
      {R"({"recording": {"start_time": -0.5}})", std::nullopt, std::nullopt},
      {R"({"recording": {"start_time": 1e300}})", std::nullopt, std::nullopt},
      {R"({"recording": {"start_time": "1700000000", "profile_name": 5}})", std::nullopt, std::nullopt},
      {R"({"recording": 5})", std::nullopt, std::nullopt},
      {R"([1, 2])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    pelmora_proto::SessionStateResponse reply;
    reply.set_session_state(pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST);
    reply.mutable_current_recording()->set_name("r1");
    reply.mutable_current_recording()->set_metadata(c.metadata);
    auto state = internal::makeRecordingState(true, reply);
    EXPECT_TRUE(state.is_recording);
    EXPECT_EQ(state.recording_name, "r1");
    EXPECT_EQ(state.start_time_ms, c.startMs);
    EXPECT_EQ(state.profile_name, c.profile);
  }
}

// Glasses behind the fake ADB server, so that a reconnect by serial finds
// them again through a fresh forward.
class UsbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = ConnectedGlasses::trustingOptions("SIMUSBS1");
    options.address = "127.0.0.1";
    options.plainPort = 0;
    options.tlsPort = 0;
    sim_ = std::make_unique<vesk::testing::SimulatedGlasses>(options);
    adb_ = std::make_unique<vesk::testing::FakeAdbServer>(
        R"({"devices": {"SIMUSBS1": {"state": "device", "targets": {"52743": )" + std::to_string(sim_->tlsPort()) +
        ", \"52742\": " + std::to_string(sim_->plainPort()) + "}}}}");
    env_ = std::make_unique<vesk::testing::AdbServerPort>(adb_->port());
    client_ = std::make_shared<internal::DeviceClientImpl>();
    DeviceClientConfig config;
    config.adb_path = "/bin/true";
    client_->setDeviceClientConfig(config);
    auto device = client_->connect({"", "SIMUSBS1", false});
    ASSERT_TRUE(device) << device.error().message;
    device_ = *device;
  }

  int count(const std::string& method) {
    int n = 0;
    for (const auto& r : sim_->requests()) {
      n += r.method == method ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<vesk::testing::SimulatedGlasses> sim_;
  std::unique_ptr<vesk::testing::FakeAdbServer> adb_;
  std::unique_ptr<vesk::testing::AdbServerPort> env_;
  std::shared_ptr<internal::DeviceClientImpl> client_;
  std::shared_ptr<IDevice> device_;
};

TEST_F(UsbSessionTest, BrokenUsbStartReportsSuccessOnlyWhenTheGlassesSayTheSessionRuns) {
  auto* impl = dynamic_cast<internal::DeviceImpl*>(device_.get());
  ASSERT_NE(impl, nullptr);
  struct Case {
    const char* name;
    const char* stateWhenLinkBreaks;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"started", "1", true, ""},
      // The glasses never took the start: reconnecting alone is no success.
      {"not started", "5", false, "Failed to start session. Current state: 5 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora_proto::StartSessionRequest start;
    start.set_source(pelmora_proto::SDK);
    start.mutable_http_streaming()->set_profile_name("p");
    start.set_streaming_interface(pelmora_proto::USB_NCM);
    sim_->set("session_state", c.stateWhenLinkBreaks);
    sim_->fault("START_SESSION", "close", 1);
    int statesBefore = count("GET_SESSION_STATE");
    int startsBefore = count("START_SESSION");
    auto started = vesk::sdk::internal::wait(impl->co_requestStartSession("SIMUSBS1", start).semi(), 20s);
    EXPECT_EQ(started.has_value(), c.ok);
    if (!started) {
      EXPECT_EQ(started.error().code, ErrorCode::FailedToStartStreaming);
      EXPECT_EQ(started.error().message, c.message);
    }
    // One attempt, then the state was asked after reconnecting.
    EXPECT_EQ(count("START_SESSION"), startsBefore + 1);
    EXPECT_EQ(count("GET_SESSION_STATE"), statesBefore + 1);
    EXPECT_TRUE(device_->status());
  }
}

TEST_F(UsbSessionTest, RefusalsReachTheCallerAsTheGlassesSaidThem) {
  // A refusal is an answer, not a broken link: whatever the session and its
  // link, the caller gets the glasses' code and text, sent once, with no
  // reconnect (a fresh HMD_VERSION probe) and no state query behind it. The
  // glasses' INTERNAL_ERROR shares its number with a lost socket.
  struct Refusal {
    const char* fault;
    int code;
    const char* message;
  };
  const Refusal refusals[] = {
      {"fail-details:9:204:Glasses in deep sleep", 204, "Glasses in deep sleep"},
      {"fail-details:9::busy", 9, "busy"},
  };
  auto http = [](std::int32_t interface) {
    return [interface](IDevice& device) {
      HttpStreamingConfig config;
      config.profile_name = "profile9";
      config.streaming_cert_name = "preinstalled";
      config.streaming_interface = interface;
      device.setHttpStreamingConfig(config);
      return device.startStreaming(false);
    };
  };
  struct Case {
    const char* name;
    const char* method;
    std::function<IDevice::Result<void>(IDevice&)> run;
  };
  const Case cases[] = {
      {"recording start", "START_SESSION",
       [](IDevice& device) -> IDevice::Result<void> {
         RecordingConfig config;
         config.profile_name = "profile9";
         device.setRecordingConfig(config);
         auto name = device.startRecording();
         return name ? IDevice::Result<void>() : tl::unexpected(name.error());
       }},
      {"http streaming start over usb", "START_SESSION", http(pelmora_proto::USB_NCM)},
      {"http streaming start over wifi", "START_SESSION", http(pelmora_proto::WIFI_STA)},
      {"webrtc streaming start over usb", "START_SESSION",
       [](IDevice& device) {
         WebRtcStreamingConfig config;
         config.profile_name = "profile9";
         config.signaling_url = "tcp://127.0.0.1:9";
         config.streaming_interface = pelmora_proto::USB_RNDIS;
         device.setWebRtcStreamingConfig(config);
         return device.startStreaming(true);
       }},
      // The WebRTC configuration over USB is kept from the case before.
      {"streaming stop over usb", "STOP_SESSION", [](IDevice& device) { return device.stopStreaming(); }},
  };
  sim_->set("session_state", "1");
  for (const auto& refusal : refusals) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + refusal.fault);
      sim_->fault(c.method, refusal.fault);
      int sentBefore = count(c.method);
      int probesBefore = count("HMD_VERSION");
      int statesBefore = count("GET_SESSION_STATE");
      auto outcome = c.run(*device_);
      sim_->clear();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(static_cast<int>(outcome.error().code), refusal.code);
      EXPECT_EQ(outcome.error().message, refusal.message);
      EXPECT_EQ(count(c.method), sentBefore + 1);
      EXPECT_EQ(count("HMD_VERSION"), probesBefore);
      EXPECT_EQ(count("GET_SESSION_STATE"), statesBefore);
    }
  }
}

TEST_F(UsbSessionTest, StopWithoutAStreamingConfigurationIsNoUsbStop) {
  // Nothing kept: the stop is an ordinary request with its three attempts,
  // and a dropped reply is sent again instead of reconnecting.
  sim_->set("session_state", "1");
  sim_->fault("STOP_SESSION", "close", 1);
  ASSERT_TRUE(device_->stopStreaming());
  EXPECT_EQ(count("STOP_SESSION"), 2);
  EXPECT_EQ(count("GET_SESSION_STATE"), 0);

  // Kept HTTP over Wi-Fi: no USB stop either. WebRTC over USB kept last: one.
  HttpStreamingConfig wifi;
  wifi.streaming_interface = pelmora_proto::WIFI_STA;
  device_->setHttpStreamingConfig(wifi);
  sim_->fault("STOP_SESSION", "close", 1);
  ASSERT_TRUE(device_->stopStreaming());
  EXPECT_EQ(count("STOP_SESSION"), 4);

  WebRtcStreamingConfig usb;
  usb.streaming_interface = pelmora_proto::USB_RNDIS;
  device_->setWebRtcStreamingConfig(usb);
  sim_->set("session_state", "1");
  sim_->fault("STOP_SESSION", "close", 1);
  auto stopped = device_->stopStreaming();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Failed to stop session. Current state: 1 ");
  EXPECT_EQ(count("STOP_SESSION"), 5);
  EXPECT_EQ(count("GET_SESSION_STATE"), 1);
}

} // namespace
} // namespace pelmora::sdk

// HTTP and WebRTC streaming sessions against the simulated glasses, with the
// streaming certificates generated here, installed on and removed from the
// glasses; the requests are read back by python's pure-Python protobuf and
// the certificate chain checked by the openssl command.
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>

#include <testing/glasses/ConnectedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <libraries/logging/Channel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::testing::ConnectedGlasses;
using vesk::testing::decodeWithPython;

bool logged(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
}

HttpStreamingConfig httpConfig() {
  HttpStreamingConfig config;
  config.profile_name = "stream9";
  config.streaming_interface = pelmora_proto::WIFI_SAP;
  config.advanced_config.endpoint.url = "https://127.0.0.1:6768/stream";
  config.advanced_config.endpoint.headers = {{"X-Run", "42"}, {"X-Empty", ""}};
  config.advanced_config.endpoint.ca_root = pelmora::streaming::CaRoot::TEST;
  config.batch_period_ms = 100;
  config.pcie_batch_trigger_message_ids = {7, 65535};
  config.keep_streaming_on_disconnection = true;
  config.wifi_hotspot_band = pelmora_proto::BAND_5GHZ;
  return config;
}

TEST(DeviceStreaming, HttpStartGeneratesAndInstallsCertificatesOnceAndStreams) {
  ConnectedGlasses sim("SIMSTR01");
  sim.device->setHttpStreamingConfig(httpConfig());
  auto [started, lines] = vesk::testing::withEveryLogLine([&] { return sim.device->startStreaming(false); });
  ASSERT_TRUE(started) << started.error().message;
  auto& sink = dovu::logging::testing::CaptureSink::instance();

  auto installs = sim.requestsOf("INSTALL_STREAMING_CERTS");
  ASSERT_EQ(installs.size(), 1u);
  pelmora_proto::InstallStreamingCertsRequest install;
  ASSERT_TRUE(install.ParseFromString(installs[0].body));
  auto config = sim.device->httpStreamingConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(install.name(), config->streaming_cert_name);
  EXPECT_EQ(install.name().rfind("cert_", 0), 0u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.message == "Generate streaming cert: " + install.name();
  }));

  // The publisher certificate handed to the glasses chains to the root CA
  // kept here, and its key opens with the password sent beside it.
  auto dir = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "chain";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "root.pem") << install.streaming_certs().root_ca();
  std::ofstream(dir / "node.pem") << install.streaming_certs().node_cert();
  std::ofstream(dir / "node.key") << install.streaming_certs().node_private_key();
  auto verified = vesk::testing::runCommand("openssl verify -CAfile '" + (dir / "root.pem").string() + "' '" +
                                            (dir / "node.pem").string() + "'");
  EXPECT_EQ(verified.status, 0) << verified.output;
  std::string password = install.streaming_certs().key_password();
  auto opened = vesk::testing::runCommand("openssl pkey -noout -in '" + (dir / "node.key").string() +
                                          "' -passin pass:'" + password + "'");
  EXPECT_EQ(opened.status, 0) << opened.output;

  // Neither the key nor its password reached any log line.
  for (const auto& line : lines) {
    if (!password.empty()) {
      EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
    }
    EXPECT_EQ(line.message.find("PRIVATE KEY"), std::string::npos) << line.message;
  }

  auto starts = sim.requestsOf("START_SESSION");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(decodeWithPython("StartSessionRequest", starts[0].body),
            "http_streaming {\n  profile_name: \"stream9\"\n  url: \"https://127.0.0.1:6768/stream\"\n"
            "  ca_root: TEST\n  streaming_certs: \"" +
                install.name() +
                "\"\n  verify_server_certificates: true\n  batch_period_ms: 100\n"
                "  headers {\n    name: \"X-Run\"\n    value: \"42\"\n  }\n"
                "  headers {\n    name: \"X-Empty\"\n    value: \"\"\n  }\n"
                "  pcie_batch_period_ms: 50\n  pcie_batch_trigger_message_ids: 7\n"
                "  pcie_batch_trigger_message_ids: 65535\n}\n"
                "streaming_interface: WIFI_SAP\nwifi_hotspot_band: BAND_5GHZ\nkeep_streaming_on_disconnection: true\n"
                "source: SDK\n");
  EXPECT_EQ(config->pcie_batch_period_ms, 50);

  EXPECT_TRUE(sim.device->isStreaming().value());
  EXPECT_FALSE(sim.device->isRecording().value());
  auto info = sim.device->getStreamingInfo();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_streaming);
  EXPECT_EQ(info->profile_name, "stream9");
  EXPECT_EQ(info->streaming_interface, "WIFI_SAP");
  ASSERT_TRUE(sim.device->stopStreaming());
  EXPECT_EQ(decodeWithPython("StopSessionRequest", sim.requestsOf("STOP_SESSION").back().body), "source: SDK\n");
  EXPECT_FALSE(sim.device->isStreaming().value());

  // The second start reuses the installed set.
  sink.begin();
  ASSERT_TRUE(sim.device->startStreaming(false));
  sink.end();
  EXPECT_EQ(sim.requestsOf("INSTALL_STREAMING_CERTS").size(), 1u);
  EXPECT_TRUE(logged(sink.messages(), "Using preinstalled streaming certs: " + install.name()));
}

TEST(DeviceStreaming, StartFieldsFollowTheConfiguration) {
  ConnectedGlasses sim("SIMSTR02");
  // One installed set, named in every configuration below.
  StreamingSecurityOptions options;
  options.local_certs_root_path = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "fixed_set";
  std::filesystem::create_directories(options.local_certs_root_path);
  auto pem = StreamingCertHelper::generateStreamingCerts(options);
  ASSERT_TRUE(pem) << pem.error().message;
  ASSERT_TRUE(sim.device->installStreamingCerts(*pem));

  struct Case {
    std::int32_t batch;
    std::int32_t pcie;
  };
  const Case batches[] = {{0, 10}, {19, 10}, {20, 10}, {21, 10}, {22, 11}, {100, 50}, {-40, 10}, {2147483647, 1073741823}};
  for (const auto& c : batches) {
    SCOPED_TRACE(c.batch);
    auto config = httpConfig();
    config.streaming_cert_name = pem->cert_name;
    config.batch_period_ms = c.batch;
    sim.device->setHttpStreamingConfig(config);
    ASSERT_TRUE(sim.device->startStreaming(false));
    pelmora_proto::StartSessionRequest sent;
    ASSERT_TRUE(sent.ParseFromString(sim.requestsOf("START_SESSION").back().body));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(sent.http_streaming().pcie_batch_period_ms(), c.pcie);
#pragma GCC diagnostic pop
    EXPECT_EQ(sim.device->httpStreamingConfig()->pcie_batch_period_ms, c.pcie);
  }

  auto dir = std::filesystem::path(vesk::testing::tempHomeDirectory());
  std::ofstream(dir / "user_ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  struct CaCase {
    const char* name;
    std::variant<pelmora::streaming::CaRoot, std::filesystem::path> root;
    bool verify;
    bool ok;
    const char* wire; // the ca_root line, or "" when absent
  };
  const CaCase roots[] = {
      {"built-in", pelmora::streaming::CaRoot::ZORV_PROD, true, true, "  ca_root: ZORV_PROD\n"},
      {"no verification, built-in", pelmora::streaming::CaRoot::PUBLIC, false, true, ""},
      {"no verification, user file", dir / "user_ca.pem", false, true, ""},
      // The glasses cannot take the file: streaming unverified instead is refused.
      {"verification with a user file", dir / "user_ca.pem", true, false, ""},
  };
  for (const auto& c : roots) {
    SCOPED_TRACE(c.name);
    auto config = httpConfig();
    config.streaming_cert_name = pem->cert_name;
    config.advanced_config.endpoint.ca_root = c.root;
    config.advanced_config.endpoint.verify_server_certificates = c.verify;
    sim.device->setHttpStreamingConfig(config);
    auto starts = sim.requestsOf("START_SESSION").size();
    sink.begin();
    auto started = sim.device->startStreaming(false);
    sink.end();
    EXPECT_EQ(started.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(started.error().code, ErrorCode::FailedToStartStreaming);
      EXPECT_EQ(started.error().message.rfind("User specific ca root not implemented", 0), 0u);
      EXPECT_TRUE(logged(sink.messages(), "User specific ca root not implemented"));
      EXPECT_EQ(sim.requestsOf("START_SESSION").size(), starts);
      continue;
    }
    auto sent = decodeWithPython("StartSessionRequest", sim.requestsOf("START_SESSION").back().body);
    if (*c.wire != '\0') {
      EXPECT_NE(sent.find(c.wire), std::string::npos) << sent;
    } else {
      EXPECT_EQ(sent.find("ca_root"), std::string::npos) << sent;
    }
    EXPECT_NE(sent.find(c.verify ? "verify_server_certificates: true" : "verify_server_certificates: false"),
              std::string::npos);
  }

  // The profile file wins over the name; without either nothing is sent.
  std::ofstream(dir / "stream.json") << R"({"name": "from-file"})";
  auto config = httpConfig();
  config.streaming_cert_name = pem->cert_name;
  config.profile_json = (dir / "stream.json").string();
  sim.device->setHttpStreamingConfig(config);
  ASSERT_TRUE(sim.device->startStreaming(false));
  auto sent = decodeWithPython("StartSessionRequest", sim.requestsOf("START_SESSION").back().body);
  EXPECT_NE(sent.find("custom_profile {\n    name: \"from-file\"\n  }"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("profile_name"), std::string::npos);
  config.profile_json.clear();
  config.profile_name.clear();
  sim.device->setHttpStreamingConfig(config);
  auto noProfile = sim.device->startStreaming(false);
  ASSERT_FALSE(noProfile);
  EXPECT_EQ(noProfile.error().code, ErrorCode::FailedToStartStreaming);
  EXPECT_EQ(noProfile.error().message, "No profile name or custom profile provided");

  auto record = sim.device->startStreaming(true);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code, ErrorCode::OperationNotAllowed);
}

TEST(DeviceStreaming, WebRtcStartCarriesRoomServersAndOptionallyTheRecording) {
  ConnectedGlasses sim("SIMSTR03");
  sim.device->setHttpStreamingConfig(httpConfig());
  WebRtcStreamingConfig config;
  config.profile_name = "rtc1";
  config.streaming_interface = pelmora_proto::WIFI_STA;
  config.signaling_url = "tcp://127.0.0.1:8443";
  config.room = "lab";
  config.room_password = "room-secret";
  config.stun_servers = {{"stun:127.0.0.1:3478"}};
  config.turn_servers = {{"turn:127.0.0.1:3478", "", "cred"}};
  config.pcie_batch_period_ms = 33;
  sim.device->setWebRtcStreamingConfig(config);
  EXPECT_FALSE(sim.device->httpStreamingConfig());
  ASSERT_TRUE(sim.device->webRtcStreamingConfig());
  sim.device->setNtpSync(true);

  // Recording while streaming needs a recording configuration.
  auto noRecording = sim.device->startStreaming(true);
  ASSERT_FALSE(noRecording);
  EXPECT_EQ(noRecording.error().code, ErrorCode::FailedToStartRecording);

  config.auth_token = "token-secret";
  sim.device->setWebRtcStreamingConfig(config);
  auto [started, lines] = vesk::testing::withEveryLogLine([&] { return sim.device->startStreaming(false); });
  ASSERT_TRUE(started) << started.error().message;
  // Room password, TURN credential and token stay out of every log line.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const char* secret : {"room-secret", "cred", "token-secret"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  EXPECT_EQ(decodeWithPython("StartSessionRequest", sim.requestsOf("START_SESSION").back().body),
            "streaming_interface: WIFI_STA\nsource: SDK\nreal_time_mode: RTM_SNTP\nwebrtc_streaming {\n"
            "  profile_name: \"rtc1\"\n  signaling_url: \"tcp://127.0.0.1:8443\"\n  auth_token: \"token-secret\"\n"
            "  stun_servers {\n    url: \"stun:127.0.0.1:3478\"\n  }\n"
            "  turn_servers {\n    url: \"turn:127.0.0.1:3478\"\n    username: \"\"\n    credential: \"cred\"\n  }\n"
            "  room: \"lab\"\n  password: \"room-secret\"\n}\npcie_batch_period_ms: 33\n");
  EXPECT_TRUE(sim.requestsOf("INSTALL_STREAMING_CERTS").empty());
  ASSERT_TRUE(sim.device->stopStreaming());

  RecordingConfig recording;
  recording.profile_name = "rec1";
  recording.recording_name = "both";
  sim.device->setRecordingConfig(recording);
  sim.device->setNtpSync(false);
  ASSERT_TRUE(sim.device->startStreaming(true));
  pelmora_proto::StartSessionRequest sent;
  ASSERT_TRUE(sent.ParseFromString(sim.requestsOf("START_SESSION").back().body));
  EXPECT_FALSE(sent.has_real_time_mode());
  EXPECT_EQ(sent.recording().profile_name(), "rec1");
  EXPECT_EQ(sent.recording().recording_name(), "both");
  auto both = sim.device->getDeviceSessionState();
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->streaming.is_streaming);
  EXPECT_FALSE(both->recording.is_recording);

  config.signaling_url.clear();
  sim.device->setWebRtcStreamingConfig(config);
  auto noUrl = sim.device->startStreaming(false);
  ASSERT_FALSE(noUrl);
  EXPECT_EQ(noUrl.error().message,
            "WebRTC signaling URL is not set; provide a signaling_url (e.g. tcp://host:port).");
}

TEST(DeviceStreaming, CertificatesAreInstalledAndRemovedOnDemand) {
  ConnectedGlasses sim("SIMSTR04");
  StreamingSecurityOptions options;
  options.local_certs_root_path = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "on_demand";
  std::filesystem::create_directories(options.local_certs_root_path);
  auto pem = StreamingCertHelper::generateStreamingCerts(options);
  ASSERT_TRUE(pem);

  StreamingCertsPem noKey = *pem;
  noKey.publisher_key.clear();
  auto refused = sim.device->installStreamingCerts(noKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::StreamingCertsInstallFailed);
  EXPECT_EQ(refused.error().message, "No streaming certs or key provided");

  // An empty root CA is still sent, present and empty; no password, no field.
  StreamingCertsPem bare = *pem;
  bare.root_ca_cert.clear();
  bare.key_password.clear();
  bare.cert_name = "bare";
  ASSERT_TRUE(sim.device->installStreamingCerts(bare));
  pelmora_proto::InstallStreamingCertsRequest sent;
  ASSERT_TRUE(sent.ParsePartialFromString(sim.requestsOf("INSTALL_STREAMING_CERTS").back().body));
  EXPECT_TRUE(sent.streaming_certs().has_root_ca());
  EXPECT_EQ(sent.streaming_certs().root_ca(), "");
  EXPECT_FALSE(sent.streaming_certs().has_key_password());
  EXPECT_EQ(sent.name(), "bare");

  auto needsConfig = sim.device->installStreamingCerts();
  ASSERT_FALSE(needsConfig);
  EXPECT_EQ(needsConfig.error().code, ErrorCode::StreamingCertsInstallFailed);

  auto config = httpConfig();
  config.security_options = options;
  config.streaming_cert_name = "kept";
  sim.device->setHttpStreamingConfig(config);
  ASSERT_TRUE(sim.device->installStreamingCerts());
  pelmora_proto::InstallStreamingCertsRequest fresh;
  ASSERT_TRUE(fresh.ParseFromString(sim.requestsOf("INSTALL_STREAMING_CERTS").back().body));
  EXPECT_NE(fresh.name(), pem->cert_name);
  EXPECT_EQ(sim.device->httpStreamingConfig()->streaming_cert_name, "kept");
  EXPECT_TRUE(StreamingCertHelper::localStreamingCertsExist(options));

  ASSERT_TRUE(sim.device->uninstallStreamingCerts());
  EXPECT_FALSE(StreamingCertHelper::localStreamingCertsExist(options));
  EXPECT_EQ(sim.requestsOf("UNINSTALL_STREAMING_CERTS").back().body, "");
  // The glasses hold no set any more: a start naming one is refused by them.
  auto started = sim.device->startStreaming(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::FailedToStartStreaming);

  config.security_options.use_ephemeral_certs = true;
  sim.device->setHttpStreamingConfig(config);
  auto ephemeral = sim.device->uninstallStreamingCerts();
  ASSERT_FALSE(ephemeral);
  EXPECT_EQ(ephemeral.error().code, ErrorCode::StreamingCertsUninstallFailed);
  EXPECT_EQ(ephemeral.error().message, "Uninstalling ephemeral certificates on device is not allowed");
}

} // namespace
} // namespace pelmora::sdk

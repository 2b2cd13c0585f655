// The `streaming` command group parsed from whole argument lines.
#include <projects/pelmora/client_sdk/cli/CliLib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>

namespace {

using pelmora::cli::AppConfig;
using pelmora::cli::StreamingAction;
using pelmora::cli::parseCliArgs;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Case {
  std::string args;
  bool accepted;
  std::function<void(const AppConfig&)> check; // only for accepted lines
};

class StreamingCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("streaming_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "p.json") << "{}";
    std::ofstream(dir_ / "cert.pem") << "CERT\n";
    std::ofstream(dir_ / "pass.txt") << "secret\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const char* name) const { return (dir_ / name).string(); }

  static void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      auto config = parseCliArgs(c.args);
      ASSERT_EQ(config.has_value(), c.accepted);
      if (config && c.check) {
        c.check(*config);
      }
    }
  }

  std::filesystem::path dir_;
};

TEST_F(StreamingCliTest, CommandsActionsAndRefusals) {
  run({
      {"streaming start", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Start);
         EXPECT_FALSE(c.webrtc);
         EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::USB_NCM);
         EXPECT_EQ(c.http_streaming_config.profile_name, "mp_streaming_demo");
         EXPECT_FALSE(c.http_streaming_config.time_domain_mapping_config);
         EXPECT_FALSE(c.time_domain_mapping_channel_given);
       }},
      {"streaming start --interface WIFI_SAP", true,
       [](const AppConfig& c) { EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::WIFI_SAP); }},
      {"streaming start --interface 3", true,
       [](const AppConfig& c) { EXPECT_EQ(c.http_streaming_config.streaming_interface, pelmora_proto::WIFI_SAP); }},
      {"streaming start --interface wifi", false, nullptr},
      {"streaming webrtc start --signaling-url tcp://h:1 --interface usb", false, nullptr},
      {"streaming start --time-domain-mapping-channel 11 --batch-period-ms -5", true,
       [](const AppConfig& c) {
         ASSERT_TRUE(c.http_streaming_config.time_domain_mapping_config);
         EXPECT_EQ(c.http_streaming_config.time_domain_mapping_config->channel_number, 11u);
         EXPECT_TRUE(c.time_domain_mapping_channel_given);
         EXPECT_EQ(c.http_streaming_config.batch_period_ms, -5);
       }},
      {"streaming start --all --external-broadcaster-id 7", true,
       [](const AppConfig& c) {
         EXPECT_TRUE(c.all);
         EXPECT_EQ(c.external_broadcaster_id, 7u);
       }},
      {"streaming start --external-broadcaster-id 0 --all", false, nullptr},
      {"streaming start --external-broadcaster-id 7", false, nullptr},
      {"streaming start --external-broadcaster-id 7 --all --broadcaster X", false, nullptr},
      {"streaming start --verify-server-certs", true,
       [](const AppConfig& c) { EXPECT_TRUE(c.http_streaming_config.advanced_config.endpoint.verify_server_certificates); }},
      {"streaming start --no-verify-server-certs", true,
       [](const AppConfig& c) { EXPECT_FALSE(c.http_streaming_config.advanced_config.endpoint.verify_server_certificates); }},
      {"streaming stop --remove-ephemeral-certs --local-certs-dir /x/y", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Stop);
         EXPECT_TRUE(c.http_streaming_config.security_options.use_ephemeral_certs);
         EXPECT_EQ(c.http_streaming_config.security_options.local_certs_root_path, "/x/y");
       }},
      {"streaming webrtc start --signaling-url tcp://h:1 -r --recording-profile p9", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Start);
         EXPECT_TRUE(c.webrtc);
         EXPECT_TRUE(c.record);
         EXPECT_EQ(c.recording_config.profile_name, "p9");
         EXPECT_EQ(c.webrtc_streaming_config.pcie_batch_period_ms, 10);
         EXPECT_FALSE(c.webrtc_streaming_config.time_domain_mapping_config);
       }},
      {"streaming webrtc start --signaling-url tcp://h:1 --recording-profile p9", false, nullptr},
      {"streaming webrtc start", false, nullptr},
      {"streaming webrtc start --signaling-url u --pcie-batch-period-ms 9", false, nullptr},
      {"streaming webrtc start --signaling-url u --pcie-batch-period-ms 10", true, nullptr},
      {"streaming webrtc stop", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::Stop);
         EXPECT_TRUE(c.webrtc);
       }},
      {"streaming", false, nullptr},
      {"streaming webrtc", false, nullptr},
      {"streaming sessions", false, nullptr},
      {"streaming sessions info", false, nullptr},
      {"streaming sessions info abc-1", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::SessionsInfo);
         EXPECT_EQ(c.session_id, "abc-1");
       }},
      {"streaming sessions list", true,
       [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::SessionsList); }},
      {"streaming profiles", true, [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::Profiles); }},
      {"streaming uninstall-certs", true,
       [](const AppConfig& c) { EXPECT_EQ(c.streaming_action, StreamingAction::UninstallCerts); }},
      {"streaming install-certs --device S1 --device S2 S3 --use-ephemeral-certs", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.streaming_action, StreamingAction::InstallCerts);
         EXPECT_EQ(c.device, (std::vector<std::string>{"S1", "S2", "S3"}));
         EXPECT_TRUE(c.http_streaming_config.security_options.use_ephemeral_certs);
         EXPECT_FALSE(c.user_defined_certs);
       }},
      {"streaming install-certs user-defined-certs", true,
       [](const AppConfig& c) {
         ASSERT_TRUE(c.user_defined_certs);
         EXPECT_TRUE(c.user_defined_certs->publisher_cert.empty() && c.user_defined_certs->cert_name.empty());
       }},
      {"streaming install-certs user-defined-certs --cert /no/such.pem", false, nullptr},
  });
}

TEST_F(StreamingCliTest, CertificateFilesAreReadWhole) {
  auto config = parseCliArgs("streaming install-certs user-defined-certs --cert " + file("cert.pem") +
                             " --key-password " + file("pass.txt") + " --cert-name mine");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->user_defined_certs);
  EXPECT_EQ(config->user_defined_certs->publisher_cert, "CERT\n");
  EXPECT_EQ(config->user_defined_certs->key_password, "secret\n");
  EXPECT_EQ(config->user_defined_certs->cert_name, "mine");
  EXPECT_TRUE(config->user_defined_certs->publisher_key.empty());
}

TEST_F(StreamingCliTest, HeadersSplitAtTheFirstSeparatorAndBadOnesAreSkipped) {
  auto& log = dovu::logging::testing::CaptureSink::instance();
  dovu::logging::getChannel("VeskZov2Cli:CliLib").setLevel(dovu::logging::Level::Info);
  log.begin();
  auto config = parseCliArgs(R"(streaming start --header "a:b=c" "d=e:f" ":x" "y:" "plain" --header "g: h")");
  log.end();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->http_streaming_config.advanced_config.endpoint.headers,
            (Headers{{"a", "b=c"}, {"d", "e:f"}, {"g", " h"}}));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.channel == "VeskZov2Cli:CliLib") {
      warnings.push_back(line.message);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Invalid header format ':x', expected 'name:value' or 'name=value'",
                          "Invalid header format 'y:', expected 'name:value' or 'name=value'",
                          "Invalid header format 'plain', expected 'name:value' or 'name=value'",
                      }));
  EXPECT_FALSE(pelmora::cli::parseHttpHeader(""));
}

TEST_F(StreamingCliTest, TurnAndStunValues) {
  struct TurnCase {
    std::string value;
    std::string url, username, credential;
  };
  const TurnCase cases[] = {
      {"turn:h:1", "turn:h:1", "", ""},
      {"turn:h:1,user", "turn:h:1", "user", ""},
      {"turn:h:1,user,pa,ss,word", "turn:h:1", "user", "pa,ss,word"},
      {"turn:h:1,", "turn:h:1", "", ""},
  };
  for (const auto& c : cases) {
    auto server = pelmora::cli::parseTurnServer(c.value);
    EXPECT_EQ(server.url, c.url) << c.value;
    EXPECT_EQ(server.username, c.username) << c.value;
    EXPECT_EQ(server.credential, c.credential) << c.value;
  }
  auto config = parseCliArgs("streaming webrtc start --signaling-url u --stun stun:a:1 stun:b:2 --turn t,u,c");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->webrtc_streaming_config.stun_servers.size(), 2u);
  EXPECT_EQ(config->webrtc_streaming_config.stun_servers[1].url, "stun:b:2");
  ASSERT_EQ(config->webrtc_streaming_config.turn_servers.size(), 1u);
  EXPECT_EQ(config->webrtc_streaming_config.turn_servers[0].credential, "c");
}

} // namespace

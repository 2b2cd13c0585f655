// The `streaming` command group: HTTP streaming to the receiver, WebRTC
// through a signaling server, streaming certificates and multi-device
// streaming sessions.
#include <projects/pelmora/client_sdk/cli/CliLib.h>

#include <climits>
#include <fstream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include <libraries/logging/Log.h>
#include <projects/pelmora/proto/Schema.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:CliLib");

namespace pelmora::cli {
namespace {

const std::map<std::string, std::int32_t> kHttpInterfaces = {
    {"usb", pelmora_proto::USB_NCM},
    {"wifi_sta", pelmora_proto::WIFI_STA},
    {"wifi_sap", pelmora_proto::WIFI_SAP},
};
const std::map<std::string, std::int32_t> kWebRtcInterfaces = {
    {"wifi_sta", pelmora_proto::WIFI_STA},
    {"wifi_sap", pelmora_proto::WIFI_SAP},
};
const ActionTable<StreamingAction> kStreamingActions = {
    {"start", StreamingAction::Start},
    {"stop", StreamingAction::Stop},
    {"install-certs", StreamingAction::InstallCerts},
    {"uninstall-certs", StreamingAction::UninstallCerts},
    {"profiles", StreamingAction::Profiles},
};

constexpr const char* kLocalCertsDirHelp =
    "Local streaming certificates directory. Use to specify the local directory where local streaming certificates "
    "are installed on local host.";

// The whole content of a certificate file given on the command line.
std::string readCertFile(const std::string& option, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw CLI::ValidationError(option, "File does not exist: " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw CLI::ValidationError(option, "Failed to open file: " + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

} // namespace

std::optional<std::pair<std::string, std::string>> parseHttpHeader(const std::string& value) {
  const auto colon = value.find(':');
  const auto equals = value.find('=');
  const auto separator = std::min(colon, equals);
  if (separator == std::string::npos || separator == 0 || separator + 1 == value.size()) {
    return std::nullopt;
  }
  return std::make_pair(value.substr(0, separator), value.substr(separator + 1));
}

sdk::WebRtcTurnServer parseTurnServer(const std::string& value) {
  sdk::WebRtcTurnServer server;
  const auto first = value.find(',');
  if (first == std::string::npos) {
    server.url = value;
    return server;
  }
  server.url = value.substr(0, first);
  const auto second = value.find(',', first + 1);
  if (second == std::string::npos) {
    server.username = value.substr(first + 1);
    return server;
  }
  server.username = value.substr(first + 1, second - first - 1);
  server.credential = value.substr(second + 1);
  return server;
}

void addStreamingCli(CLI::App& app, AppConfig& config) {
  auto* streaming = app.add_subcommand("streaming", "Control device streaming.");
  streaming->require_subcommand(1);
  auto& http = config.http_streaming_config;
  auto& security = http.security_options;
  auto& endpoint = http.advanced_config.endpoint;

  auto* start = streaming->add_subcommand("start", "Start streaming.");
  start->add_option("--url", endpoint.url, "Streaming url default: " + endpoint.url);
  start->add_option("--profile", http.profile_name, "Streaming profile name.")->capture_default_str();
  start->add_option("--json-profile", http.profile_json, "Streaming profile JSON file.")
      ->check(CLI::ExistingFile)
      ->capture_default_str();
  http.streaming_interface = pelmora_proto::USB_NCM;
  start
      ->add_option("--interface", http.streaming_interface,
                   "Streaming interface name.\n"
                   "          Values can be:\n"
                   "          usb - Streaming over USB (Default)\n"
                   "          wifi_sta - Streaming over Wi-Fi network\n"
                   "          wifi_sap - Streaming over on-device Wi-Fi hotspot")
      ->transform(CLI::CheckedTransformer(kHttpInterfaces, CLI::ignore_case))
      ->default_str("usb");
  http.batch_period_ms = 0;
  start->add_option("--batch-period-ms", http.batch_period_ms,
                    "Batch period for messages during streaming from device. Default 0ms for real-time streaming "
                    "behavior. Set to > 0ms to preserve energy and reduce thermal overheating for wireless "
                    "streaming.");
  start->add_option("--streaming-cert-name", http.streaming_cert_name, "Preinstalled streaming cert name");
  start->add_flag("--verify-server-certs,!--no-verify-server-certs", endpoint.verify_server_certificates,
                  "Do not verify server certificates");
  start->add_flag("--use-ephemeral-certs", security.use_ephemeral_certs,
                  "Use ephemeral streaming certs on both device and local host (See streaming install-certs --help).");
  start->add_option("--local-certs-dir", security.local_certs_root_path, kLocalCertsDirHelp);
  start->add_flag("--keep-streaming-on-disconnection", http.keep_streaming_on_disconnection,
                  "Keep streaming on after wifi disconnection");
  start
      ->add_option_function<std::vector<std::string>>(
          "--header",
          [&endpoint](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              if (auto header = parseHttpHeader(value)) {
                endpoint.headers.emplace_back(std::move(header->first), std::move(header->second));
              } else {
                DOVU_LOGW("Invalid header format '{}', expected 'name:value' or 'name=value'", value);
              }
            }
          },
          "HTTP headers to send with streaming requests.\n"
          "          Format: \"name:value\" or \"name=value\"\n"
          "          Example: --header \"X-Lab-Run:17\" \"X-Lab-Owner=alice\"")
      ->type_name("HEADER");
  addTimeDomainMappingOptions(start, config);
  addMultiDeviceStartOptions(start, config,
                             "Enable multi-device streaming. Discovers all connected devices, enables time domain "
                             "mapping (broadcaster to smallest serial by default), and starts streaming on all.");

  auto* stop = streaming->add_subcommand("stop", "Stop streaming.");
  stop->add_flag("--all", config.all, "Stop streaming on all connected devices.");
  stop->add_flag("--remove-ephemeral-certs", security.use_ephemeral_certs,
                 "Remove ephemeral streaming certs from local host (See streaming uninstall-certs --help to "
                 "uninstall certs on both device and local host). ");
  stop->add_option("--local-certs-dir", security.local_certs_root_path, kLocalCertsDirHelp);

  auto* webrtc = streaming->add_subcommand("webrtc", "Control WebRTC streaming.");
  webrtc->require_subcommand(1);
  auto& rtc = config.webrtc_streaming_config;
  auto* rtcStart = webrtc->add_subcommand("start", "Start WebRTC streaming.");
  rtcStart
      ->add_option("--signaling-url", rtc.signaling_url,
                   "Signaling server URL, e.g. tcp://<host>:<port>. `https://` selects TLS signaling, which the "
                   "device can only use against a server certificate that chains to its built-in trust anchor -- "
                   "there is no trust-anchor option here yet, unlike the receiver's `--ca-root`.")
      ->required();
  rtcStart->add_option("--profile", rtc.profile_name, "Streaming profile name.")->capture_default_str();
  rtcStart->add_option("--json-profile", rtc.profile_json, "Streaming profile JSON file.")
      ->check(CLI::ExistingFile)
      ->capture_default_str();
  rtc.streaming_interface = pelmora_proto::WIFI_STA;
  rtcStart
      ->add_option("--interface", rtc.streaming_interface,
                   "Network interface for WebRTC streaming.\n"
                   "          Values can be:\n"
                   "          wifi_sta - Wi-Fi network (Default)\n"
                   "          wifi_sap - On-device Wi-Fi hotspot")
      ->transform(CLI::CheckedTransformer(kWebRtcInterfaces, CLI::ignore_case))
      ->default_str("wifi_sta");
  rtcStart->add_option("--room", rtc.room, "Signaling room/channel id.")->capture_default_str();
  rtcStart->add_option("--auth-token", rtc.auth_token, "Bearer token presented to the signaling server.");
  rtcStart->add_option("--room-password", rtc.room_password,
                       "Optional shared secret to join the signaling room. It must match the room password given to "
                       "the receiving WebRTC viewer.");
  rtcStart
      ->add_option_function<std::vector<std::string>>(
          "--stun",
          [&rtc](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              rtc.stun_servers.push_back(sdk::WebRtcStunServer{value});
            }
          },
          "STUN server URL(s), e.g. --stun stun:<host>:<port>. Repeatable.")
      ->type_name("URL");
  rtcStart
      ->add_option_function<std::vector<std::string>>(
          "--turn",
          [&rtc](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              rtc.turn_servers.push_back(parseTurnServer(value));
            }
          },
          "TURN server as \"url,username,credential\". Repeatable.\n"
          "          Example: --turn turn:<host>:<port>,user,pass")
      ->type_name("TURN");
  rtc.pcie_batch_period_ms = 10;
  rtcStart
      ->add_option("--pcie-batch-period-ms", rtc.pcie_batch_period_ms,
                   "Batch period for messages through PCIE channel. Default 10ms. Minimum value 10ms")
      ->check(CLI::Range(10, INT_MAX));
  rtcStart->add_flag("--ntp-sync", config.ntp_sync,
                     "Sync the device clock against an NTP server before starting the session. Use when the "
                     "signaling server rejects the device for timestamp skew. Requires the device to reach the NTP "
                     "server over Wi-Fi; the session fails to start if the sync does not succeed.");
  auto* record =
      rtcStart->add_flag("-r,--record", config.record, "Also record to ZRF on-device during the WebRTC streaming session.");
  rtcStart
      ->add_option("--recording-profile", config.recording_config.profile_name,
                   "Recording profile name to use when --record is set.")
      ->needs(record);
  rtcStart
      ->add_option("--recording-json-profile", config.recording_config.custom_profile,
                   "Recording profile JSON file to use when --record is set.")
      ->check(CLI::ExistingFile)
      ->needs(record);
  webrtc->add_subcommand("stop", "Stop WebRTC streaming.");

  auto* install = streaming->add_subcommand(
      "install-certs",
      "Installs streaming certificates both on the device and on the local host. Use --device to install on multiple "
      "devices with shared certs.");
  install->add_option("--local-certs-dir", security.local_certs_root_path, kLocalCertsDirHelp);
  install->add_flag("--use-ephemeral-certs", security.use_ephemeral_certs,
                    "Install ephemeral streaming certs on both device and local host.");
  install->add_option("--device", config.device,
                      "Device serial(s) for multi-device cert installation. Repeat for multiple devices: --device "
                      "SERIAL1 --device SERIAL2. When specified, certs are generated once and installed on all "
                      "devices.");
  auto* userCerts = install->add_subcommand("user-defined-certs", "Install user defined streaming certs.");
  userCerts->preparse_callback([&config](std::size_t) { config.user_defined_certs = sdk::StreamingCertsPem{}; });
  auto certFile = [&config, userCerts](const char* name, std::string sdk::StreamingCertsPem::*member,
                                       const char* help) {
    userCerts
        ->add_option_function<std::string>(
            name,
            [&config, name, member](const std::string& path) {
              if (!config.user_defined_certs) {
                config.user_defined_certs = sdk::StreamingCertsPem{};
              }
              (*config.user_defined_certs).*member = readCertFile(name, path);
            },
            help)
        ->check(CLI::ExistingFile);
  };
  certFile("--cert", &sdk::StreamingCertsPem::publisher_cert, "Install user defined cert on device.");
  certFile("--key", &sdk::StreamingCertsPem::publisher_key, "Install user defined key on device.");
  certFile("--key-password", &sdk::StreamingCertsPem::key_password, "Install user defined key password on device");
  certFile("--ca-root", &sdk::StreamingCertsPem::root_ca_cert, "Install user defined CA root on device");
  userCerts->add_option_function<std::string>(
      "--cert-name",
      [&config](const std::string& name) {
        if (!config.user_defined_certs) {
          config.user_defined_certs = sdk::StreamingCertsPem{};
        }
        config.user_defined_certs->cert_name = name;
      },
      "Install user defined certificate name on device");

  streaming->add_subcommand("uninstall-certs", "Removes streaming certificate both on the device and on the local host.")
      ->add_option("--local-certs-dir", security.local_certs_root_path, kLocalCertsDirHelp);

  auto* sessions = streaming->add_subcommand("sessions", "Multi-device session management.");
  sessions->require_subcommand(1);
  sessions->add_subcommand("list", "List all multi-device streaming sessions.");
  sessions->add_subcommand("info", "Show details of a multi-device streaming session.")
      ->add_option("session-id", config.session_id, "Session ID to query.")
      ->required();
  streaming->add_subcommand("profiles", "List supported streaming profiles.");
}

void setStreamingAppConfig(const CLI::App& app, AppConfig& config) {
  const CLI::App* streaming = findParsedSubcommand(app, "streaming");
  if (streaming == nullptr) {
    return;
  }
  const std::string word = selectedSubcommandName(*streaming);
  if (word == "sessions") {
    const std::string action = selectedSubcommandName(*findParsedSubcommand(*streaming, "sessions"));
    config.streaming_action = action == "list" ? StreamingAction::SessionsList : StreamingAction::SessionsInfo;
    return;
  }
  if (word == "webrtc") {
    config.webrtc = true;
    const std::string action = selectedSubcommandName(*findParsedSubcommand(*streaming, "webrtc"));
    config.streaming_action = action == "start" ? StreamingAction::Start : StreamingAction::Stop;
    return;
  }
  config.streaming_action = lookupAction(word, kStreamingActions, "streaming");
  if (word == "start") {
    const CLI::App* start = findParsedSubcommand(*streaming, "start");
    applyTimeDomainMappingDefaults(*start, config.time_domain_mapping);
    config.time_domain_mapping_channel_given = start->get_option("--time-domain-mapping-channel")->count() > 0;
    config.http_streaming_config.time_domain_mapping_config = config.time_domain_mapping;
  }
}

} // namespace pelmora::cli

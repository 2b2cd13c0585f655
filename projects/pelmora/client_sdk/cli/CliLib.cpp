#include <projects/pelmora/client_sdk/cli/CliLib.h>

#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>

#include <map>

#include <projects/pelmora/proto/Schema.h>

#include <CLI/CLI.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:CliLib");

namespace pelmora::cli {
namespace {

// Value-name tables; the option tree converts through copies of them with
// letter case ignored, and the numbers of their values are accepted too.
const std::map<std::string, sdk::WifiAuthentication> kWifiAuthentications = {
    {"none", sdk::WifiAuthentication::NONE},
    {"eap", sdk::WifiAuthentication::EAP},
    {"wpa", sdk::WifiAuthentication::WPA},
    {"wep", sdk::WifiAuthentication::WEP},
};
const std::map<std::string, sdk::TimeDomainMappingMode> kTimeDomainMappingModes = {
    {"broadcaster", sdk::TimeDomainMappingMode::BROADCASTER},
    {"receiver", sdk::TimeDomainMappingMode::RECEIVER},
};
// The hotspot record carries the protocol's numbers.
const std::map<std::string, std::int32_t> kWifiBands = {
    {"BAND_2GHZ", pelmora_proto::BAND_2GHZ},
    {"BAND_5GHZ", pelmora_proto::BAND_5GHZ},
    {"BAND_6GHZ", pelmora_proto::BAND_6GHZ},
};
const std::map<std::string, std::int32_t> kWifiChannelBandwidths = {
    {"BW_20MHZ", pelmora_proto::BW_20MHZ},
    {"BW_40MHZ", pelmora_proto::BW_40MHZ},
    {"BW_80MHZ", pelmora_proto::BW_80MHZ},
    {"BW_160MHZ", pelmora_proto::BW_160MHZ},
};

const ActionTable<AuthAction> kAuthActions = {
    {"pair", AuthAction::Pair},
    {"unpair", AuthAction::Unpair},
    {"check", AuthAction::Check},
    {"remove-certs", AuthAction::RemoveCerts},
    {"remove-ble-creds", AuthAction::RemoveBleCreds},
};
const ActionTable<WifiAction> kWifiActions = {
    {"scan", WifiAction::Scan},
    {"connect", WifiAction::Connect},
    {"forget", WifiAction::Forget},
    {"keep-on", WifiAction::KeepOn},
};
const ActionTable<TtsAction> kTtsActions = {{"start", TtsAction::Start}, {"stop", TtsAction::Stop}};
const ActionTable<OtaAction> kOtaActions = {
    {"status", OtaAction::Status}, {"enable", OtaAction::Enable}, {"disable", OtaAction::Disable}};
const ActionTable<PluginAction> kPluginActions = {{"activate", PluginAction::Activate},
                                                  {"deactivate", PluginAction::Deactivate}};
const ActionTable<RecordingAction> kRecordingActions = {
    {"start", RecordingAction::Start},
    {"stop", RecordingAction::Stop},
    {"list", RecordingAction::List},
    {"info", RecordingAction::Info},
    {"delete", RecordingAction::Delete},
    {"download", RecordingAction::Download},
    {"delete-all", RecordingAction::DeleteAll},
    {"download-all", RecordingAction::DownloadAll},
};

constexpr const char* kTimeDomainMappingDocs = "https://docs.vesk.example/zov2/time-domain-mapping";

// The names of the options that count as "time-domain mapping was asked for"
// on a start command, in the order they are tested.
const std::vector<std::string> kTimeDomainMappingOptionNames = {
    "--time-domain-mapping-mode",        "--time-domain-mapping-channel", "--time-domain-mapping-broadcaster-id",
    "--external-broadcaster-id",         "--time-domain-mapping-rate-hz", "--cross-device-camera-sync",
    "--cross-device-camera-sync-offset-us",
};

// The time-domain-mapping settings a start command begins with.
sdk::TimeDomainMappingConfig timeDomainMappingDefaults() {
  sdk::TimeDomainMappingConfig config;
  config.rate_hz = 2.0f;
  return config;
}

bool given(const CLI::App& app, const std::string& option) {
  return app.get_option(option)->count() > 0;
}

const CLI::Validator kRecordingUuid(
    [](std::string& text) -> std::string {
      try {
        boost::uuids::uuid id = boost::uuids::string_generator()(text);
        return id.is_nil() ? "Invalid UUID" : std::string();
      } catch (const std::exception&) {
        return "Invalid UUID";
      }
    },
    "UUID");

CLI::Option* addUuidOption(CLI::App* sub, AppConfig& config) {
  return sub->add_option("-u,--uuid,uuid", config.uuid, "Recording UUID")->required()->check(kRecordingUuid);
}

// The help-style failure message, except that words the parser did not expect
// are not repeated: after a mistyped option name they include the value meant
// for it, which may be a password. Option names (up to any '=') are shown.
std::string failureMessage(const CLI::App* app, const CLI::Error& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) {
    return CLI::FailureMessage::help(app, e);
  }
  std::vector<std::string> names;
  std::size_t hidden = 0;
  for (const std::string& word : app->remaining(true)) {
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      names.push_back(word.substr(0, word.find('=')));
    } else {
      ++hidden;
    }
  }
  std::string text = "ERROR: " + e.get_name() + ": Unexpected arguments:";
  for (const auto& name : names) {
    text += " " + name;
  }
  if (hidden > 0) {
    text += (names.empty() ? " " : " and ") + std::to_string(hidden) + (hidden == 1 ? " word" : " words") +
            " (not shown)";
  }
  return text + "\n" + app->help();
}

} // namespace

void unknownAction(const std::string& group, const std::string& word) {
  DOVU_FATAL("Unknown {} action: {}", group, word);
  std::abort(); // not reached: the fatal path aborts
}

void configureRoot(CLI::App& app) {
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.failure_message(failureMessage);
}

void addConnectionCli(CLI::App& app, AppConfig& config) {
  app.add_option("--device-ip", config.device_ip,
                 "Device IPv4 address. Use this option to specify the device's IP address you want to connect to.");
  app.add_option("--serial", config.serial,
                 "Device ADB serial. Use this option to specify the device's serial number you want to connect "
                 "to. Mandatory when multiple devices are plugged in via USB.");
  app.add_flag("--ble", config.ble,
               "Connect over BLE instead of USB/Wi-Fi. Requires --serial. Recording and streaming are not "
               "available over BLE.");
  app.add_flag("--ble-scan", config.ble_scan,
               "Scan for BLE-paired devices in `device list` to report which are in range. Off by default because "
               "the scan costs a few seconds; without it they are listed from this host's stored pairings, "
               "undetected.");
  config.ble_scan_timeout = kDefaultBleScanTimeoutSec;
  app.add_option("--ble-scan-timeout", config.ble_scan_timeout,
                 "Seconds to scan for BLE devices in `device list --ble-scan`. Discovery latency is irregular -- a "
                 "present device was measured taking anywhere from 0.3s to 11.6s -- so shorter windows report a "
                 "present device as missing.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

void addAuthCli(CLI::App& app, AppConfig& /*config*/) {
  auto* auth = app.add_subcommand("auth", "Device authentication and pairing.");
  auth->require_subcommand(1);
  auto* pair = auth->add_subcommand("pair", "Pair the SDK on this host with a device connected over usb.");
  pair->add_flag("--ble")->description("Install BLE credentials over an existing authenticated SSL connection.");
  auth->add_subcommand("check", "Check if the SDK is authenticated with the device connected over usb.");
  auto* unpair = auth->add_subcommand("unpair", "Unpair the SDK on this host from a device connected over usb.");
  unpair->add_flag("--ble")->description("Remove locally stored BLE credentials for the selected device.");
  auth->add_subcommand("remove-certs",
                       "Remove any locally stored SDK authentication certificates (does not require a connected "
                       "device).");
  auth->add_subcommand("remove-ble-creds",
                       "Remove all locally stored BLE credentials for every paired device (does not require a "
                       "connected device).");
}

void addDeviceCli(CLI::App& app, AppConfig& config) {
  auto* device = app.add_subcommand("device", "Control device.");
  device->require_subcommand(1);
  device->add_subcommand("list", "List connected USB devices.");
  device->add_subcommand("status", "Get device status.");

  auto* profile = device->add_subcommand("profile", "Device profile operations.");
  profile->require_subcommand(1);
  profile->add_subcommand("list", "List device profiles.");
  profile->add_subcommand("add", "Add a single custom profile to device (non-destructive).")
      ->add_option("profile", config.profile, "Profile JSON file containing a SINGLE profile to add.")
      ->required()
      ->check(CLI::ExistingFile);
  profile->add_subcommand("remove", "Remove a single custom profile from device by name.")
      ->add_option("name", config.name, "Name of the profile to remove.")
      ->required();
  auto* pull = profile->add_subcommand("pull", "Pull a profile JSON from device by name.");
  pull->add_option("name", config.name, "Name of the profile to pull.")->required();
  pull->add_option("-o,--output", config.profile_output, "Output file path for the profile JSON.");

  auto* tts = device->add_subcommand("tts", "On device TTS");
  tts->require_subcommand(1);
  tts->add_subcommand("start", "Enable tts rendering on device")
      ->add_option("--tts-text", config.tts_text, "Text input for TTS rendering on device")
      ->required();
  tts->add_subcommand("stop", "Stop tts rendering on device");

  auto* wifi = device->add_subcommand("wifi", "Control Wi-Fi on device");
  wifi->require_subcommand(1);
  wifi->add_subcommand("scan", "Get list of Wi-Fi networks nearby.");
  auto* connect = wifi->add_subcommand("connect", "Connect with Wi-Fi network.");
  connect->add_option("--ssid", config.ssid, "Wi-Fi network SSID.")->required();
  connect->add_option("--password", config.password, "Wi-Fi network password.");
  config.auth = sdk::WifiAuthentication::WPA;
  connect->add_option("--auth", config.auth, "Wi-Fi network auth.")
      ->transform(CLI::CheckedTransformer(kWifiAuthentications, CLI::ignore_case))
      ->default_str("wpa");
  connect->add_flag("--hidden", config.hidden, "Wi-Fi hidden network.");
  connect->add_option("--username", config.username, "Wi-Fi user name in enterprise mode (EAP).")
      ->capture_default_str();
  connect->add_flag("--disable-other", config.disable_other, "Disable other Wi-Fi networks.");
  connect->add_flag("--skip-internet-check", config.skip_internet_check, "Skip internet check.");
  wifi->add_subcommand("forget", "Forget Wi-Fi network.")
      ->add_option("--ssid", config.ssid, "Wi-Fi network SSID.")
      ->required();
  wifi->add_subcommand("keep-on", "Wi-Fi keep-on.")
      ->add_option("--set", config.set, "Set Wi-Fi keep-on. (0: off, 1: on)")
      ->required()
      ->default_str("0");

  auto* hotspot = device->add_subcommand("hotspot", "Control Wi-Fi hotspot on device");
  hotspot->require_subcommand(1);
  auto* start = hotspot->add_subcommand("start", "Start wifi hotspot on device.");
  config.wifi_hotspot_config.band = pelmora_proto::BAND_5GHZ;
  start->add_option("--wifi-band", config.wifi_hotspot_config.band, "Wifi band: [BAND_2GHZ, BAND_5GHZ, BAND_6GHZ]")
      ->transform(CLI::CheckedTransformer(kWifiBands, CLI::ignore_case))
      ->default_str("BAND_5GHZ");
  config.wifi_hotspot_config.bandwidth = pelmora_proto::BW_40MHZ;
  start->add_option("--channel-bandwidth", config.wifi_hotspot_config.bandwidth,
                    "Wifi channel bandwidth: [BW_20MHZ, BW_40MHZ, BW_80MHZ, BW_160MHZ]")
      ->transform(CLI::CheckedTransformer(kWifiChannelBandwidths, CLI::ignore_case))
      ->default_str("BW_40MHZ");
  hotspot->add_subcommand("stop", "Stop wifi hotspot on device.");
  hotspot->add_subcommand("status", "Get wifi hotspot status.");

  device->add_subcommand("data-quality-stats",
                         "Get per-sensor data quality statistics during active recording or streaming.");
}

void addTimeDomainMappingOptions(CLI::App* start, AppConfig& config) {
  // Assigning (not re-creating) keeps the storage that earlier bindings point into.
  config.time_domain_mapping = timeDomainMappingDefaults();
  auto& tdm = *config.time_domain_mapping;
  start
      ->add_option("--time-domain-mapping-mode", tdm.mode,
                   "Time domain mapping mode.\n"
                   "          Values can be:\n"
                   "          broadcaster - Device acts as time domain mapping broadcaster\n"
                   "          receiver - Device acts as time domain mapping receiver")
      ->transform(CLI::CheckedTransformer(kTimeDomainMappingModes, CLI::ignore_case))
      ->default_str("broadcaster");
  start
      ->add_option("--time-domain-mapping-channel", tdm.channel_number,
                   std::string("Time domain mapping channel number. Allowed values depend on the connected glasses' "
                               "country code (requires an active Vesk app session on the device): ETSI permits 0-2, "
                               "FCC permits 10-40. If omitted, the first allowed channel is chosen automatically. "
                               "See ") +
                       kTimeDomainMappingDocs)
      ->capture_default_str();
  start
      ->add_option("--time-domain-mapping-broadcaster-id", tdm.broadcaster_id,
                   "Time domain mapping broadcaster ID, a non-zero uint32 shared by every device in the session. "
                   "Required for --time-domain-mapping-mode receiver. Generated automatically for a broadcaster, "
                   "and for all devices orchestrated by a single --all call.")
      ->capture_default_str();
  start->add_option("--time-domain-mapping-rate-hz", tdm.rate_hz, "Time domain mapping rate in Hz.")
      ->capture_default_str();
  start->add_flag("--cross-device-camera-sync", tdm.cross_device_camera_sync,
                  "Enable cross-device camera sync. When enabled, receiver devices synchronize their CV camera "
                  "triggers to align with the broadcaster's trigger timing.");
  start
      ->add_option("--cross-device-camera-sync-offset-us", tdm.cross_device_camera_sync_offset_us,
                   "Offset in microseconds for cross-device camera sync on receiver devices. Positive = trigger "
                   "after broadcaster, negative = trigger before. Only valid for receiver devices (rejected for "
                   "broadcasters).")
      ->capture_default_str();
}

void addMultiDeviceStartOptions(CLI::App* start, AppConfig& config, const std::string& allHelp) {
  auto* all = start->add_flag("--all", config.all, allHelp);
  auto* broadcaster = start->add_option(
      "--broadcaster", config.broadcaster,
      "Serial of the device to use as time domain mapping broadcaster (requires --all).");
  auto* disable = start->add_flag("--disable-time-domain-mapping", config.disable_time_domain_mapping,
                                  "Disable automatic time domain mapping when using --all.");
  start
      ->add_option("--external-broadcaster-id", config.external_broadcaster_id,
                   "Use an external time domain mapping broadcaster with this non-zero ID; all devices selected by "
                   "--all are started as receivers.")
      ->check(CLI::PositiveNumber)
      ->needs(all)
      ->excludes(broadcaster)
      ->excludes(disable)
      ->excludes(start->get_option("--time-domain-mapping-mode"))
      ->excludes(start->get_option("--time-domain-mapping-broadcaster-id"));
}

void addRecordingCli(CLI::App& app, AppConfig& config) {
  auto* recording = app.add_subcommand("recording", "Control device recording.");
  recording->require_subcommand(1);

  auto* start = recording->add_subcommand("start", "Start recording.");
  config.recording_config.profile_name = "profile8";
  start->add_option("--profile", config.recording_config.profile_name, "Recording profile name.")
      ->capture_default_str();
  start->add_option("--json-profile", config.recording_config.custom_profile, "Recording profile JSON file.")
      ->check(CLI::ExistingFile);
  start->add_option("--recording-name", config.recording_config.recording_name, "Name of the recording file");
  addTimeDomainMappingOptions(start, config);
  addMultiDeviceStartOptions(start, config,
                             "Enable multi-device recording. Discovers all connected devices, assigns time domain "
                             "mapping roles (broadcaster to smallest serial by default), and starts recording on "
                             "all.");

  recording->add_subcommand("stop", "Stop recording.")
      ->add_flag("--all", config.all, "Stop recording on all connected devices.");
  recording->add_subcommand("list", "List recordings on device.");
  addUuidOption(recording->add_subcommand("info", "Get information about a single recording"), config);
  addUuidOption(recording->add_subcommand("delete", "Delete a recording"), config);
  auto* download = recording->add_subcommand("download", "Download a recording");
  addUuidOption(download, config)->required(false);
  download->add_option("-o,--output", config.output, "Output path for the recording file");
  download->add_option("--session", config.session_id, "Multi-device session ID to download all recordings for.");
  recording->add_subcommand("download-all", "Download all recordings (files will be named <uuid>.zrf)")
      ->add_option("-o,--output", config.output, "Output path for the recording file");
  recording->add_subcommand("delete-all", "Delete all recordings");

  auto* sessions = recording->add_subcommand("sessions", "Multi-device session management.");
  sessions->require_subcommand(1);
  sessions->add_subcommand("list", "List all multi-device recording sessions.");
  sessions->add_subcommand("info", "Show details of a multi-device recording session.")
      ->add_option("session-id", config.session_id, "Session ID to query.")
      ->required();
}

const CLI::App* findParsedSubcommand(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (sub->get_name() == word) {
      return sub;
    }
  }
  return nullptr;
}

std::string selectedSubcommandName(const CLI::App& app) {
  auto parsed = app.get_subcommands();
  return parsed.empty() ? std::string() : parsed.front()->get_name();
}

void setAuthAppConfig(const CLI::App& app, AppConfig& config) {
  const CLI::App* auth = findParsedSubcommand(app, "auth");
  if (auth == nullptr) {
    return;
  }
  std::string word = selectedSubcommandName(*auth);
  // The --ble written after pair/unpair is the subcommand's own flag.
  if (const CLI::App* pair = findParsedSubcommand(*auth, "pair"); word == "pair" && pair && given(*pair, "--ble")) {
    config.auth_action = AuthAction::PairBle;
    return;
  }
  if (const CLI::App* unpair = findParsedSubcommand(*auth, "unpair");
      word == "unpair" && unpair && given(*unpair, "--ble")) {
    config.auth_action = AuthAction::UnpairBle;
    return;
  }
  config.auth_action = lookupAction(word, kAuthActions, "auth");
}

void setDeviceAppConfig(const CLI::App& app, AppConfig& config) {
  const CLI::App* device = findParsedSubcommand(app, "device");
  if (device == nullptr) {
    return;
  }
  std::string word = selectedSubcommandName(*device);
  auto sub = [&](const char* name) { return findParsedSubcommand(*device, name); };
  if (word == "list") {
    config.device_action = DeviceAction::List;
  } else if (word == "calibration") {
    config.device_action = DeviceAction::Calibration;
  } else if (word == "info") {
    config.device_action = DeviceAction::Info;
  } else if (word == "status") {
    config.device_action = DeviceAction::Status;
  } else if (word == "profile") {
    config.device_action = DeviceAction::Profile;
    const CLI::App* profile = sub("profile");
    const std::pair<const char*, ProfileAction> words[] = {{"list", ProfileAction::List},
                                                           {"add", ProfileAction::Add},
                                                           {"remove", ProfileAction::Remove},
                                                           {"pull", ProfileAction::Pull}};
    for (const auto& [name, action] : words) {
      if (profile != nullptr && findParsedSubcommand(*profile, name) != nullptr) {
        config.profile_action = action;
        break;
      }
    }
  } else if (word == "wifi") {
    config.device_action = DeviceAction::Wifi;
    config.wifi_action = lookupAction(selectedSubcommandName(*sub("wifi")), kWifiActions, "device wifi");
  } else if (word == "tts") {
    config.device_action = DeviceAction::Tts;
    config.tts_action = lookupAction(selectedSubcommandName(*sub("tts")), kTtsActions, "device tts");
  } else if (word == "ota") {
    config.device_action = DeviceAction::Ota;
    config.ota_action = lookupAction(selectedSubcommandName(*sub("ota")), kOtaActions, "device ota");
  } else if (word == "plugin") {
    config.device_action = DeviceAction::Plugin;
    config.plugin_action = lookupAction(selectedSubcommandName(*sub("plugin")), kPluginActions, "device plugin");
  } else if (word == "data-quality-stats") {
    config.device_action = DeviceAction::DataQualityStats;
  } else if (word == "hotspot") {
    config.device_action = DeviceAction::Hotspot;
    std::string action = selectedSubcommandName(*sub("hotspot"));
    if (action == "start") {
      config.hotspot_action = HotspotAction::Start;
      config.wifi_hotspot_config.enabled = true;
    } else if (action == "stop") {
      config.hotspot_action = HotspotAction::Stop;
      config.wifi_hotspot_config.enabled = false;
    } else if (action == "status") {
      config.hotspot_action = HotspotAction::Status;
    }
  } else {
    DOVU_FATAL("Unknown device action: {}", word);
  }
}

void applyTimeDomainMappingDefaults(const CLI::App& start, std::optional<sdk::TimeDomainMappingConfig>& record) {
  for (const auto& name : kTimeDomainMappingOptionNames) {
    if (given(start, name)) {
      return;
    }
  }
  record.reset();
}

void setRecordingAppConfig(const CLI::App& app, AppConfig& config) {
  const CLI::App* recording = findParsedSubcommand(app, "recording");
  if (recording == nullptr) {
    return;
  }
  std::string word = selectedSubcommandName(*recording);
  if (word == "sessions") {
    std::string action = selectedSubcommandName(*findParsedSubcommand(*recording, "sessions"));
    if (action == "list") {
      config.recording_action = RecordingAction::SessionsList;
    } else if (action == "info") {
      config.recording_action = RecordingAction::SessionsInfo;
    }
    return;
  }
  config.recording_action = lookupAction(word, kRecordingActions, "recording");
  if (word == "start") {
    const CLI::App* start = findParsedSubcommand(*recording, "start");
    applyTimeDomainMappingDefaults(*start, config.time_domain_mapping);
    config.time_domain_mapping_channel_given = given(*start, "--time-domain-mapping-channel");
    config.recording_config.time_domain_mapping_config = config.time_domain_mapping;
  }
}

void ensureBroadcasterIdForMultiDeviceTdm(AppConfig& config) {
  if (config.disable_time_domain_mapping) {
    return;
  }
  if (!config.time_domain_mapping) {
    config.time_domain_mapping = timeDomainMappingDefaults();
  }
  if (config.external_broadcaster_id != 0) {
    config.time_domain_mapping->broadcaster_id = config.external_broadcaster_id;
  } else if (config.time_domain_mapping->broadcaster_id == 0) {
    config.time_domain_mapping->broadcaster_id = sdk::generateTimeDomainMappingBroadcasterId();
  }
}

void buildCli(CLI::App& app, AppConfig& config) {
  configureRoot(app);
  addConnectionCli(app, config);
  addAuthCli(app, config);
  addDeviceCli(app, config);
  addRecordingCli(app, config);
  addStreamingCli(app, config);
}

void readBackActions(const CLI::App& app, AppConfig& config) {
  setAuthAppConfig(app, config);
  setDeviceAppConfig(app, config);
  setRecordingAppConfig(app, config);
  setStreamingAppConfig(app, config);
}

std::optional<AppConfig> parseCliArgs(const std::string& args) {
  CLI::App app{"Vesk Zov2 CLI", "Vesk Zov2"};
  AppConfig config = createDefaultConfig();
  buildCli(app, config);
  try {
    app.parse(args, false);
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  readBackActions(app, config);
  return config;
}

} // namespace pelmora::cli

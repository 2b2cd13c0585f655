#include <projects/pelmora/client_sdk/cli/App.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <libraries/logging/Channel.h>
#include <libraries/logging/Log.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/cli/DeviceText.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/proto/Schema.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:App");

namespace pelmora::cli {
namespace {

using dovu::logging::Level;

// The device client's code for "no device matches the target".
constexpr std::int32_t kNoDeviceFound = -4;
// About 30 s for the user to approve the pairing on the phone.
constexpr int kPairConnectAttempts = 10;
constexpr std::chrono::seconds kPairConnectPause{3};

constexpr const char* kLoggedChannels[] = {
    "VeskZov2Cli:App", "VeskZov2SDK:DeviceController", "VeskZov2SDK:DeviceClient", "VeskZov2SDK:Device",
    "RecordingClientWrapper", "CompanionManager", "BleTransportRegistration", "BleConnectionFactory",
};

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// One Info line per visible device, in serial order: "  serial @ address",
// or the serial alone when the address is not known.
void logVisibleDevices(const std::map<std::string, std::string>& visible) {
  for (const auto& [serial, address] : visible) {
    if (address.empty()) {
      DOVU_LOGI("  {}", serial);
    } else {
      DOVU_LOGI("  {} @ {}", serial, address);
    }
  }
}

} // namespace

App::App(AppConfig config) : config_(std::move(config)), session_manager_(std::make_unique<SessionManager>("")) {
  dovu::logging::setGlobalLogLevel(Level::Disabled);
  Level level = config_.log_level;
  if (config_.device_action == DeviceAction::Profile && config_.profile_action == ProfileAction::Pull &&
      config_.profile_output.empty()) {
    // The pulled JSON goes to standard output with nothing around it.
    level = Level::Error;
  }
  if (static_cast<std::uint32_t>(level) > static_cast<std::uint32_t>(Level::Trace)) {
    level = Level::Trace;
  }
  for (const char* name : kLoggedChannels) {
    dovu::logging::getChannel(name).setLevel(level);
  }
}

App::~App() {
  DOVU_LOGD("Bye !");
  prevalidated_countries_.clear();
  session_manager_.reset();
  device_.reset();
  device_client_.reset();
}

void App::failWith(std::string message) {
  DOVU_LOGE("{}", message);
  markFailed(std::move(message));
}

void App::markFailed(std::string message) {
  if (!failed_) {
    failed_ = true;
    failure_message_ = std::move(message);
  }
}

void App::run() {
  device_client_ = sdk::IDeviceClient::create();
  device_client_->setDeviceClientConfig(config_.device_client_config);
  device_client_->setRecordingManagerOptions(config_.recording_manager_options);

  if (config_.streaming_action == StreamingAction::InstallCerts && !config_.device.empty()) {
    installMultiDeviceStreamingCerts();
    return;
  }
  if (config_.recording_action == RecordingAction::SessionsList ||
      config_.recording_action == RecordingAction::SessionsInfo) {
    handleRecordingAction();
    return;
  }
  if (config_.streaming_action == StreamingAction::SessionsList ||
      config_.streaming_action == StreamingAction::SessionsInfo) {
    handleStreamingAction();
    return;
  }
  if (config_.recording_action == RecordingAction::Download && !config_.session_id.empty()) {
    handleRecordingAction();
    return;
  }
  if (!config_.all && config_.serial.empty() && config_.device_ip.empty() && !config_.webrtc &&
      (config_.recording_action == RecordingAction::Stop || config_.streaming_action == StreamingAction::Stop)) {
    config_.all = true;
    DOVU_LOGI("Stopping all connected devices (use --serial or --device-ip to stop a single device)");
  }
  if (config_.all) {
    if (!config_.serial.empty()) {
      fail("Cannot use --all with --serial. Use --all for all devices or --serial for a single device");
      return;
    }
    if (config_.recording_action != RecordingAction::None) {
      handleRecordingAction();
    } else if (config_.streaming_action != StreamingAction::None) {
      handleStreamingAction();
    }
    return;
  }
  if (handleDeviceClientAction() || handleStreamingAction() || handleRecordingAction()) {
    return;
  }
  DOVU_LOGW("No action performed.");
  markFailed("No action performed.");
}

// ---- Device resolution and connection ----

std::map<std::string, std::string> App::discoverAllDevices() {
  std::map<std::string, std::string> visible;
  auto found = device_client_->usbNetworkDevices();
  if (found) {
    for (auto& target : *found) {
      visible[target.serial] = std::move(target.ip);
    }
  }
  return visible;
}

std::set<std::string> App::pairedBleDevices() {
  auto paired = device_client_->bleDevices();
  if (!paired) {
    return {};
  }
  return std::set<std::string>(paired->begin(), paired->end());
}

bool App::resolveDevice(sdk::DeviceTarget& target) {
  if (!target.ip.empty()) {
    return true;
  }
  auto visible = discoverAllDevices();
  auto paired = pairedBleDevices();
  if (!target.serial.empty()) {
    if (auto it = visible.find(target.serial); it != visible.end()) {
      if (!it->second.empty()) {
        target.ip = it->second;
      }
      return true;
    }
    if (paired.count(target.serial) > 0) {
      target.use_ble = true;
      DOVU_LOGI("Device {} was not found over USB or Wi-Fi; it is BLE-paired, so trying BLE (may be offline; this "
                "can take 35s or more).",
                target.serial);
    }
    return true;
  }
  if (visible.size() == 1) {
    target.serial = visible.begin()->first;
    target.ip = visible.begin()->second;
    return true;
  }
  if (visible.size() > 1) {
    fail("Multiple devices found. Use --serial to specify which one:");
    logVisibleDevices(visible);
    for (const auto& serial : bleOnlySerials(visible, paired)) {
      DOVU_LOGI("  {} (BLE-paired, may be offline)", serial);
    }
    return false;
  }
  if (paired.size() == 1) {
    target.serial = *paired.begin();
    target.use_ble = true;
    DOVU_LOGI("No device found over USB or Wi-Fi; falling back to the only BLE-paired device {} (may be offline; "
              "this can take 35s or more).",
              target.serial);
    return true;
  }
  if (paired.size() > 1) {
    fail("No device found over USB or Wi-Fi, and multiple BLE-paired devices are stored (not checked, may be "
         "offline). Use --serial to pick one:");
    for (const auto& serial : paired) {
      DOVU_LOGI("  {}", serial);
    }
    return false;
  }
  // Nothing listed: the device client looks for the single reachable pair itself.
  return true;
}

std::vector<std::string> App::bleOnlySerials(const std::map<std::string, std::string>& visible,
                                             const std::set<std::string>& paired) {
  std::vector<std::string> out;
  for (const auto& serial : paired) {
    if (visible.count(serial) == 0) {
      out.push_back(serial);
    }
  }
  return out;
}

bool App::connectDevice() {
  sdk::DeviceTarget target{config_.device_ip, config_.serial, config_.ble};
  if (config_.ble) {
    if (config_.serial.empty()) {
      fail("BLE connect requires --serial");
      return false;
    }
  } else if (!resolveDevice(target)) {
    return false;
  }
  if (DovuLogFileChannel::channel.isOn(Level::Info)) {
    std::string description = target.use_ble          ? fmt::format("device {} via BLE", target.serial)
                              : !target.ip.empty()    ? fmt::format("device {} @ {}", target.serial, target.ip)
                                                      : fmt::format("device {}", target.serial);
    DOVU_LOGI("Setting up connection to {}...", description);
  }
  auto device = device_client_->connect(target);
  if (!device) {
    fail("Unable to connect to device: ({}) {}", static_cast<std::int32_t>(device.error().code),
         device.error().message);
    return false;
  }
  device_ = std::move(*device);
  auto serial = device_->serial();
  DOVU_LOGI("Connected to device {}", serial ? *serial : device_->connectionId());
  return true;
}

bool App::connectToDeviceBySerial(const std::string& serial, const std::string& ip) {
  config_.serial = serial;
  config_.device_ip = ip;
  return connectDevice();
}

std::vector<std::pair<std::string, bool>> App::classifyBleReachability(const std::vector<std::string>& paired,
                                                                        const std::vector<std::string>& found) {
  std::set<std::string> seen(found.begin(), found.end());
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& serial : paired) {
    out.emplace_back(serial, seen.count(serial) > 0);
  }
  return out;
}

App::BleReachability App::resolveBleReachability(const std::vector<std::string>& paired) {
  BleReachability out;
  if (paired.empty()) {
    return out;
  }
  if (!config_.ble_scan) {
    out.not_seen = paired;
    out.heading =
        "Previously paired over BLE (from this host's stored pairings -- NOT detected, may be off or out of range):";
    out.hint = fmt::format("Pass --ble-scan to scan for them and report which are in range (up to {}s).",
                           config_.ble_scan_timeout);
    return out;
  }
  DOVU_LOGI("Checking whether paired BLE devices are in range (up to {}s)...", config_.ble_scan_timeout);
  auto found = device_client_->scanBleDevices(
      std::chrono::milliseconds(static_cast<std::int64_t>(config_.ble_scan_timeout) * 1000), paired);
  if (!found) {
    out.not_seen = paired;
    out.heading = fmt::format("Paired over BLE (cannot check: {}):", found.error().message);
    return out;
  }
  out.heading = fmt::format("Paired over BLE, not seen in {}s:", config_.ble_scan_timeout);
  out.hint = "Stale pairing? `auth unpair --ble --serial <SERIAL>` removes the local credential.";
  for (const auto& [serial, seen] : classifyBleReachability(paired, *found)) {
    (seen ? out.in_range : out.not_seen).push_back(serial);
  }
  return out;
}

bool App::needsActiveDevice(RecordingAction action) const {
  switch (action) {
    case RecordingAction::None:
    case RecordingAction::SessionsList:
    case RecordingAction::SessionsInfo:
      return false;
    case RecordingAction::Download:
      return config_.session_id.empty();
    default:
      return !config_.all;
  }
}

// ---- Pairing and credentials ----

std::optional<std::string> App::resolveUnpairSerial(const std::string& serial, const std::set<std::string>& paired) {
  if (!serial.empty()) {
    return serial;
  }
  if (paired.size() == 1) {
    return *paired.begin();
  }
  return std::nullopt;
}

bool App::authPair() {
  sdk::DeviceTarget target{config_.device_ip, config_.serial, false};
  if (!resolveDevice(target)) {
    return false;
  }
  auto authenticated = device_client_->authenticate(target);
  std::string refusal;
  if (!authenticated) {
    refusal = fmt::format("Vesk Zov2 Device Authentication Failed, reason {}", authenticated.error());
    if (static_cast<std::int32_t>(authenticated.error().code) == kNoDeviceFound) {
      fail("{}", refusal);
      return false;
    }
    DOVU_LOGE("{}", refusal);
  }
  DOVU_LOGI("Waiting for authentication approval on your mobile Companion App...");
  for (int attempt = 0; attempt < kPairConnectAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(kPairConnectPause);
    }
    auto device = device_client_->connect(target);
    if (device) {
      device_ = std::move(*device);
      DOVU_LOGI("Successfully authenticated the device");
      return true;
    }
  }
  // Never approved: the run failed, with the glasses' refusal when there was one (already logged).
  if (!refusal.empty()) {
    markFailed(std::move(refusal));
  } else {
    fail("The device did not accept this host after {} connection attempts; approve the pairing in the "
         "Companion App and retry.",
         kPairConnectAttempts);
  }
  return false;
}

bool App::authPairBle() {
  sdk::DeviceTarget target{config_.device_ip, config_.serial, false};
  auto paired = device_client_->authenticateBle(target);
  if (!paired) {
    fail("BLE authentication failed: {}", paired.error());
    return false;
  }
  DOVU_LOGI("BLE authentication is complete.");
  return true;
}

bool App::authUnpairBle() {
  auto paired = pairedBleDevices();
  auto serial = resolveUnpairSerial(config_.serial, paired);
  if (!serial) {
    if (paired.empty()) {
      fail("No BLE credentials are stored; nothing to unpair.");
      return false;
    }
    fail("Multiple BLE-paired devices are stored. Use --serial to pick one:");
    for (const auto& stored : paired) {
      DOVU_LOGE("  {}", stored);
    }
    return false;
  }
  auto removed = device_client_->unpairBle(*serial);
  if (!removed) {
    fail("BLE unpair failed: {}", removed.error());
    return false;
  }
  DOVU_LOGI("Removed local BLE credentials for device {}", *serial);
  return true;
}

bool App::authRemoveBleCreds() {
  auto paired = pairedBleDevices();
  if (paired.empty()) {
    DOVU_LOGI("No BLE credentials are stored.");
    return true;
  }
  bool removedAll = true;
  for (const auto& serial : paired) {
    auto removed = device_client_->unpairBle(serial);
    if (removed) {
      DOVU_LOGI("Removed local BLE credentials for device {}", serial);
    } else {
      fail("Failed to remove BLE credentials for {}: {}", serial, removed.error());
      removedAll = false;
    }
  }
  return removedAll;
}

bool App::handleAuthAction() {
  using vesk::sdk::internal::TlsClientCertHelper;
  switch (config_.auth_action) {
    case AuthAction::None:
      DOVU_LOGD("No authentication action");
      return false;
    case AuthAction::Unpair: {
      if (!device_) {
        DOVU_LOGW("Unable to remove client certs.");
        markFailed("Unable to remove client certs.");
        return true;
      }
      auto serial = device_->serial();
      if (!serial) {
        fail("Unable to remove client certs: cannot read the device's serial: {}", serial.error());
        return true;
      }
      try {
        TlsClientCertHelper::removeLocalClientCerts(*serial);
      } catch (const std::exception& e) {
        fail("Unable to remove client certs for device {}: {}", *serial, e.what());
        return true;
      }
      DOVU_LOGI("Removed local client certs for device {}", *serial);
      return true;
    }
    case AuthAction::Check:
      if (device_ && device_client_->isConnected(device_)) {
        DOVU_LOGI("Device {} is successfully authenticated.", device_->connectionId());
      } else {
        fail("Cannot authenticate device. Please run 'auth pair' to establish authenticate with the device.");
      }
      return true;
    case AuthAction::RemoveCerts:
      try {
        TlsClientCertHelper::removeAllLocalClientCerts();
      } catch (const std::exception& e) {
        fail("Unable to remove local client certs: {}", e.what());
        return true;
      }
      DOVU_LOGI("Removed all local client certs.");
      return true;
    default:
      return false;
  }
}

// ---- Device actions ----

bool App::handleDeviceClientAction() {
  if (config_.device_action == DeviceAction::List) {
    listDevices();
    return true;
  }
  switch (config_.auth_action) {
    case AuthAction::Pair:
      authPair();
      return true;
    case AuthAction::PairBle:
      authPairBle();
      return true;
    case AuthAction::UnpairBle:
      authUnpairBle();
      return true;
    case AuthAction::RemoveBleCreds:
      authRemoveBleCreds();
      return true;
    default:
      break;
  }
  if (!connectDevice()) {
    return config_.device_action != DeviceAction::None || config_.auth_action != AuthAction::None;
  }
  if (handleAuthAction()) {
    return true;
  }
  if (!device_) {
    fail("Unable to connect to device");
    return true;
  }
  switch (config_.device_action) {
    case DeviceAction::Info: {
      auto info = device_->info();
      if (info) {
        DOVU_LOGI("{}", text(*info));
      } else {
        fail("Error getting device info with message {}", info.error());
      }
      return true;
    }
    case DeviceAction::Status: {
      auto status = device_->status();
      if (status) {
        DOVU_LOGI("{}", text(*status));
      } else {
        fail("Error getting device status with message {}", status.error());
      }
      return true;
    }
    case DeviceAction::Wifi:
      handleWifiAction();
      return true;
    case DeviceAction::Hotspot:
      handleDeviceHotspotAction();
      return true;
    case DeviceAction::Profile:
      handleDeviceProfile();
      return true;
    case DeviceAction::Tts:
      handleTtsAction();
      return true;
    case DeviceAction::Ota:
      handleOtaAction();
      return true;
    case DeviceAction::Plugin:
      handlePluginAction();
      return true;
    case DeviceAction::DataQualityStats:
      handleDataQualityStats();
      return true;
    default:
      if (config_.device_action == DeviceAction::Calibration || static_cast<std::int32_t>(config_.device_action) == 7) {
        DOVU_LOGW("DeviceAction to be implemented");
      }
      return false;
  }
}

void App::listDevices() {
  auto visible = discoverAllDevices();
  auto paired = pairedBleDevices();
  auto bleOnly = bleOnlySerials(visible, paired);
  if (visible.empty() && bleOnly.empty()) {
    DOVU_LOGI("No devices found.");
    return;
  }
  auto reachability = resolveBleReachability(bleOnly);
  DOVU_LOGI("Available now:");
  logVisibleDevices(visible);
  for (const auto& serial : reachability.in_range) {
    DOVU_LOGI("  {} @ BLE", serial);
  }
  if (visible.empty() && reachability.in_range.empty()) {
    DOVU_LOGI("  (none)");
  }
  if (!reachability.not_seen.empty()) {
    DOVU_LOGI("{}", reachability.heading);
    for (const auto& serial : reachability.not_seen) {
      DOVU_LOGI("  {}", serial);
    }
    if (!reachability.hint.empty()) {
      DOVU_LOGI("{}", reachability.hint);
    }
  }
}

bool App::handleWifiAction() {
  if (config_.wifi_action == WifiAction::None) {
    DOVU_LOGD("No device wifi action");
    return false;
  }
  switch (config_.wifi_action) {
    case WifiAction::Scan: {
      auto scan = device_->scanWifi();
      if (scan) {
        DOVU_LOGI("{}", text(*scan));
      } else {
        fail("Cannot scan wifi on device {} with error {}", device_->connectionId(), scan.error());
      }
      break;
    }
    case WifiAction::Connect: {
      // The password goes to the glasses only; no line names it.
      auto connected = device_->connectWifi(config_.ssid, config_.password, config_.auth, config_.hidden,
                                            config_.username, config_.disable_other, config_.skip_internet_check);
      if (connected) {
        DOVU_LOGI("Successfully connect to wifi {}", config_.ssid);
      } else {
        fail("Cannot connect WiFi {} with error {}", config_.ssid, connected.error());
      }
      break;
    }
    case WifiAction::Forget: {
      auto forgotten = device_->forgetWifi(config_.ssid);
      if (forgotten) {
        DOVU_LOGI("Successfully forget wifi {}", config_.ssid);
      } else {
        fail("Cannot forget WiFi {} with error {}", config_.ssid, forgotten.error());
      }
      break;
    }
    case WifiAction::KeepOn: {
      const char* word = config_.set ? "On" : "Off";
      auto kept = device_->keepWifiOn(config_.set);
      if (kept) {
        DOVU_LOGI("Successfully keep wifi {}", word);
      } else {
        fail("Cannot keep wifi {} with error {}", word, kept.error());
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void App::hotspotStatus() {
  auto status = device_->wifiHotspotStatus();
  if (!status) {
    fail("Cannot get wifi hotspot status: {}", status.error());
    return;
  }
  DOVU_LOGI("\n{}", hotspotStatusText(*status));
}

void App::handleDeviceHotspotAction() {
  switch (config_.hotspot_action) {
    case HotspotAction::None:
      DOVU_LOGD("No hotspot action");
      return;
    case HotspotAction::Status:
      hotspotStatus();
      return;
    case HotspotAction::Start: {
      auto started = device_->enableWifiHotspot(config_.wifi_hotspot_config);
      if (started) {
        DOVU_LOGI("Started wifi hotspot");
      } else {
        fail("Cannot enable wifi hotspot: {}", started.error());
      }
      hotspotStatus();
      return;
    }
    case HotspotAction::Stop: {
      sdk::WifiHotspotConfig off;
      off.enabled = false;
      off.band = pelmora_proto::BAND_2GHZ;
      off.country_code = "00";
      off.bandwidth = pelmora_proto::BW_20MHZ;
      auto stopped = device_->enableWifiHotspot(off);
      if (stopped) {
        DOVU_LOGI("Stopped wifi hotspot");
      } else {
        fail("Cannot disable wifi hotspot: {}", stopped.error());
      }
      hotspotStatus();
      return;
    }
  }
}

void App::handleDeviceProfile() {
  switch (config_.profile_action) {
    case ProfileAction::List:
      deviceProfiles();
      return;
    case ProfileAction::Add:
      if (config_.profile.empty()) {
        fail("No custom profile json file provided.");
        return;
      }
      DOVU_LOGI("Add custom profile json file to device: {}", config_.profile);
      addDataFlowProfile(config_.profile);
      return;
    case ProfileAction::Remove:
      if (config_.name.empty()) {
        fail("No profile name provided.");
        return;
      }
      DOVU_LOGI("Remove profile from device: {}", config_.name);
      removeDataFlowProfile(config_.name);
      return;
    case ProfileAction::Pull:
      if (config_.name.empty()) {
        fail("Profile name must be provided.");
        return;
      }
      if (!config_.profile_output.empty()) {
        DOVU_LOGI("Pull profile from device: {} to {}", config_.name, config_.profile_output);
      }
      pullDataFlowProfile(config_.name, config_.profile_output);
      return;
    default:
      return;
  }
}

void App::deviceProfiles() {
  auto lists = device_->deviceExternalProfiles();
  if (!lists) {
    fail("Error in recording profile {}", lists.error());
    return;
  }
  DOVU_LOGI("Fetching available recording profiles...");
  for (const auto& [key, list] : *lists) {
    for (const auto& profile : list.profiles) {
      DOVU_LOGI("\t{} - {}", profile.name, profile.description);
    }
  }
}

void App::addDataFlowProfile(const std::string& path) {
  auto added = device_->addDataFlowProfile(path);
  if (added) {
    DOVU_LOGI("Successfully added data flow profile.");
  } else {
    fail("{}", added.error());
  }
}

void App::removeDataFlowProfile(const std::string& name) {
  auto removed = device_->removeDataFlowProfile(name);
  if (removed) {
    DOVU_LOGI("Successfully removed data flow profile: {}", name);
  } else {
    fail("{}", removed.error());
  }
}

void App::setDataFlowProfiles(const std::string& json) {
  auto set = device_->setDataFlowProfiles(json);
  if (set) {
    DOVU_LOGI("Successfully set data flow profiles.");
  } else {
    fail("{}", set.error());
  }
}

void App::pullDataFlowProfile(const std::string& name, const std::string& output) {
  auto json = device_->getDataFlowProfile(name);
  if (!json) {
    fail("{}", json.error());
    return;
  }
  if (output.empty()) {
    // Exactly one line feed after the JSON: the glasses' text may already end in one.
    std::cout << *json << (json->empty() || json->back() != '\n' ? "\n" : "") << std::flush;
    return;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file) {
    fail("Failed to open output file: {}", output);
    return;
  }
  file << *json;
  file.close();
  if (!file) {
    fail("Failed to write profile to output file: {}", output);
    return;
  }
  DOVU_LOGI("Successfully pulled profile '{}' to: {}", name, output);
}

void App::handleTtsAction() {
  switch (config_.tts_action) {
    case TtsAction::Start: {
      auto started = device_->renderTts(config_.tts_text);
      if (!started) {
        fail("Error starting tts: {}", started.error());
      }
      return;
    }
    case TtsAction::Stop: {
      auto stopped = device_->stopTts();
      if (!stopped) {
        fail("Error stopping tts: {}", stopped.error());
      }
      return;
    }
    default:
      return;
  }
}

void App::handleOtaAction() {
  switch (config_.ota_action) {
    case OtaAction::Status:
      otaStatus();
      return;
    case OtaAction::Enable: {
      auto enabled = device_->setOtaEnabled(true);
      if (enabled) {
        otaStatus();
      } else {
        fail("Error enabling OTA update: {}", enabled.error());
      }
      return;
    }
    case OtaAction::Disable: {
      auto disabled = device_->setOtaEnabled(false);
      if (disabled) {
        otaStatus();
      } else {
        fail("Error disabling OTA update: {}", disabled.error());
      }
      return;
    }
    default:
      return;
  }
}

void App::otaStatus() {
  auto enabled = device_->getOtaEnabled();
  if (enabled) {
    DOVU_LOGI("OTA update {}", *enabled ? "enabled" : "disabled");
  } else {
    fail("Error getting OTA update status: {}", enabled.error());
  }
}

void App::handlePluginAction() {
  switch (config_.plugin_action) {
    case PluginAction::Activate: {
      DOVU_LOGI("Activating plugin: {}", config_.plugin_name);
      auto activated = device_->activatePlugin(config_.plugin_name, config_.plugin_config);
      if (activated) {
        DOVU_LOGI("Plugin '{}' activated successfully", config_.plugin_name);
      } else {
        fail("Error activating plugin: {}", activated.error());
      }
      return;
    }
    case PluginAction::Deactivate: {
      DOVU_LOGI("Deactivating plugin: {}", config_.plugin_name);
      auto deactivated = device_->deactivatePlugin(config_.plugin_name);
      if (deactivated) {
        DOVU_LOGI("Plugin '{}' deactivated successfully", config_.plugin_name);
      } else {
        fail("Error deactivating plugin: {}", deactivated.error());
      }
      return;
    }
    default:
      return;
  }
}

void App::handleDataQualityStats() {
  auto stats = device_->getDataQualityStats();
  if (stats) {
    DOVU_LOGI("{}", *stats);
  } else {
    fail("Error getting data quality stats: {}", stats.error());
  }
}

} // namespace pelmora::cli

// Multi-device start and stop: every reachable pair of glasses started
// together under one time-domain mapping (one broadcaster, the others
// receivers), recorded as a session, rolled back as a whole when one fails.
#include <projects/pelmora/client_sdk/cli/App.h>

#include <algorithm>

#include <fmt/format.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/cli/CliLib.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:App");

namespace pelmora::cli {
namespace {

using sdk::TimeDomainMappingConfig;
using sdk::TimeDomainMappingMode;

const char* lowerWord(SessionType type) {
  return type == SessionType::Recording ? "recording" : "streaming";
}
const char* capitalWord(SessionType type) {
  return type == SessionType::Recording ? "Recording" : "Streaming";
}

TimeDomainMappingConfig tdmSessionDefaults() {
  TimeDomainMappingConfig tdm;
  tdm.mode = TimeDomainMappingMode::BROADCASTER;
  tdm.rate_hz = 2.0F;
  return tdm;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += separator;
    }
    out += part;
  }
  return out;
}

} // namespace

DeviceRoles App::selectBroadcasterAndReceivers(const std::vector<std::string>& sortedSerials,
                                               const std::string& wantedBroadcaster, bool tdmDisabled,
                                               bool externalBroadcaster) {
  DeviceRoles roles;
  if (tdmDisabled || externalBroadcaster) {
    roles.receivers = sortedSerials;
    return roles;
  }
  if (sortedSerials.empty()) {
    DOVU_FATAL("No devices to select a time domain mapping broadcaster from");
  }
  roles.broadcaster = wantedBroadcaster.empty() ? sortedSerials.front() : wantedBroadcaster;
  for (const auto& serial : sortedSerials) {
    if (serial != roles.broadcaster) {
      roles.receivers.push_back(serial);
    }
  }
  return roles;
}

std::optional<sdk::TimeDomainMappingDeviceCountry> App::fetchDeviceCountry(
    const std::string& serial, const std::shared_ptr<sdk::IDevice>& device) {
  if (!device) {
    fail("Cannot start time-domain-mapping: failed to read country code from glasses {}: {}", serial,
         "not connected");
    return std::nullopt;
  }
  auto status = device->status();
  if (!status) {
    fail("Cannot start time-domain-mapping: failed to read country code from glasses {}: {}", serial,
         status.error().message);
    return std::nullopt;
  }
  if (status->country_code.empty()) {
    DOVU_LOGW("Device {} reports no country code (no active Vesk app session pushing one).", serial);
  }
  return sdk::TimeDomainMappingDeviceCountry{serial, status->country_code};
}

App::CanonicalizedDeviceCountries App::canonicalizeDeviceCountries(
    const std::vector<sdk::TimeDomainMappingDeviceCountry>& countries) {
  CanonicalizedDeviceCountries out;
  out.countries = countries;
  std::string known;
  for (const auto& entry : countries) {
    bool missing = entry.country_code.empty() || entry.country_code == "00";
    if (missing) {
      out.inferred_serials.push_back(entry.serial);
    } else if (known.empty()) {
      known = entry.country_code;
    }
  }
  if (!out.inferred_serials.empty() && !known.empty()) {
    for (auto& entry : out.countries) {
      if (entry.country_code.empty() || entry.country_code == "00") {
        entry.country_code = known;
      }
    }
    out.inferred_country = known;
  }
  return out;
}

bool App::validateTimeDomainMapping(const std::vector<sdk::TimeDomainMappingDeviceCountry>& countries) {
  if (config_.disable_time_domain_mapping) {
    return true;
  }
  auto completed = canonicalizeDeviceCountries(countries);
  if (!completed.inferred_country.empty()) {
    DOVU_LOGW("Inferring country \"{}\" for {} device(s) (serials: {}) from a sibling that reports one; "
              "multi-device sessions assume all glasses share a regulatory region.",
              completed.inferred_country, completed.inferred_serials.size(), join(completed.inferred_serials, ", "));
  }
  std::optional<std::uint32_t> explicitChannel;
  if (config_.time_domain_mapping && config_.time_domain_mapping_channel_given) {
    explicitChannel = config_.time_domain_mapping->channel_number;
  }
  auto channel = sdk::resolveAndValidateTimeDomainMappingChannel(completed.countries, explicitChannel);
  if (!channel) {
    fail("{}", channel.error().message);
    return false;
  }
  std::vector<std::string> codes;
  for (const auto& entry : completed.countries) {
    prevalidated_countries_[entry.serial] = entry.country_code;
    codes.push_back(entry.country_code);
  }
  if (!config_.time_domain_mapping) {
    config_.time_domain_mapping = tdmSessionDefaults();
  }
  config_.time_domain_mapping->channel_number = *channel;
  if (config_.recording_config.time_domain_mapping_config) {
    config_.recording_config.time_domain_mapping_config->channel_number = *channel;
  }
  if (config_.http_streaming_config.time_domain_mapping_config) {
    config_.http_streaming_config.time_domain_mapping_config->channel_number = *channel;
  }
  DOVU_LOGI("Time domain mapping validated: countries={{{}}}, channel={} (auto-picked={})", join(codes, ","),
            *channel, explicitChannel ? "no" : "yes");
  return true;
}

void App::pushPreValidatedCountryToActiveDevice(const std::string& serial) {
  auto it = prevalidated_countries_.find(serial);
  if (it != prevalidated_countries_.end() && !it->second.empty()) {
    sdk::setPreValidatedTdmCountryCodeIfApplicable(device_.get(), it->second);
  }
}

std::optional<std::string> App::startSingleDevice(const std::shared_ptr<sdk::IDevice>& device,
                                                  const std::string& serial, bool isRecording, bool isBroadcaster) {
  std::optional<TimeDomainMappingConfig> tdm;
  if (!config_.disable_time_domain_mapping) {
    tdm = config_.time_domain_mapping ? *config_.time_domain_mapping : tdmSessionDefaults();
    tdm->mode = isBroadcaster ? TimeDomainMappingMode::BROADCASTER : TimeDomainMappingMode::RECEIVER;
  }
  if (isRecording) {
    sdk::RecordingConfig recording = config_.recording_config;
    if (tdm) {
      recording.time_domain_mapping_config = tdm;
    }
    device->setRecordingConfig(recording);
    auto started = device->startRecording();
    if (!started) {
      fail("Failed to start recording on {}: {}", serial, started.error());
      return std::nullopt;
    }
    return *started;
  }
  sdk::HttpStreamingConfig streaming = config_.http_streaming_config;
  if (tdm) {
    streaming.time_domain_mapping_config = tdm;
  }
  device->setHttpStreamingConfig(streaming);
  auto started = device->startStreaming(false);
  if (!started) {
    fail("Failed to start streaming on {}: {}", serial, started.error());
    return std::nullopt;
  }
  return std::string();
}

void App::rollbackStartedDevices(const std::vector<std::string>& started,
                                 const std::map<std::string, std::string>& discovered, bool isRecording,
                                 const std::string& typeWord) {
  for (const auto& serial : started) {
    auto address = discovered.find(serial);
    if (!connectToDeviceBySerial(serial, address != discovered.end() ? address->second : std::string())) {
      DOVU_LOGE("Rollback: failed to connect to {} to stop", serial);
      continue;
    }
    auto stopped = isRecording ? device_->stopRecording() : device_->stopStreaming();
    if (stopped) {
      DOVU_LOGI("Rollback: {} stopped on {}", typeWord, serial);
    } else {
      DOVU_LOGE("Rollback: failed to stop {} on {}: {}", typeWord, serial, stopped.error());
    }
  }
}

void App::startMultiDeviceAction(SessionType type) {
  const bool isRecording = type == SessionType::Recording;
  const bool tdmDisabled = config_.disable_time_domain_mapping;
  const bool external = config_.external_broadcaster_id != 0;
  ensureBroadcasterIdForMultiDeviceTdm(config_);

  auto discovered = discoverAllDevices();
  if (discovered.empty()) {
    fail("Error: {} devices found to start {}", 0, lowerWord(type));
    return;
  }
  if (discovered.size() == 1) {
    DOVU_LOGW("--all flag was specified but found only {}. Continuing with {}", 1, discovered.begin()->first);
  }
  if (!config_.broadcaster.empty() && discovered.count(config_.broadcaster) == 0) {
    fail("Broadcaster serial {} not found among connected devices", config_.broadcaster);
    return;
  }
  std::vector<std::string> serials;
  for (const auto& [serial, address] : discovered) {
    serials.push_back(serial);
  }
  std::sort(serials.begin(), serials.end());
  DeviceRoles roles = selectBroadcasterAndReceivers(serials, config_.broadcaster, tdmDisabled, external);

  if (!tdmDisabled) {
    std::vector<sdk::TimeDomainMappingDeviceCountry> countries;
    for (const auto& serial : serials) {
      if (!connectToDeviceBySerial(serial, discovered[serial])) {
        fail("Cannot start time-domain-mapping: failed to connect to {} for pre-flight", serial);
        return;
      }
      auto country = fetchDeviceCountry(serial, device_);
      if (!country) {
        return;
      }
      countries.push_back(std::move(*country));
    }
    if (!validateTimeDomainMapping(countries)) {
      return;
    }
  }

  if (!isRecording) {
    auto cert = resolveStreamingCertForSession(config_.http_streaming_config.streaming_cert_name, serials,
                                               config_.http_streaming_config.security_options);
    if (!cert) {
      fail("{}", cert.error());
      return;
    }
    config_.http_streaming_config.streaming_cert_name = *cert;
    DOVU_LOGI("Using shared cert: {}", *cert);
  }

  std::optional<TimeDomainMappingConfig> sessionTdm;
  if (!tdmDisabled) {
    sessionTdm = config_.time_domain_mapping ? *config_.time_domain_mapping : tdmSessionDefaults();
  }
  const std::string profile =
      isRecording ? config_.recording_config.profile_name : config_.http_streaming_config.profile_name;
  const std::string sessionId = session_manager_->createSession(
      type, profile, roles.broadcaster, roles.receivers, sessionTdm,
      isRecording ? std::string() : config_.http_streaming_config.streaming_cert_name);
  if (sessionId.empty()) {
    fail("Failed to create session");
    return;
  }

  DOVU_LOGI("Multi-device {} session: {}", lowerWord(type), sessionId);
  if (!roles.broadcaster.empty()) {
    DOVU_LOGI("  Broadcaster: {}", roles.broadcaster);
    for (const auto& receiver : roles.receivers) {
      DOVU_LOGI("  Receiver: {}", receiver);
    }
  } else {
    if (external) {
      DOVU_LOGI("  External broadcaster ID: {}", config_.external_broadcaster_id);
    }
    for (const auto& serial : serials) {
      DOVU_LOGI("  {}: {}", external ? "Receiver" : "Device", serial);
    }
  }

  std::vector<std::string> order;
  if (!roles.broadcaster.empty()) {
    order.push_back(roles.broadcaster);
  }
  for (const auto& serial : serials) {
    if (serial != roles.broadcaster) {
      order.push_back(serial);
    }
  }
  const char* roleWordWithoutBroadcaster = external ? "receiver" : "device";
  std::vector<std::string> started;
  bool failedStart = false;
  for (const auto& serial : order) {
    auto address = discovered.find(serial);
    if (!connectToDeviceBySerial(serial, address != discovered.end() ? address->second : std::string())) {
      fail("Failed to connect to {}", serial);
      failedStart = true;
      break;
    }
    pushPreValidatedCountryToActiveDevice(serial);
    const bool isBroadcaster = serial == roles.broadcaster;
    auto result = startSingleDevice(device_, serial, isRecording, isBroadcaster);
    if (!result) {
      failedStart = true;
      break;
    }
    if (isRecording && !result->empty()) {
      session_manager_->setRecordingUuid(sessionId, serial, *result);
    }
    DOVU_LOGI("{} started on {} ({})", capitalWord(type), serial,
              roles.broadcaster.empty() ? roleWordWithoutBroadcaster : (isBroadcaster ? "broadcaster" : "receiver"));
    started.push_back(serial);
  }
  if (failedStart) {
    DOVU_LOGE("Multi-device {} failed. Rolling back {} device(s) that already started...", lowerWord(type),
              started.size());
    rollbackStartedDevices(started, discovered, isRecording, lowerWord(type));
    if (session_manager_->deleteSession(sessionId)) {
      DOVU_LOGE("Session {} deleted due to rollback. No time-aligned data was captured", sessionId);
    } else {
      DOVU_LOGE("Session {} could not be deleted during rollback; its file {} describes devices that are no "
                "longer {}",
                sessionId, session_manager_->getSessionFilePath(sessionId), lowerWord(type));
    }
    return;
  }
  if (isRecording) {
    DOVU_LOGI("Session dir: {}", session_manager_->getSessionDir());
  }
}

std::map<std::string, std::string> App::mergeStopTargets(const std::map<std::string, std::string>& discovered,
                                                         const std::set<std::string>& paired) {
  std::map<std::string, std::string> targets = discovered;
  for (const auto& serial : paired) {
    targets.emplace(serial, std::string());
  }
  return targets;
}

std::string App::findLatestActiveSessionForDevices(const std::vector<MultiDeviceSession>& sessions,
                                                   SessionType type, const std::set<std::string>& serials) {
  const MultiDeviceSession* best = nullptr;
  for (const auto& session : sessions) {
    if (session.type != type || !session.stopped_at.empty()) {
      continue;
    }
    bool member = std::any_of(serials.begin(), serials.end(),
                              [&](const std::string& serial) { return session.devices.count(serial) > 0; });
    if (member && (best == nullptr || session.started_at > best->started_at)) {
      best = &session;
    }
  }
  return best != nullptr ? best->session_id : std::string();
}

void App::stopMultiDeviceAction(SessionType type) {
  const bool isRecording = type == SessionType::Recording;
  auto targets = mergeStopTargets(discoverAllDevices(), pairedBleDevices());
  if (targets.empty()) {
    fail("No devices found");
    return;
  }
  std::set<std::string> stoppedSerials;
  std::size_t failures = 0;
  for (const auto& [serial, address] : targets) {
    if (!connectToDeviceBySerial(serial, address)) {
      fail("Failed to connect to device {}", serial);
      ++failures;
      continue;
    }
    auto stopped = isRecording ? device_->stopRecording() : device_->stopStreaming();
    if (stopped) {
      DOVU_LOGI("{} stopped on {}", capitalWord(type), serial);
      stoppedSerials.insert(serial);
    } else {
      fail("Failed to stop {} on {}: {}", lowerWord(type), serial, stopped.error());
      ++failures;
    }
  }
  if (failures > 0 && stoppedSerials.empty()) {
    fail("Could not stop {} on any device. Session NOT marked as stopped — devices may still be running. Retry "
         "with --serial <serial> to stop individual devices",
         lowerWord(type));
    return;
  }
  if (failures > 0) {
    DOVU_LOGW("Stopped {} on {}/{} devices. Some devices may still be running — retry with --serial <serial>",
              lowerWord(type), stoppedSerials.size(), stoppedSerials.size() + failures);
  }
  auto sessionId = findLatestActiveSessionForDevices(session_manager_->listSessions(), type, stoppedSerials);
  if (!sessionId.empty() && session_manager_->stopSession(sessionId)) {
    DOVU_LOGI("Marked session {} as stopped", sessionId);
  }
}

} // namespace pelmora::cli

// The recording half of the application: start, stop, list, describe, delete
// and download recordings on one pair of glasses, the download of a whole
// multi-device session, and the session listings.
#include <projects/pelmora/client_sdk/cli/App.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/common/utils/PelmoraJsonUtils.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:App");

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Glasses asleep: the start is refused until they are worn or powered.
constexpr std::int32_t kDeviceAsleep = 204;

json parseMetadata(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// "recording" -> "start_time", the sort key of the listing; null when it is
// missing or not a number, so that such recordings sort last.
json startTimeOf(const json& metadata) {
  if (metadata.is_object()) {
    auto recording = metadata.find("recording");
    if (recording != metadata.end() && recording->is_object()) {
      auto start = recording->find("start_time");
      if (start != recording->end() && start->is_number()) {
        return *start;
      }
    }
  }
  return json();
}

// One optional field; a member of another JSON type keeps the default.
template <typename T>
void readOptional(const json& object, const std::string& key, T& out) {
  try {
    tryGetJsonField(object, key, out, false, handleJsonErrorMessage);
  } catch (const json::exception&) {
  }
}

std::string localTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    return std::to_string(seconds);
  }
  return fmt::format("{:%Y-%m-%d %H:%M:%S %Z}", local);
}

// A serial names one folder of the download tree: never a path of several parts.
bool isSafeSerial(const std::string& serial) {
  return !serial.empty() && serial.find('/') == std::string::npos && serial.find('\\') == std::string::npos &&
         serial.find("..") == std::string::npos;
}

} // namespace

bool App::handleRecordingAction() {
  const RecordingAction action = config_.recording_action;
  if (action == RecordingAction::None) {
    DOVU_LOGE("Unknown recording action");
    return false;
  }
  if (!device_) {
    const bool runs = (action == RecordingAction::Download && !config_.session_id.empty()) ||
                      action == RecordingAction::SessionsList || action == RecordingAction::SessionsInfo ||
                      ((action == RecordingAction::Start || action == RecordingAction::Stop) && config_.all);
    if (!runs) {
      fail("Cannot perform recording action: not connected to device");
      return true;
    }
  }
  switch (action) {
    case RecordingAction::Start:
      if (config_.all) {
        startMultiDeviceAction(SessionType::Recording);
        return true;
      }
      if (config_.time_domain_mapping && !config_.disable_time_domain_mapping) {
        auto country = fetchDeviceCountry(config_.serial, device_);
        if (!country || !validateTimeDomainMapping({*country})) {
          return true;
        }
        pushPreValidatedCountryToActiveDevice(config_.serial);
      }
      device_->setRecordingConfig(config_.recording_config);
      startRecording();
      return true;
    case RecordingAction::Stop:
      if (config_.all) {
        stopMultiDeviceAction(SessionType::Recording);
        return true;
      }
      device_->setRecordingConfig(config_.recording_config);
      stopRecording();
      return true;
    case RecordingAction::List:
      listRecordings();
      return true;
    case RecordingAction::Info:
      if (!device_->requestRecordingInfo(config_.uuid)) {
        markFailed("Recording " + config_.uuid + " not found");
      }
      return true;
    case RecordingAction::Delete:
      if (auto deleted = device_->requestDeleteRecording(config_.uuid); !deleted) {
        markFailed(fmt::format("Failed to delete recording {}: {}", config_.uuid, deleted.error()));
      }
      return true;
    case RecordingAction::DeleteAll: {
      auto deleted = device_->requestDeleteAllRecordings();
      if (deleted) {
        DOVU_LOGI("All recordings deleted successfully");
      } else {
        fail("Error deleting all recordings: {}", deleted.error());
      }
      return true;
    }
    case RecordingAction::Download: {
      if (!config_.session_id.empty()) {
        downloadMultiRecording();
        return true;
      }
      if (config_.uuid.empty()) {
        fail("recording download requires either --session <id> or a recording uuid");
        return true;
      }
      auto downloaded = device_->requestDownloadRecording(config_.uuid, config_.output);
      if (downloaded) {
        DOVU_LOGI("Recording downloaded successfully");
      } else {
        fail("Error downloading recording: {}", downloaded.error());
      }
      return true;
    }
    case RecordingAction::DownloadAll: {
      auto downloaded = device_->requestDownloadAllRecordings(config_.output);
      if (downloaded) {
        DOVU_LOGI("Recordings downloaded successfully");
      } else {
        fail("Error downloading all recordings: {}", downloaded.error());
      }
      return true;
    }
    case RecordingAction::SessionsList:
      printSessionsList(SessionType::Recording);
      return true;
    case RecordingAction::SessionsInfo:
      printSessionInfo(config_.session_id);
      return true;
    default:
      return false;
  }
}

void App::startRecording() {
  auto started = device_->startRecording();
  if (started) {
    DOVU_LOGI("Recording started successfully");
    return;
  }
  fail("{}", started.error());
  if (static_cast<std::int32_t>(started.error().code) == kDeviceAsleep) {
    DOVU_LOGE("Glasses are asleep. Run `device status`, wear them, or connect power, then retry.");
  }
}

void App::stopRecording() {
  auto stopped = device_->stopRecording();
  if (stopped) {
    DOVU_LOGI("Recording stopped successfully");
  } else {
    fail("{}", stopped.error());
  }
}

void App::listRecordings() {
  DOVU_LOGI("Listing recordings...");
  auto list = device_->listRecordings();
  if (!list) {
    fail("Error listing recordings: {}", list.error());
    return;
  }
  if (list->empty()) {
    DOVU_LOGI("No recordings found");
    return;
  }
  struct Row {
    const vesk::sdk::RecordingInfo* info;
    json metadata;
    json start;
  };
  std::vector<Row> rows;
  rows.reserve(list->size());
  for (const auto& recording : *list) {
    json metadata = parseMetadata(recording.metadata);
    json start = startTimeOf(metadata);
    rows.push_back({&recording, std::move(metadata), std::move(start)});
  }
  // Newest first; a recording without a start time (JSON null) sorts last.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return b.start < a.start; });
  DOVU_LOGI("{:25} {:38} {:14} {:10} {:20}", "Start time", "Recording uuid", "Size (bytes)", "Type", "Name");
  for (const auto& row : rows) {
    std::int64_t startTime = 0;
    std::string type;
    std::string name;
    json recording = row.metadata.is_object() && row.metadata.contains("recording") ? row.metadata["recording"]
                                                                                    : json();
    json client = row.metadata.is_object() && row.metadata.contains("client") ? row.metadata["client"] : json();
    readOptional(recording, "start_time", startTime);
    readOptional(recording, "type", type);
    readOptional(client, "name", name);
    DOVU_LOGI("{:25} {:38} {:>14} {:10} {:20}", localTime(startTime), row.info->name, row.info->size, type, name);
  }
}

void App::downloadMultiRecording() {
  if (config_.session_id.empty()) {
    fail("Session ID required for multi-device download. Use --session <id>");
    return;
  }
  auto session = session_manager_->getSession(config_.session_id);
  if (!session) {
    fail("Session not found: {}", config_.session_id);
    return;
  }
  // The id inside the file names the download folder: it must be a session id too.
  if (session_manager_->getSessionFilePath(session->session_id).empty()) {
    fail("Session file {} holds an invalid session id", config_.session_id);
    return;
  }
  const std::string root = (config_.output.empty() ? std::string(".") : config_.output) + "/" + session->session_id;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    fail("Failed to create download directory {}: {}", root, ec.message());
    return;
  }
  const std::string source = session_manager_->getSessionFilePath(session->session_id);
  const std::string copy = root + "/session.json";
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    DOVU_LOGW("Failed to copy session config from {} to {}: {}", source, copy, ec.message());
  } else {
    DOVU_LOGI("Copied session config to {}", copy);
  }
  DOVU_LOGI("Downloading recordings for session {} to {}", session->session_id, root);
  auto discovered = discoverAllDevices();
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  for (const auto& [serial, entry] : session->devices) {
    if (entry.recording_uuid.empty()) {
      DOVU_LOGW("No recording UUID for device {}. Skipping.", serial);
      ++skipped;
      continue;
    }
    if (!isSafeSerial(serial)) {
      fail("Invalid device serial '{}' — contains path separators", serial);
      ++failed;
      continue;
    }
    auto address = discovered.find(serial);
    if (!connectToDeviceBySerial(serial, address != discovered.end() ? address->second : std::string())) {
      fail("Failed to connect to device {}", serial);
      ++failed;
      continue;
    }
    const std::string folder = root + "/" + serial;
    fs::create_directories(folder, ec);
    if (ec) {
      fail("Failed to create directory for device {}: {}", serial, ec.message());
      ++failed;
      continue;
    }
    DOVU_LOGI("Downloading from device {} (uuid: {})...", serial, entry.recording_uuid);
    auto downloaded = device_->requestDownloadRecording(entry.recording_uuid, folder);
    if (downloaded) {
      ++succeeded;
    } else {
      fail("Download failed on {}: {}", serial, downloaded.error());
      ++failed;
    }
  }
  DOVU_LOGI("Download summary: {} succeeded, {} failed, {} skipped. Files in: {}", succeeded, failed, skipped, root);
}

void App::printSessionsList(SessionType type) {
  const char* word = type == SessionType::Recording ? "recording" : "streaming";
  std::vector<MultiDeviceSession> sessions;
  for (auto& session : session_manager_->listSessions()) {
    if (session.type == type) {
      sessions.push_back(std::move(session));
    }
  }
  if (sessions.empty()) {
    DOVU_LOGI("No multi-device {} sessions found.", word);
    return;
  }
  DOVU_LOGI("Multi-device {} sessions:", word);
  for (const auto& session : sessions) {
    DOVU_LOGI("  {} | {} | {} devices | started: {}", session.session_id, session.profile_name,
              session.devices.size(), session.started_at);
  }
}

void App::printSessionInfo(const std::string& sessionId) {
  auto session = session_manager_->getSession(sessionId);
  if (!session) {
    fail("Session not found: {}", sessionId);
    return;
  }
  DOVU_LOGI("Session: {}", session->session_id);
  DOVU_LOGI("  Profile: {}", session->profile_name);
  if (!session->streaming_cert_name.empty()) {
    DOVU_LOGI("  Streaming cert: {}", session->streaming_cert_name);
  }
  DOVU_LOGI("  Started: {}", session->started_at);
  DOVU_LOGI("  Stopped: {}", session->stopped_at.empty() ? std::string("(active)") : session->stopped_at);
  if (!session->broadcaster.empty()) {
    DOVU_LOGI("  Broadcaster: {}", session->broadcaster);
  } else {
    for (const auto& [serial, device] : session->devices) {
      const auto& tdm = device.time_domain_mapping;
      if (tdm && tdm->mode == sdk::TimeDomainMappingMode::RECEIVER && tdm->broadcaster_id != 0) {
        DOVU_LOGI("  External broadcaster ID: {}", tdm->broadcaster_id);
        break;
      }
    }
  }
  for (const auto& [serial, device] : session->devices) {
    if (serial.empty()) {
      continue;
    }
    std::string line = fmt::format("  Device {}", serial);
    if (device.time_domain_mapping) {
      line += fmt::format(" | role: {}", device.time_domain_mapping->mode == sdk::TimeDomainMappingMode::RECEIVER
                                             ? "receiver"
                                             : "broadcaster");
    }
    if (session->type == SessionType::Recording && !device.recording_uuid.empty()) {
      line += fmt::format(" | recording: {}", device.recording_uuid);
    }
    DOVU_LOGI("{}", line);
  }
}

} // namespace pelmora::cli

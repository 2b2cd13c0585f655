#include <projects/pelmora/client_sdk/cli/SessionManager.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <libraries/logging/Log.h>
#include <projects/pelmora/common/utils/PelmoraJsonUtils.h>
#include <projects/pelmora/common/utils/VeskStateDir.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:SessionManager");

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sdk::TimeDomainMappingConfig;
using sdk::TimeDomainMappingMode;

constexpr std::size_t kMaxSessionIdLength = 40;
constexpr float kDefaultRateHz = 2.0F;

bool isValidSessionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionIdLength) {
    return false;
  }
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') {
      return false;
    }
  }
  return true;
}

template <typename T>
void readField(const json& object, const std::string& key, T& out) {
  tryGetJsonField(object, key, out, false, handleJsonErrorMessage);
}

json toJson(const TimeDomainMappingConfig& tdm) {
  json out = json::object();
  out["broadcasterId"] = tdm.broadcaster_id;
  out["channelNumber"] = tdm.channel_number;
  out["mode"] = tdm.mode == TimeDomainMappingMode::BROADCASTER ? "broadcaster" : "receiver";
  out["rateHz"] = static_cast<double>(tdm.rate_hz);
  return out;
}

json toJson(const MultiDeviceSession& session) {
  json root = json::object();
  root["broadcaster"] = session.broadcaster;
  if (session.devices.empty()) {
    root["devices"] = nullptr;
  } else {
    json devices = json::object();
    for (const auto& [serial, device] : session.devices) {
      json entry = json::object();
      entry["recordingUuid"] = device.recording_uuid;
      if (device.time_domain_mapping) {
        entry["timeDomainMapping"] = toJson(*device.time_domain_mapping);
      }
      devices[serial] = std::move(entry);
    }
    root["devices"] = std::move(devices);
  }
  root["profileName"] = session.profile_name;
  root["receivers"] = session.receivers;
  root["sessionId"] = session.session_id;
  root["startedAt"] = session.started_at;
  root["stoppedAt"] = session.stopped_at;
  if (!session.streaming_cert_name.empty()) {
    root["streamingCertName"] = session.streaming_cert_name;
  }
  root["type"] = sessionTypeToString(session.type);
  return root;
}

TimeDomainMappingConfig tdmDefaults() {
  TimeDomainMappingConfig tdm;
  tdm.mode = TimeDomainMappingMode::RECEIVER;
  tdm.rate_hz = kDefaultRateHz;
  return tdm;
}

std::optional<TimeDomainMappingConfig> readTimeDomainMapping(const json& device) {
  auto nested = device.find("timeDomainMapping");
  if (nested != device.end() && nested->is_object()) {
    TimeDomainMappingConfig tdm = tdmDefaults();
    std::string mode;
    readField(*nested, "broadcasterId", tdm.broadcaster_id);
    readField(*nested, "channelNumber", tdm.channel_number);
    readField(*nested, "mode", mode);
    readField(*nested, "rateHz", tdm.rate_hz);
    tdm.mode = mode == "broadcaster" ? TimeDomainMappingMode::BROADCASTER : TimeDomainMappingMode::RECEIVER;
    return tdm;
  }
  if (!device.contains("role") && !device.contains("subghzChannel") && !device.contains("subghzRateHz")) {
    return std::nullopt;
  }
  // The older form, kept readable for files written by earlier versions.
  TimeDomainMappingConfig tdm = tdmDefaults();
  std::string role;
  readField(device, "role", role);
  readField(device, "subghzChannel", tdm.channel_number);
  readField(device, "subghzRateHz", tdm.rate_hz);
  tdm.mode = role == "broadcaster" ? TimeDomainMappingMode::BROADCASTER : TimeDomainMappingMode::RECEIVER;
  return tdm;
}

} // namespace

std::string sessionTypeToString(SessionType type) {
  switch (type) {
    case SessionType::Recording:
      return "recording";
    case SessionType::Streaming:
      return "streaming";
  }
  return "unknown";
}

SessionType sessionTypeFromString(const std::string& text) {
  return text == "streaming" ? SessionType::Streaming : SessionType::Recording;
}

SessionManager::SessionManager(const std::string& directory)
    : dir_(directory.empty() ? getVeskStateDir("multi-device-session") : directory) {}

std::string SessionManager::sessionFilePath(const std::string& sessionId) const {
  if (!isValidSessionId(sessionId)) {
    DOVU_LOGE("Invalid session ID: {}", sessionId);
    return {};
  }
  return dir_ + "/" + sessionId + ".json";
}

std::string SessionManager::getSessionFilePath(const std::string& sessionId) const {
  return sessionFilePath(sessionId);
}

std::string SessionManager::generateSessionId() {
  std::random_device source;
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(source() & 0xFF);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string SessionManager::nowIso8601() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%FT%TZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
}

std::string SessionManager::createSession(SessionType type, const std::string& profileName,
                                          const std::string& broadcaster, const std::vector<std::string>& receivers,
                                          const std::optional<TimeDomainMappingConfig>& timeDomainMapping,
                                          const std::string& streamingCertName) {
  for (const auto& receiver : receivers) {
    if (receiver == broadcaster) {
      DOVU_LOGE("Broadcaster serial {} cannot also be a receiver", broadcaster);
      return {};
    }
  }
  MultiDeviceSession session;
  session.session_id = generateSessionId();
  session.type = type;
  session.profile_name = profileName;
  session.streaming_cert_name = streamingCertName;
  session.broadcaster = broadcaster;
  session.receivers = receivers;
  session.started_at = nowIso8601();
  auto entry = [&](const std::string& serial, TimeDomainMappingMode mode) {
    DeviceSessionInfo device;
    device.serial = serial;
    if (timeDomainMapping) {
      device.time_domain_mapping = *timeDomainMapping;
      device.time_domain_mapping->mode = mode;
    }
    session.devices[serial] = std::move(device);
  };
  if (!broadcaster.empty()) {
    entry(broadcaster, TimeDomainMappingMode::BROADCASTER);
  }
  for (const auto& receiver : receivers) {
    entry(receiver, TimeDomainMappingMode::RECEIVER);
  }
  if (!saveSession(session)) {
    DOVU_LOGE("Failed to save session {}", session.session_id);
    return {};
  }
  DOVU_LOGI("Created multi-device session {} with {} devices in {}", session.session_id, session.devices.size(),
            dir_);
  return session.session_id;
}

bool SessionManager::saveSession(const MultiDeviceSession& session) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    DOVU_LOGE("Failed to create session directory {}: {}", dir_, ec.message());
    return false;
  }
  std::string path = sessionFilePath(session.session_id);
  if (path.empty()) {
    return false;
  }
  std::string text;
  try {
    text = toJson(session).dump(2);
  } catch (const json::exception& e) {
    // A text field that is not valid UTF-8 cannot be written as JSON.
    DOVU_LOGE("Failed to write session file: {} ({})", path, e.what());
    return false;
  }
  const std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) {
    DOVU_LOGE("Failed to open session file for writing: {}", tmp);
    return false;
  }
  out << text;
  out.close();
  if (!out) {
    DOVU_LOGE("Failed to write session file: {}", tmp);
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    DOVU_LOGE("Failed to rename session file {} to {}: {}", tmp, path, ec.message());
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  return true;
}

std::optional<MultiDeviceSession> SessionManager::loadSession(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  MultiDeviceSession session;
  try {
    json root = json::parse(in, nullptr, true, false);
    std::string type;
    readField(root, "sessionId", session.session_id);
    readField(root, "type", type);
    session.type = sessionTypeFromString(type);
    readField(root, "profileName", session.profile_name);
    if (root.is_object() && root.contains("streamingCertName")) {
      readField(root, "streamingCertName", session.streaming_cert_name);
    }
    readField(root, "broadcaster", session.broadcaster);
    readField(root, "receivers", session.receivers);
    readField(root, "startedAt", session.started_at);
    readField(root, "stoppedAt", session.stopped_at);
    if (root.is_object()) {
      auto devices = root.find("devices");
      if (devices != root.end() && devices->is_object()) {
        for (const auto& [serial, member] : devices->items()) {
          DeviceSessionInfo device;
          device.serial = serial;
          readField(member, "recordingUuid", device.recording_uuid);
          if (member.is_object()) {
            device.time_domain_mapping = readTimeDomainMapping(member);
          }
          session.devices[serial] = std::move(device);
        }
      }
    }
  } catch (const json::exception& e) {
    DOVU_LOGE("Failed to parse session file {}: {}", path, e.what());
    return std::nullopt;
  }
  if (session.session_id.empty()) {
    return std::nullopt;
  }
  return session;
}

std::optional<MultiDeviceSession> SessionManager::getSession(const std::string& sessionId) const {
  std::string path = sessionFilePath(sessionId);
  if (path.empty()) {
    return std::nullopt;
  }
  return loadSession(path);
}

bool SessionManager::stopSession(const std::string& sessionId) {
  auto session = getSession(sessionId);
  if (!session) {
    DOVU_LOGE("Session not found: {}", sessionId);
    return false;
  }
  session->stopped_at = nowIso8601();
  return saveSession(*session);
}

bool SessionManager::deleteSession(const std::string& sessionId) {
  std::string path = sessionFilePath(sessionId);
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  bool removed = fs::remove(path, ec);
  return removed && !ec;
}

void SessionManager::setRecordingUuid(const std::string& sessionId, const std::string& serial,
                                      const std::string& uuid) {
  auto session = getSession(sessionId);
  if (!session) {
    DOVU_LOGE("Session not found: {}", sessionId);
    return;
  }
  auto device = session->devices.find(serial);
  if (device == session->devices.end()) {
    DOVU_LOGE("Device {} not found in session {}", serial, sessionId);
    return;
  }
  device->second.recording_uuid = uuid;
  if (!saveSession(*session)) {
    DOVU_LOGE("Failed to persist recording UUID for device {} in session {}", serial, sessionId);
  }
}

std::vector<MultiDeviceSession> SessionManager::listSessions() const {
  std::vector<MultiDeviceSession> out;
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) {
    return out;
  }
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    DOVU_LOGE("Failed to list session directory {}: {}", dir_, ec.message());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      DOVU_LOGE("Failed to list session directory {}: {}", dir_, ec.message());
      break;
    }
    if (it->path().extension() != ".json") {
      continue;
    }
    if (auto session = loadSession(it->path().string())) {
      out.push_back(std::move(*session));
    }
  }
  return out;
}

} // namespace pelmora::cli

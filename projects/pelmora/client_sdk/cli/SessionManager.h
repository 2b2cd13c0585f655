// The store of multi-device sessions: one JSON file per session, named by its
// id, in "multi-device-session" under the user's state directory. A session
// groups the glasses started together (one time-domain-mapping broadcaster,
// receivers) so that later runs can stop it, list it and download its
// recordings. Files are replaced through a temporary file and a rename, so a
// reader never sees half a session.
//
//   pelmora::cli::SessionManager store("");   // the default directory
//   auto id = store.createSession(SessionType::Recording, "profile8", "A", {"B"}, tdm, "");
//   store.setRecordingUuid(id, "A", uuid);
//   store.stopSession(id);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>

namespace pelmora::cli {

enum class SessionType : std::int32_t { Recording = 0, Streaming = 1 };

// "recording", "streaming", else "unknown".
std::string sessionTypeToString(SessionType type);
// Streaming only for exactly "streaming".
SessionType sessionTypeFromString(const std::string& text);

struct DeviceSessionInfo {
  std::string serial;
  std::string recording_uuid;
  std::optional<sdk::TimeDomainMappingConfig> time_domain_mapping;
};

struct MultiDeviceSession {
  std::string session_id;
  SessionType type = SessionType::Recording;
  std::string profile_name;
  std::string streaming_cert_name;
  std::string broadcaster;
  std::vector<std::string> receivers;
  std::map<std::string, DeviceSessionInfo> devices;
  std::string started_at;
  std::string stopped_at; // empty while active
};

class SessionManager {
 public:
  // An empty directory selects the default one under the state directory.
  explicit SessionManager(const std::string& directory);

  const std::string& getSessionDir() const { return dir_; }
  // The file of the session, or "" when the id is not 1-40 hex digits and '-'.
  std::string getSessionFilePath(const std::string& sessionId) const;
  // The new session's id, or "" (logged) when it could not be written or the
  // broadcaster is also listed as a receiver.
  std::string createSession(SessionType type, const std::string& profileName, const std::string& broadcaster,
                            const std::vector<std::string>& receivers,
                            const std::optional<sdk::TimeDomainMappingConfig>& timeDomainMapping,
                            const std::string& streamingCertName);
  // Writes the whole session; false (logged) on any failure, the previous file then unchanged.
  bool saveSession(const MultiDeviceSession& session);
  bool stopSession(const std::string& sessionId);
  std::optional<MultiDeviceSession> getSession(const std::string& sessionId) const;
  bool deleteSession(const std::string& sessionId);
  void setRecordingUuid(const std::string& sessionId, const std::string& serial, const std::string& uuid);
  std::optional<MultiDeviceSession> loadSession(const std::string& path) const;
  // Every readable session of the directory, in directory order.
  std::vector<MultiDeviceSession> listSessions() const;

  static std::string generateSessionId();
  static std::string nowIso8601();

 private:
  std::string sessionFilePath(const std::string& sessionId) const;

  std::string dir_;
};

} // namespace pelmora::cli

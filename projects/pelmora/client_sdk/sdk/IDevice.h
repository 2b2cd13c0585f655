// One connected pair of second-generation glasses. The device client hands
// it out on connect; every operation sends a request through the client's
// controller and blocks the calling thread until the request has completed
// or failed (bounded by the request's own 20 s per attempt).
//
//   auto device = client->connect(target).value();
//   auto info = device->info();      // tl::expected<vesk::sdk::DeviceInfo, Error>
//   if (!info) fmt::print("{}\n", info.error());
//
// Operations are declared in a fixed order; further device operations take
// their places after these as they are added.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/DeviceRecords.h>
#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/pelmora/client_sdk/sdk/DeviceContentRecords.h>
#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>

#include <memory>

namespace pelmora_proto {
class WifiHotspotStatusResponse;
} // namespace pelmora_proto

namespace pelmora::sdk {
struct DeviceSessionState;
struct HttpStreamingConfig;
struct RecordingConfig;
struct RecordingState;
struct StreamingInfo;
struct WebRtcStreamingConfig;
} // namespace pelmora::sdk

namespace pelmora::sdk {

class IDevice {
 public:
  template <typename T>
  using Result = tl::expected<T, vesk::sdk::Error<vesk::sdk::ErrorCode>>;

  virtual ~IDevice() = default;
  // The connection's name in the client: the serial the glasses reported.
  virtual std::string connectionId() const = 0;
  // Asks the glasses for their identity. InternalError "Connection not
  // found" once the device was disconnected.
  virtual Result<vesk::sdk::DeviceInfo> info() = 0;
  virtual Result<vesk::sdk::DeviceStatus> status() = 0;
  // The serial, without asking the glasses.
  virtual Result<std::string> serial() = 0;
  // Not provided by this generation: success with an empty text.
  virtual Result<std::string> factoryCalibrationJson() = 0;

  // Wi-Fi as a station. The glasses answering WifiNoInternet to a connect or
  // keep-on is success: hotspots and private networks have no internet.
  // With authentication NONE an empty password is sent, whatever is passed;
  // the user name is sent only for EAP (and unknown, which means EAP).
  virtual Result<void> connectWifi(const std::string& ssid, const std::string& password,
                                   WifiAuthentication authentication, bool hidden, const std::string& userName,
                                   bool disableOtherNetworks, bool skipInternetCheck) = 0;
  virtual Result<WifiStatus> wifiStatus() = 0;
  virtual Result<void> forgetWifi(const std::string& ssid) = 0;
  virtual Result<void> keepWifiOn(bool keepConnected) = 0;
  virtual Result<WifiScanResult> scanWifi() = 0;
  // The glasses' own hotspot: on or off with the given band and bandwidth.
  virtual Result<void> enableWifiHotspot(const WifiHotspotConfig& config) = 0;
  // The reply as the glasses sent it, passphrase included.
  virtual Result<pelmora_proto::WifiHotspotStatusResponse> wifiHotspotStatus() = 0;

  // Streaming certificates on the glasses: a fresh set made on the host (in
  // the directory of the stored HTTP configuration), a given set, or removal.
  virtual Result<void> installStreamingCerts() = 0;
  virtual Result<void> installStreamingCerts(const StreamingCertsPem& pem) = 0;
  virtual Result<void> uninstallStreamingCerts() = 0;
  // Starts the stored streaming configuration's session (see
  // SessionRecords.h); `record` is for WebRTC only. HTTP streaming installs a
  // certificate set first when the configuration names none.
  virtual Result<void> startStreaming(bool record) = 0;
  virtual Result<void> stopStreaming() = 0;
  // At most one streaming configuration is kept: setting one drops the other.
  virtual void setHttpStreamingConfig(const HttpStreamingConfig& config) = 0;
  virtual std::shared_ptr<HttpStreamingConfig> httpStreamingConfig() const = 0;
  virtual void setWebRtcStreamingConfig(const WebRtcStreamingConfig& config) = 0;
  virtual std::shared_ptr<WebRtcStreamingConfig> webRtcStreamingConfig() const = 0;
  virtual void setNtpSync(bool enabled) = 0;
  virtual bool ntpSync() const = 0;

  // Audio output. Each is one request the glasses accept or refuse; texts
  // and file names are passed as given.
  virtual Result<void> renderTts(const std::string& text) = 0;
  virtual Result<void> stopTts() = 0;
  virtual Result<void> playAudioFile(const std::string& file, bool loop) = 0;
  virtual Result<void> stopAudioFile() = 0;
  // Sends only the fields that are set; with none set nothing is sent.
  virtual Result<void> setSpatializerConfig(const AudioSpatializerConfig& config) = 0;

  // Updates over the air and plug-ins. An empty plug-in name is BadArgument.
  virtual Result<bool> getOtaEnabled() = 0;
  virtual Result<void> setOtaEnabled(bool enabled) = 0;
  virtual Result<void> activatePlugin(const std::string& pluginName, const std::string& configurationJson) = 0;
  virtual Result<void> deactivatePlugin(const std::string& pluginName) = 0;

  // Recording sessions. The configuration is kept for every later start; its
  // recording type is always sent as prototype. startRecording returns the
  // new recording's name once the glasses report the session started.
  virtual void setRecordingConfig(const RecordingConfig& config) = 0;
  virtual Result<std::string> startRecording() = 0;
  virtual Result<void> stopRecording() = 0;

  // Recordings stored on the glasses, in the glasses' order.
  virtual Result<std::vector<vesk::sdk::RecordingInfo>> listRecordings() = 0;

  // The glasses' session state, read anew by every call.
  virtual Result<bool> isRecording() = 0;
  virtual Result<RecordingState> getRecordingState() = 0;
  virtual Result<bool> isStreaming() = 0;
  virtual Result<StreamingInfo> getStreamingInfo() = 0;
  virtual Result<DeviceSessionState> getDeviceSessionState() = 0;
  virtual Result<std::string> getDataQualityStats() = 0;

  // Logs the recording's size and metadata; RecordingNotFound when not listed.
  virtual Result<void> requestRecordingInfo(const std::string& uuid) = 0;
  virtual Result<void> requestDeleteRecording(const std::string& uuid) = 0;
  // These three need the recording-manager service (not over BLE).
  virtual Result<void> requestDownloadRecording(const std::string& uuid, const std::string& outputPath) = 0;
  virtual Result<void> requestDownloadAllRecordings(const std::string& outputFolder) = 0;
  virtual Result<void> requestDeleteAllRecordings() = 0;
  // The first thumbnail of a recording into `outputPath` (a file, or a
  // folder when it ends with a separator; empty: the working directory).
  virtual Result<void> requestDownloadThumbnail(const std::string& uuid, const std::string& outputPath) = 0;
  virtual Result<void> requestDownloadAllThumbnails(const std::string& uuid, const std::string& outputFolder) = 0;
  virtual void setFileConflictAction(FileConflictAction action) = 0;

  // Data-flow profiles: the lists "cloud", "native" and "user"; the user
  // list is edited by listing it and sending it back whole.
  virtual Result<std::map<std::string, DataFlowProfileList>> deviceProfiles() = 0;
  virtual Result<std::map<std::string, DataFlowProfileList>> deviceExternalProfiles() = 0;
  virtual Result<void> setDataFlowProfiles(const std::string& jsonPath) = 0;
  virtual Result<void> addDataFlowProfile(const std::string& jsonPath) = 0;
  virtual Result<void> removeDataFlowProfile(const std::string& name) = 0;
  // The profile (user, then cloud, then native list) as indented JSON.
  virtual Result<std::string> getDataFlowProfile(const std::string& name) = 0;
};

} // namespace pelmora::sdk

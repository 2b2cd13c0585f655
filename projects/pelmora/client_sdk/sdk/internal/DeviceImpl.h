// The device object of one connection: it names its connection by id and
// sends each operation through the shared device controller. Made only by
// the controller's connect road.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>
#include <projects/pelmora/proto/Schema.h>
#include <zelko/coro/Task.h>
#include <zelko/futures/Future.h>

namespace pelmora {
class RecordingClientWrapper;
} // namespace pelmora
namespace vesk::sdk::internal {
class Factory;
} // namespace vesk::sdk::internal

namespace pelmora::sdk {
class DeviceController;
} // namespace pelmora::sdk

namespace pelmora::sdk::internal {

class DeviceImpl : public IDevice, public std::enable_shared_from_this<DeviceImpl> {
 public:
  using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;

  // Attempts of every request unless an operation says otherwise.
  static constexpr int kAttempts = 3;
  // The figure handed to the blocking wait (it never cuts a request short).
  static constexpr std::chrono::seconds kWaitFigure{20};

  ~DeviceImpl() override;

  std::string connectionId() const override;
  Result<vesk::sdk::DeviceInfo> info() override;
  Result<vesk::sdk::DeviceStatus> status() override;
  Result<std::string> serial() override;
  Result<std::string> factoryCalibrationJson() override;

  // Wi-Fi and hotspot (DeviceWifi.cpp).
  Result<void> connectWifi(const std::string& ssid, const std::string& password, WifiAuthentication authentication,
                           bool hidden, const std::string& userName, bool disableOtherNetworks,
                           bool skipInternetCheck) override;
  Result<WifiStatus> wifiStatus() override;
  Result<void> forgetWifi(const std::string& ssid) override;
  Result<void> keepWifiOn(bool keepConnected) override;
  Result<WifiScanResult> scanWifi() override;
  Result<void> enableWifiHotspot(const WifiHotspotConfig& config) override;
  Result<pelmora_proto::WifiHotspotStatusResponse> wifiHotspotStatus() override;

  // Streaming (DeviceStreaming.cpp).
  Result<void> installStreamingCerts() override;
  Result<void> installStreamingCerts(const StreamingCertsPem& pem) override;
  Result<void> uninstallStreamingCerts() override;
  Result<void> startStreaming(bool record) override;
  Result<void> stopStreaming() override;
  void setHttpStreamingConfig(const HttpStreamingConfig& config) override;
  std::shared_ptr<HttpStreamingConfig> httpStreamingConfig() const override;
  void setWebRtcStreamingConfig(const WebRtcStreamingConfig& config) override;
  std::shared_ptr<WebRtcStreamingConfig> webRtcStreamingConfig() const override;
  void setNtpSync(bool enabled) override;
  bool ntpSync() const override;

  // Recording sessions and state (DeviceRecording.cpp).
  void setRecordingConfig(const RecordingConfig& config) override;
  Result<std::string> startRecording() override;
  Result<void> stopRecording() override;
  Result<bool> isRecording() override;
  Result<RecordingState> getRecordingState() override;
  Result<bool> isStreaming() override;
  Result<StreamingInfo> getStreamingInfo() override;
  Result<DeviceSessionState> getDeviceSessionState() override;
  Result<std::string> getDataQualityStats() override;

  // Audio, updates and plug-ins (DeviceAudioAndPlugins.cpp).
  Result<void> renderTts(const std::string& text) override;
  Result<void> stopTts() override;
  Result<void> playAudioFile(const std::string& file, bool loop) override;
  Result<void> stopAudioFile() override;
  Result<void> setSpatializerConfig(const AudioSpatializerConfig& config) override;
  Result<bool> getOtaEnabled() override;
  Result<void> setOtaEnabled(bool enabled) override;
  Result<void> activatePlugin(const std::string& pluginName, const std::string& configurationJson) override;
  Result<void> deactivatePlugin(const std::string& pluginName) override;

  // Recordings and thumbnails on the glasses (DeviceRecordings.cpp).
  Result<std::vector<vesk::sdk::RecordingInfo>> listRecordings() override;
  Result<void> requestRecordingInfo(const std::string& uuid) override;
  Result<void> requestDeleteRecording(const std::string& uuid) override;
  Result<void> requestDownloadRecording(const std::string& uuid, const std::string& outputPath) override;
  Result<void> requestDownloadAllRecordings(const std::string& outputFolder) override;
  Result<void> requestDeleteAllRecordings() override;
  Result<void> requestDownloadThumbnail(const std::string& uuid, const std::string& outputPath) override;
  Result<void> requestDownloadAllThumbnails(const std::string& uuid, const std::string& outputFolder) override;
  void setFileConflictAction(FileConflictAction action) override;

  // Data-flow profiles (DeviceProfiles.cpp).
  Result<std::map<std::string, DataFlowProfileList>> deviceProfiles() override;
  Result<std::map<std::string, DataFlowProfileList>> deviceExternalProfiles() override;
  Result<void> setDataFlowProfiles(const std::string& jsonPath) override;
  Result<void> addDataFlowProfile(const std::string& jsonPath) override;
  Result<void> removeDataFlowProfile(const std::string& name) override;
  Result<std::string> getDataFlowProfile(const std::string& name) override;

  // Request builders of the audio, update and plug-in operations.
  zelko::SemiFuture<Result<void>> requestRenderTts(const std::string& connectionId, const std::string& text);
  zelko::SemiFuture<Result<void>> requestStopTts(const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestPlayAudioFile(const std::string& connectionId, const std::string& file,
                                                       bool loop);
  zelko::SemiFuture<Result<void>> requestStopAudioFile(const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestSetSpatializerConfig(const std::string& connectionId,
                                                              const AudioSpatializerConfig& config);
  zelko::SemiFuture<Result<bool>> requestOtaGetEnabled(const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestOtaSetEnabled(const std::string& connectionId, bool enable);
  zelko::SemiFuture<Result<void>> requestActivatePlugin(const std::string& connectionId, const std::string& pluginName,
                                                        const std::string& configurationJson);
  zelko::SemiFuture<Result<void>> requestDeactivatePlugin(const std::string& connectionId,
                                                          const std::string& pluginName);

  // Thumbnails of one recording into `folder` (empty: "."); at most
  // `maxCount` of them (0 or less: all), under `fileName` when not empty.
  // Returns how many were written; single failures are logged and skipped.
  Result<int> downloadThumbnailsImpl(const std::string& uuid, const std::string& folder, int maxCount,
                                     const std::string& fileName);

  // The glasses' three profile lists as received.
  Result<pelmora_proto::DataFlowProfileListResponse> listDataFlowProfilesSync();
  // Replaces the user list by the one in the JSON file (hash as the file gives it).
  zelko::SemiFuture<Result<void>> requestSetDataFlowProfiles(const std::string& connectionId,
                                                             const std::string& jsonPath);

  zelko::SemiFuture<Result<vesk::sdk::DeviceInfo>> requestHmdVersion(const std::string& connectionId);
  zelko::SemiFuture<Result<vesk::sdk::DeviceStatus>> requestHmdStatus(const std::string& connectionId);
  zelko::SemiFuture<Result<pelmora_proto::SessionStateResponse>> requestRecordingState(
      const std::string& connectionId, int attempts);
  void setPreValidatedTdmCountryCode(std::string countryCode);
  // Validates `config` for this glasses' region (the pre-validated country,
  // taken once, or the one the glasses report) and writes the request's
  // sub-GHz part. `kind` ("recording", "streaming") only names the session
  // in messages. (DeviceTimeDomainMapping.cpp)
  Result<void> attachValidatedSubGhzConfig(const std::string& connectionId, const TimeDomainMappingConfig& config,
                                           std::string_view kind, pelmora_proto::StartSessionRequest& request);

  // Fills the request's recording part from the stored configuration.
  Result<void> attachRecordingConfigToRequest(pelmora_proto::StartSessionRequest& request);
  zelko::SemiFuture<Result<void>> requestStartRecordingSession(const std::string& connectionId);

  Result<void> setupStreamingCerts();
  zelko::SemiFuture<Result<void>> requestStartStreamingSession(const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestStartWebRtcStreamingSession(const std::string& connectionId, bool record);
  zelko::SemiFuture<Result<void>> requestInstallStreamingCerts(const std::string& connectionId,
                                                               const StreamingCertsPem& pem);
  zelko::SemiFuture<Result<void>> requestUninstallStreamingCerts(const std::string& connectionId);

  zelko::SemiFuture<Result<void>> requestWifiConnect(const std::string& connectionId, const std::string& ssid,
                                                     const std::string& password, WifiAuthentication authentication,
                                                     bool hidden, const std::string& userName,
                                                     bool disableOtherNetworks, bool skipInternetCheck);
  zelko::SemiFuture<Result<WifiStatus>> requestWifiStatus(const std::string& connectionId);
  zelko::SemiFuture<Result<void>> requestWifiForget(const std::string& connectionId, const std::string& ssid);
  zelko::SemiFuture<Result<void>> requestWifiKeepOn(const std::string& connectionId, bool keepConnected);
  zelko::SemiFuture<Result<WifiScanResult>> requestWifiScan(const std::string& connectionId);

  // Session exchange. A streaming session over the USB network is sent with
  // one attempt; when its link breaks (ConnectionLost or InternalError) the
  // connection is re-established, and a stop is then confirmed by the
  // glasses' session state (5, stopped by request).
  zelko::coro::Task<Result<void>> co_requestStartSession(std::string connectionId,
                                                         pelmora_proto::StartSessionRequest request);
  zelko::coro::Task<Result<void>> co_requestStopSession(std::string connectionId,
                                                        pelmora_proto::StopSessionRequest request);
  // A stop with source SDK.
  zelko::SemiFuture<Result<void>> requestStopSession(const std::string& connectionId);

 protected:
  friend class vesk::sdk::internal::Factory;
  DeviceImpl(std::string connectionId, std::shared_ptr<DeviceController> controller,
             std::shared_ptr<pelmora::RecordingClientWrapper> recordingClient);

 private:
  bool usbStreamingStop() const;
  // After a reconnect: success when the glasses report `expected`, else
  // `failure` "Failed to <verb> session. Current state: N ".
  zelko::coro::Task<Result<void>> co_confirmSessionState(std::string connectionId,
                                                         pelmora_proto::SessionState expected,
                                                         vesk::sdk::ErrorCode failure, const char* verb);

  std::optional<std::string> serial_;
  std::string connectionId_;
  std::shared_ptr<DeviceController> controller_;
  std::shared_ptr<pelmora::RecordingClientWrapper> recordingClient_;
  // At most one of the two is set: storing one drops the other.
  std::shared_ptr<HttpStreamingConfig> httpStreamingConfig_;
  std::shared_ptr<WebRtcStreamingConfig> webRtcStreamingConfig_;
  std::shared_ptr<RecordingConfig> recordingConfig_;
  bool ntpSync_ = false;
  std::string preValidatedTdmCountryCode_;
};

} // namespace pelmora::sdk::internal

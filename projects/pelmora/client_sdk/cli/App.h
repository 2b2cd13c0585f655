// The application object of vesk-zov2-cli: takes the parsed configuration,
// creates the device client, resolves and connects the target glasses and
// performs the one action the command words chose.
//
//   auto app = std::make_shared<pelmora::cli::App>(std::move(config));
//   app->run();
//   return app->failed() ? 1 : 0;
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <projects/pelmora/client_sdk/cli/AppConfig.h>
#include <projects/pelmora/client_sdk/cli/SessionManager.h>
#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>

namespace pelmora::sdk {
class IDevice;
class IDeviceClient;
} // namespace pelmora::sdk

namespace pelmora::cli {

// The time-domain-mapping roles of a multi-device start.
struct DeviceRoles {
  std::string broadcaster; // empty: no device broadcasts
  std::vector<std::string> receivers; // ascending
};

class App {
 public:
  struct BleReachability {
    std::vector<std::string> in_range;
    std::vector<std::string> not_seen;
    std::string heading;
    std::string hint;
  };

  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Performs the one action the configuration selects.
  void run();

  // Whether the run failed: an action's failure, a refused combination of
  // options, a failed connection or nothing done. The exit status follows it.
  bool failed() const { return failed_; }
  // The first failure's message, for the one line on standard error.
  const std::string& failureMessage() const { return failure_message_; }

  // Dispatchers; true when the action was recognised and handled.
  bool handleDeviceClientAction();
  bool handleStreamingAction();
  bool handleRecordingAction();

  // Device resolution and connection.
  std::map<std::string, std::string> discoverAllDevices();
  std::set<std::string> pairedBleDevices();
  bool resolveDevice(sdk::DeviceTarget& target);
  static std::vector<std::string> bleOnlySerials(const std::map<std::string, std::string>& visible,
                                                 const std::set<std::string>& paired);
  bool connectDevice();
  bool connectToDeviceBySerial(const std::string& serial, const std::string& ip);
  static std::vector<std::pair<std::string, bool>> classifyBleReachability(const std::vector<std::string>& paired,
                                                                            const std::vector<std::string>& found);
  BleReachability resolveBleReachability(const std::vector<std::string>& paired);
  bool needsActiveDevice(RecordingAction action) const;

  // Pairing and credentials.
  bool authPair();
  bool authPairBle();
  bool authUnpairBle();
  bool authRemoveBleCreds();
  bool handleAuthAction();
  static std::optional<std::string> resolveUnpairSerial(const std::string& serial,
                                                        const std::set<std::string>& paired);

  // Device actions.
  void listDevices();
  bool handleWifiAction();
  void handleDeviceHotspotAction();
  void hotspotStatus();
  void handleDeviceProfile();
  void deviceProfiles();
  void addDataFlowProfile(const std::string& path);
  void removeDataFlowProfile(const std::string& name);
  void setDataFlowProfiles(const std::string& json);
  // Writes the profile's JSON to `output`, or with a line feed to standard output when `output` is empty.
  void pullDataFlowProfile(const std::string& name, const std::string& output);
  void handleTtsAction();
  void handleOtaAction();
  void otaStatus();
  void handlePluginAction();
  void handleDataQualityStats();

  // Recording actions (RecordingActions.cpp).
  void startRecording();
  void stopRecording();
  void listRecordings();
  void downloadMultiRecording();
  void printSessionsList(SessionType type);
  void printSessionInfo(const std::string& sessionId);

  // Streaming actions and certificates (StreamingActions.cpp).
  void startStreaming(bool withRecording);
  void stopStreaming();
  void installStreamingCerts(const std::optional<sdk::StreamingCertsPem>& certs);
  void uninstallStreamingCerts();
  void installMultiDeviceStreamingCerts();
  // All or nothing: one generated set installed on every serial, rolled back on the first failure.
  tl::expected<std::string, vesk::sdk::Error<vesk::sdk::ErrorCode>> installSharedCertsOnDevices(
      const std::vector<std::string>& serials, sdk::StreamingSecurityOptions options);
  tl::expected<std::string, vesk::sdk::Error<vesk::sdk::ErrorCode>> resolveStreamingCertForSession(
      const std::string& requestedName, const std::vector<std::string>& serials,
      sdk::StreamingSecurityOptions options);

  // Multi-device start and stop (MultiDevice.cpp).
  struct CanonicalizedDeviceCountries {
    std::vector<sdk::TimeDomainMappingDeviceCountry> countries;
    std::string inferred_country;
    std::vector<std::string> inferred_serials;
  };
  void startMultiDeviceAction(SessionType type);
  void stopMultiDeviceAction(SessionType type);
  static DeviceRoles selectBroadcasterAndReceivers(const std::vector<std::string>& sortedSerials,
                                                   const std::string& wantedBroadcaster, bool tdmDisabled,
                                                   bool externalBroadcaster);
  std::optional<sdk::TimeDomainMappingDeviceCountry> fetchDeviceCountry(const std::string& serial,
                                                                        const std::shared_ptr<sdk::IDevice>& device);
  static CanonicalizedDeviceCountries canonicalizeDeviceCountries(
      const std::vector<sdk::TimeDomainMappingDeviceCountry>& countries);
  bool validateTimeDomainMapping(const std::vector<sdk::TimeDomainMappingDeviceCountry>& countries);
  void pushPreValidatedCountryToActiveDevice(const std::string& serial);
  std::optional<std::string> startSingleDevice(const std::shared_ptr<sdk::IDevice>& device, const std::string& serial,
                                               bool isRecording, bool isBroadcaster);
  void rollbackStartedDevices(const std::vector<std::string>& started,
                              const std::map<std::string, std::string>& discovered, bool isRecording,
                              const std::string& typeWord);
  static std::map<std::string, std::string> mergeStopTargets(const std::map<std::string, std::string>& discovered,
                                                             const std::set<std::string>& paired);
  static std::string findLatestActiveSessionForDevices(const std::vector<MultiDeviceSession>& sessions,
                                                       SessionType type, const std::set<std::string>& serials);

  // Replaces the session store; tests point it at a directory of their own.
  void setSessionManager(std::unique_ptr<SessionManager> store) { session_manager_ = std::move(store); }
  // The configuration as the actions left it (they rewrite the connection target).
  const AppConfig& config() const { return config_; }

 private:
  // Logs the failure at Error on the application's channel and marks the run failed.
  template <typename... Args>
  void fail(fmt::format_string<Args...> format, Args&&... args) {
    failWith(fmt::format(format, std::forward<Args>(args)...));
  }
  void failWith(std::string message);
  // Marks the run failed without a further log line; the first message is kept.
  void markFailed(std::string message);

  AppConfig config_;
  std::shared_ptr<sdk::IDeviceClient> device_client_;
  std::shared_ptr<sdk::IDevice> device_;
  std::unique_ptr<SessionManager> session_manager_;
  std::map<std::string, std::string> prevalidated_countries_;
  bool failed_ = false;
  std::string failure_message_;
};

} // namespace pelmora::cli

// The streaming half of the application: HTTPS and WebRTC streams on one pair
// of glasses, streaming certificates, and one certificate set shared by
// several glasses (installed as a unit, rolled back on the first failure).
#include <projects/pelmora/client_sdk/cli/App.h>

#include <fmt/format.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:App");

namespace pelmora::cli {
namespace {

using sdk::StreamingCertHelper;
using CertResult = tl::expected<std::string, vesk::sdk::Error<vesk::sdk::ErrorCode>>;

// Glasses asleep: the start is refused until they are worn or powered.
constexpr std::int32_t kDeviceAsleep = 204;
// The code of an aborted or refused shared-certificate operation.
constexpr auto kCertWorkflowFailed = vesk::sdk::ErrorCode(9);

CertResult certFailure(std::string message) {
  return tl::unexpected(vesk::sdk::Error<vesk::sdk::ErrorCode>{kCertWorkflowFailed, std::move(message)});
}

} // namespace

bool App::handleStreamingAction() {
  const StreamingAction action = config_.streaming_action;
  switch (action) {
    case StreamingAction::None:
      return false;
    case StreamingAction::Profiles:
      DOVU_LOGW("Streaming profiles action to be implemented");
      return false;
    case StreamingAction::SessionsList:
      printSessionsList(SessionType::Streaming);
      return true;
    case StreamingAction::SessionsInfo:
      printSessionInfo(config_.session_id);
      return true;
    default:
      break;
  }
  if (!device_ && !((action == StreamingAction::Start || action == StreamingAction::Stop) && config_.all)) {
    fail("Cannot perform streaming action: not connected to device");
    return true;
  }
  switch (action) {
    case StreamingAction::Start:
      if (config_.all) {
        startMultiDeviceAction(SessionType::Streaming);
      } else if (config_.webrtc) {
        device_->setWebRtcStreamingConfig(config_.webrtc_streaming_config);
        device_->setNtpSync(config_.ntp_sync);
        if (config_.record) {
          device_->setRecordingConfig(config_.recording_config);
        }
        startStreaming(config_.record);
      } else {
        if (config_.time_domain_mapping && !config_.disable_time_domain_mapping) {
          auto country = fetchDeviceCountry(config_.serial, device_);
          if (!country || !validateTimeDomainMapping({*country})) {
            return true;
          }
          pushPreValidatedCountryToActiveDevice(config_.serial);
        }
        device_->setHttpStreamingConfig(config_.http_streaming_config);
        startStreaming(false);
      }
      return true;
    case StreamingAction::Stop:
      if (config_.all) {
        stopMultiDeviceAction(SessionType::Streaming);
        return true;
      }
      if (config_.webrtc) {
        device_->setWebRtcStreamingConfig(config_.webrtc_streaming_config);
      } else {
        device_->setHttpStreamingConfig(config_.http_streaming_config);
      }
      stopStreaming();
      return true;
    case StreamingAction::InstallCerts:
      device_->setHttpStreamingConfig(config_.http_streaming_config);
      installStreamingCerts(config_.user_defined_certs);
      return true;
    case StreamingAction::UninstallCerts:
      device_->setHttpStreamingConfig(config_.http_streaming_config);
      uninstallStreamingCerts();
      return true;
    default:
      return false;
  }
}

void App::startStreaming(bool withRecording) {
  auto started = device_->startStreaming(withRecording);
  if (started) {
    DOVU_LOGI("{}", withRecording ? "Streaming + recording started successfully" : "Streaming started successfully");
    return;
  }
  fail("{}", started.error());
  if (static_cast<std::int32_t>(started.error().code) == kDeviceAsleep) {
    DOVU_LOGE("Glasses are asleep. Run `device status`, wear them, or connect power, then retry.");
  }
  if (config_.ntp_sync) {
    DOVU_LOGE("Note: --ntp-sync was set. If the error above does not explain the failure, the clock sync is one "
              "possible cause -- it requires the device to reach an NTP server over Wi-Fi before the session "
              "starts. Retry without --ntp-sync to rule it out.");
  }
}

void App::stopStreaming() {
  auto& security = config_.http_streaming_config.security_options;
  if (security.use_ephemeral_certs) {
    StreamingCertHelper::ensureLocalStreamingCertsDir(security);
    if (StreamingCertHelper::localStreamingCertsExist(security)) {
      try {
        StreamingCertHelper::removeLocalStreamingCerts(security);
        DOVU_LOGI("Remove local streaming certs {}", security.local_certs_root_path.string());
      } catch (const std::exception& e) {
        fail("Failed to remove local streaming certs {}: {}", security.local_certs_root_path.string(), e.what());
      }
    }
  }
  auto stopped = device_->stopStreaming();
  if (stopped) {
    DOVU_LOGI("Streaming stopped successfully");
  } else {
    fail("{}", stopped.error());
  }
}

void App::installStreamingCerts(const std::optional<sdk::StreamingCertsPem>& certs) {
  tl::expected<void, vesk::sdk::Error<vesk::sdk::ErrorCode>> installed;
  if (certs) {
    DOVU_LOGI("Install user defined cert: {}", certs->cert_name);
    installed = device_->installStreamingCerts(*certs);
  } else {
    DOVU_LOGI("Install auto generated streaming cert.");
    installed = device_->installStreamingCerts();
  }
  if (installed) {
    DOVU_LOGI("successfully installed streaming cert.");
  } else {
    fail("{}", installed.error());
  }
}

void App::uninstallStreamingCerts() {
  auto uninstalled = device_->uninstallStreamingCerts();
  if (uninstalled) {
    DOVU_LOGI("successfully uninstalled streaming cert.");
  } else {
    fail("{}", uninstalled.error());
  }
}

void App::installMultiDeviceStreamingCerts() {
  DOVU_LOGI("Installing streaming certs on {} device(s)", config_.device.size());
  auto name = installSharedCertsOnDevices(config_.device, config_.http_streaming_config.security_options);
  if (name) {
    DOVU_LOGI("Use '--streaming-cert-name {}' with 'streaming start' to stream using these certs.", *name);
  } else {
    fail("{}", name.error());
  }
}

CertResult App::installSharedCertsOnDevices(const std::vector<std::string>& serials,
                                            sdk::StreamingSecurityOptions options) {
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  auto generated = StreamingCertHelper::generateStreamingCerts(options);
  if (!generated) {
    return tl::unexpected(generated.error());
  }
  DOVU_LOGI("Generated streaming certs (certName: {})", generated->cert_name);
  auto discovered = discoverAllDevices();
  auto targetOf = [&discovered](const std::string& serial) {
    auto found = discovered.find(serial);
    return sdk::DeviceTarget{found != discovered.end() ? found->second : std::string(), serial, false};
  };
  std::vector<std::string> installed;
  std::string failure;
  for (const auto& serial : serials) {
    DOVU_LOGI("Installing streaming certs on device: {}", serial);
    auto device = device_client_->connect(targetOf(serial));
    if (!device) {
      failure = fmt::format("Unable to connect to device {}: {}", serial, device.error().message);
      break;
    }
    auto done = (*device)->installStreamingCerts(*generated);
    if (!done) {
      failure = fmt::format("Failed to install streaming certs on device {}: {}", serial, done.error().message);
      break;
    }
    DOVU_LOGI("Successfully installed streaming certs on device {}", serial);
    installed.push_back(serial);
  }
  if (!failure.empty()) {
    DOVU_LOGE("{}", failure);
    if (!installed.empty()) {
      DOVU_LOGW("Atomic rollback: uninstalling cert from {} device(s) that succeeded earlier", installed.size());
      // The device uninstalls through an HTTP configuration naming the set's
      // folder; an ephemeral set must be removable here as well, since the
      // local copy goes below in any case.
      sdk::HttpStreamingConfig rollbackConfig = config_.http_streaming_config;
      rollbackConfig.security_options = options;
      rollbackConfig.security_options.use_ephemeral_certs = false;
      for (const auto& serial : installed) {
        auto device = device_client_->connect(targetOf(serial));
        if (!device) {
          DOVU_LOGW("  rollback: cannot connect to {}; cert remains installed", serial);
          continue;
        }
        (*device)->setHttpStreamingConfig(rollbackConfig);
        auto removed = (*device)->uninstallStreamingCerts();
        if (removed) {
          DOVU_LOGI("  rollback: uninstalled cert from {}", serial);
        } else {
          DOVU_LOGW("  rollback: uninstall on {} failed: {}; cert may remain installed", serial,
                    removed.error().message);
        }
      }
    }
    try {
      StreamingCertHelper::removeLocalStreamingCerts(options);
    } catch (const std::exception& e) {
      DOVU_LOGE("Failed to remove local streaming certs {}: {}", options.local_certs_root_path.string(), e.what());
    }
    return certFailure(fmt::format("Cert install aborted atomically: {}. Rolled back {} prior install(s) and removed "
                                   "local cert files. Re-run after fixing the underlying issue.",
                                   failure, installed.size()));
  }
  DOVU_LOGI("Streaming certs installed on {}/{} device(s)", installed.size(), serials.size());
  DOVU_LOGI("  Cert name: {}", generated->cert_name);
  DOVU_LOGI("  Local certs path: {}", options.local_certs_root_path.string());
  return generated->cert_name;
}

CertResult App::resolveStreamingCertForSession(const std::string& requestedName,
                                               const std::vector<std::string>& serials,
                                               sdk::StreamingSecurityOptions options) {
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  auto installed = StreamingCertHelper::getStreamingCertName(options);
  const std::string folder = options.local_certs_root_path.string();
  if (installed && !requestedName.empty()) {
    if (*installed == requestedName) {
      return requestedName;
    }
    return certFailure(fmt::format(
        "--streaming-cert-name '{}' does not match the cert installed at {}: '{}'. Devices presenting '{}' will "
        "fail TLS handshake. Either re-run 'streaming install-certs --device <SERIAL> [--device <SERIAL>]' to "
        "refresh, or omit --streaming-cert-name to use '{}'.",
        requestedName, folder, *installed, requestedName, *installed));
  }
  if (installed) {
    DOVU_LOGI("Adopting preinstalled cert: {}", *installed);
    return *installed;
  }
  if (!requestedName.empty()) {
    return certFailure(fmt::format(
        "--streaming-cert-name '{}' was specified but no cert is installed at {}. Run 'streaming install-certs "
        "--device <SERIAL> [--device <SERIAL>]' first, or remove the flag to auto-install a shared cert across all "
        "devices.",
        requestedName, folder));
  }
  DOVU_LOGI("No --streaming-cert-name specified and no cert installed — auto-installing shared cert on {} device(s).",
            serials.size());
  auto name = installSharedCertsOnDevices(serials, options);
  if (name) {
    DOVU_LOGI("Auto-installed shared cert: {}", *name);
  }
  return name;
}

} // namespace pelmora::cli

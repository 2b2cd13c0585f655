#include <projects/pelmora/client_sdk/sdk/RecordingManagerConnection.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbController.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>

#include <libraries/logging/Log.h>

#include <charconv>
#include <mutex>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceController");

namespace pelmora::sdk {
namespace {

constexpr std::uint16_t kDefaultRecordingManagerPort = 23456;

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

RecordingClientFactory& factory() {
  static RecordingClientFactory instance; // guarded by factoryMutex()
  return instance;
}

} // namespace

void setRecordingClientFactory(RecordingClientFactory replacement) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factory() = std::move(replacement);
}

zelko::coro::Task<DeviceController::Result<std::shared_ptr<pelmora::RecordingClientWrapper>>>
DeviceController::co_connectToRecordingManager(const DeviceTarget& target) {
  std::uint16_t port = recordingManagerPort_ == 0 ? kDefaultRecordingManagerPort : recordingManagerPort_;
  const std::uint16_t devicePort = port;
  std::string host;

  // The ADB step: a forward of the device-side port; false when it failed.
  auto forward = [this, &target, &host, &port, devicePort]() -> zelko::coro::Task<bool> {
    auto adb = co_await co_ensureAdbController();
    if (!adb) {
      co_return false;
    }
    auto local = co_await (*adb)->co_forwardTcpPort(target.serial, 0, devicePort);
    int localPort = 0;
    if (!local || std::from_chars(local->data(), local->data() + local->size(), localPort).ec != std::errc() ||
        localPort <= 0 || localPort > 65535) {
      co_return false;
    }
    DOVU_LOG_PRINTF(Info, "ADB port forwarding successful: localhost:%d -> device:%d", localPort,
                    static_cast<int>(devicePort));
    host = "127.0.0.1";
    port = static_cast<std::uint16_t>(localPort);
    co_return true;
  };

  if (recordingManagerUseMdns_) {
    DOVU_LOGI("Using mDNS discovery for recording manager");
    auto found = co_await getDeviceServiceInfo(target.serial, kRecordingManagerServiceType);
    if (!found) {
      co_return tl::unexpected(std::move(found.error()));
    }
    host = found->address;
    port = found->port;
  } else if (recordingManagerUseAdb_) {
    DOVU_LOGI("Using ADB port forwarding for recording manager");
    if (!co_await forward()) {
      co_return tl::unexpected(Error{vesk::sdk::ErrorCode(-1), "ADB port forwarding failed for recording manager"});
    }
  } else if (!target.ip.empty()) {
    DOVU_LOGI("Using known device IP {} for recording manager on port {}", target.ip, port);
    host = target.ip;
  } else {
    DOVU_LOGD("Trying mDNS discovery for recording manager");
    auto found = co_await getDeviceServiceInfo(target.serial, kRecordingManagerServiceType);
    if (found) {
      host = found->address;
      port = found->port;
    } else {
      if (target.use_ble) {
        co_return tl::unexpected(std::move(found.error()));
      }
      DOVU_LOGD("mDNS discovery failed, trying ADB port forwarding");
      if (!co_await forward()) {
        co_return tl::unexpected(std::move(found.error()));
      }
    }
  }

  RecordingClientParams params;
  params.host = host;
  params.port = port;
  params.options = recordingClientOptions_;
  if (!target.serial.empty() && vesk::sdk::internal::TlsClientCertHelper::hasClientCerts(target.serial)) {
    const auto dir = vesk::sdk::internal::TlsClientCertHelper::getClientCertPath(target.serial).string();
    params.certPath = dir + vesk::sdk::internal::TlsClientCertHelper::kClientCert;
    params.keyPath = dir + vesk::sdk::internal::TlsClientCertHelper::kClientKey;
  }
  RecordingClientFactory make;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    make = factory();
  }
  co_return make ? make(params) : nullptr;
}

} // namespace pelmora::sdk

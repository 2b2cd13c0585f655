// Wi-Fi station and hotspot operations of the device object. Each is one
// request on the device's control connection; nothing of the device object
// changes. Passwords and passphrases travel only in the request body and are
// never part of a log line.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;

// A station that joined a hotspot or a private network has no internet, and
// the glasses say so; for joining and staying joined that is success.
IDevice::Result<void> acceptNoInternet(IDevice::Result<void> result) {
  if (!result && result.error().code == ErrorCode::WifiNoInternet) {
    DOVU_LOGI(
        "Connected to Wi-Fi but not connected to the internet. This is expected if this is a hotspot or private "
        "network.");
    return {};
  }
  return result;
}

// Closed enumerations cannot hold a number the schema does not name; such a
// number still goes out on the wire under its field number, as given.
template <typename Enum, typename Setter>
void setEnumField(google::protobuf::Message& message, int fieldNumber, std::int32_t value, bool (*isValid)(int),
                  Setter set) {
  if (isValid(value)) {
    set(static_cast<Enum>(value));
  } else {
    message.GetReflection()->MutableUnknownFields(&message)->AddVarint(
        fieldNumber, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
}

} // namespace

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestWifiConnect(
    const std::string& connectionId, const std::string& ssid, const std::string& password,
    WifiAuthentication authentication, bool hidden, const std::string& userName, bool disableOtherNetworks,
    bool skipInternetCheck) {
  DOVU_LOGD("requestWifiConnect");
  pelmora_proto::WifiConnectRequest request;
  request.set_ssid(ssid);
  // The number goes out as given, also 0 and numbers the schema does not name.
  setEnumField<pelmora_proto::WifiAuthentication>(
      request, pelmora_proto::WifiConnectRequest::kAuthFieldNumber, static_cast<std::int32_t>(authentication),
      &pelmora_proto::WifiAuthentication_IsValid, [&](auto v) { request.set_auth(v); });
  switch (authentication) {
    case WifiAuthentication::WifiAuthenticationUnknown:
      DOVU_LOGW("Wifi authentication unknown. Using EAP instead");
      request.set_password(password);
      request.set_username(userName);
      break;
    case WifiAuthentication::NONE:
      // An open network: whatever the caller passed stays here.
      request.set_password(std::string());
      break;
    case WifiAuthentication::EAP:
      request.set_password(password);
      request.set_username(userName);
      break;
    case WifiAuthentication::WPA:
    case WifiAuthentication::WEP:
      request.set_password(password);
      break;
    default:
      break;
  }
  request.set_hidden(hidden);
  request.set_disable_other_network(disableOtherNetworks);
  request.set_skip_internet_check(skipInternetCheck);
  return controller_->sendRequest(connectionId, pelmora_proto::WIFI_CONNECT, request.SerializePartialAsString(),
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<WifiStatus>> DeviceImpl::requestWifiStatus(const std::string& connectionId) {
  DOVU_LOGD("requestWifiStatus");
  return controller_->sendRequest(connectionId, pelmora_proto::WIFI_STATUS, std::string(), &toWifiStatus,
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestWifiForget(const std::string& connectionId,
                                                                       const std::string& ssid) {
  DOVU_LOGD("requestWifiForget");
  pelmora_proto::WifiForgetRequest request;
  request.mutable_network()->set_ssid(ssid);
  return controller_->sendRequest(connectionId, pelmora_proto::WIFI_FORGET, request.SerializePartialAsString(),
                                  kAttempts);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestWifiKeepOn(const std::string& connectionId,
                                                                       bool keepConnected) {
  DOVU_LOGD("requestWifiKeepOn");
  pelmora_proto::WifiKeepConnectedRequest request;
  request.set_keep_connected(keepConnected);
  return controller_->sendRequest(connectionId, pelmora_proto::WIFI_KEEP_CONNECTED,
                                  request.SerializePartialAsString(), kAttempts);
}

zelko::SemiFuture<IDevice::Result<WifiScanResult>> DeviceImpl::requestWifiScan(const std::string& connectionId) {
  DOVU_LOGD("requestWifiScan");
  return controller_->sendRequest(connectionId, pelmora_proto::WIFI_SCAN, std::string(), &toWifiScanResult,
                                  kAttempts);
}

IDevice::Result<void> DeviceImpl::connectWifi(const std::string& ssid, const std::string& password,
                                              WifiAuthentication authentication, bool hidden,
                                              const std::string& userName, bool disableOtherNetworks,
                                              bool skipInternetCheck) {
  DOVU_LOGI("Connecting device to wifi");
  return acceptNoInternet(vesk::sdk::internal::wait(
      requestWifiConnect(connectionId_, ssid, password, authentication, hidden, userName, disableOtherNetworks,
                         skipInternetCheck),
      kWaitFigure));
}

IDevice::Result<WifiStatus> DeviceImpl::wifiStatus() {
  return vesk::sdk::internal::wait(requestWifiStatus(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::forgetWifi(const std::string& ssid) {
  return vesk::sdk::internal::wait(requestWifiForget(connectionId_, ssid), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::keepWifiOn(bool keepConnected) {
  return acceptNoInternet(vesk::sdk::internal::wait(requestWifiKeepOn(connectionId_, keepConnected), kWaitFigure));
}

IDevice::Result<WifiScanResult> DeviceImpl::scanWifi() {
  return vesk::sdk::internal::wait(requestWifiScan(connectionId_), kWaitFigure);
}

IDevice::Result<void> DeviceImpl::enableWifiHotspot(const WifiHotspotConfig& config) {
  DOVU_LOGD("Enable wifi hotspot");
  pelmora_proto::WifiHotspotEnabledSetRequest request;
  request.set_enabled(config.enabled);
  setEnumField<pelmora_proto::WifiBand>(request, pelmora_proto::WifiHotspotEnabledSetRequest::kBandFieldNumber,
                                        config.band, &pelmora_proto::WifiBand_IsValid,
                                        [&](auto v) { request.set_band(v); });
  // Deprecated but required by the schema; the glasses choose the country.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request.set_country_code(std::string());
#pragma GCC diagnostic pop
  setEnumField<pelmora_proto::WifiChannelBandwidth>(
      request, pelmora_proto::WifiHotspotEnabledSetRequest::kBandwidthFieldNumber, config.bandwidth,
      &pelmora_proto::WifiChannelBandwidth_IsValid, [&](auto v) { request.set_bandwidth(v); });
  return vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::WIFI_HOTSPOT_ENABLED_SET,
                               request.SerializePartialAsString(), kAttempts),
      kWaitFigure);
}

IDevice::Result<pelmora_proto::WifiHotspotStatusResponse> DeviceImpl::wifiHotspotStatus() {
  DOVU_LOGD("WifiHotspotStatus");
  return vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::WIFI_HOTSPOT_STATUS, std::string(),
                               &vesk::sdk::internal::identity<pelmora_proto::WifiHotspotStatusResponse>,
                               kAttempts),
      kWaitFigure);
}

} // namespace pelmora::sdk::internal

// The controller's mDNS browse: which glasses announce a service, by serial.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>

#include <projects/pelmora/client_sdk/mdns/MDnsResolver.h>

#include <libraries/logging/Log.h>

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <unordered_map>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceController");

namespace pelmora::sdk {
namespace {

constexpr int kMdnsPort = 5353;
constexpr std::chrono::milliseconds kBrowseWindow{200};

const std::unordered_map<std::string, std::set<std::string>>& acceptedKinds() {
  static const std::unordered_map<std::string, std::set<std::string>> kinds = {
      {DeviceController::kControlServiceType,
       std::set<std::string>(DeviceController::kControlServiceKinds.begin(),
                             DeviceController::kControlServiceKinds.end())},
      {DeviceController::kRecordingManagerServiceType, {"RecordingManager"}},
  };
  return kinds;
}

} // namespace

const std::vector<std::string> DeviceController::kControlServiceKinds = {"VeskControl", "VeskControlTls"};

std::string normalizeMdnsSerial(const std::string& text) {
  const auto open = text.rfind(" (");
  if (open == std::string::npos || text.size() < open + 4 || text.back() != ')') {
    return text;
  }
  for (std::size_t i = open + 2; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return text;
    }
  }
  return text.substr(0, open);
}

zelko::coro::Task<DeviceController::Result<std::map<std::string, DeviceController::ServiceInfo>>>
DeviceController::discoverDevicesThroughMdns(const std::string& serviceType) {
  const auto& accepted = acceptedKinds().at(serviceType);
  std::unordered_map<std::string, mdns::MDnsResolver::ServiceInfo> instances;
  {
    mdns::MDnsResolver resolver(kMdnsPort, std::nullopt, serviceType);
    instances = resolver.discoverServices(kBrowseWindow);
  }
  if (instances.empty()) {
    co_return tl::unexpected(Error{vesk::sdk::ErrorCode(-4),
                                   "Failed to find any devices! Either there are no devices connected over USB or "
                                   "USB networking is not enabled or mDNS port 5353 is not open"});
  }
  std::map<std::string, std::set<std::string>> seenKinds;
  std::map<std::string, ServiceInfo> where;
  for (const auto& [name, info] : instances) {
    DOVU_LOGT("Found service: {} - ip: {}, port: {}", name, info.address, info.port);
    const auto dash = name.find('-');
    const std::string kind = dash == std::string::npos ? name : name.substr(0, dash);
    const std::string serial = normalizeMdnsSerial(dash == std::string::npos ? name : name.substr(dash + 1));
    if (accepted.count(kind) != 0) {
      seenKinds[serial].insert(kind);
    }
    where[serial] = ServiceInfo{info.address, info.port};
  }
  std::map<std::string, ServiceInfo> devices;
  for (const auto& [serial, kinds] : seenKinds) {
    if (kinds.size() == accepted.size()) {
      devices[serial] = where[serial];
    }
  }
  if (devices.empty()) {
    co_return tl::unexpected(Error{vesk::sdk::ErrorCode(-4),
                                   "Failed to find any devices! Either there are no devices connected over USB or "
                                   "USB networking is not enabled or mDNS port 5354 is not open"});
  }
  co_return devices;
}

zelko::coro::Task<DeviceController::Result<std::map<std::string, std::string>>> DeviceController::usbNetworkDevices() {
  auto browsed = co_await discoverDevicesThroughMdns(kControlServiceType);
  if (!browsed) {
    co_return tl::unexpected(std::move(browsed.error()));
  }
  std::map<std::string, std::string> devices;
  for (auto& [serial, info] : *browsed) {
    devices.emplace(serial, std::move(info.address));
  }
  co_return devices;
}

} // namespace pelmora::sdk

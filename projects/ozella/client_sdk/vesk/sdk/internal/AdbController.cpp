#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbController.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbShell.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/AdbText.h>

#include <libraries/logging/Log.h>
#include <zelko/coro/Task.h>

#include <vesk.pb.h>

#include <array>

DOVU_LOG_CHANNEL("VeskSdk:AdbController");

namespace vesk::sdk::internal {
namespace {

constexpr std::array<std::string_view, 3> kAcceptedModels = {"Vesk", "Pelmora", "Vesk_Gen_2"};

AdbDeviceState toDeviceState(const std::string& word) {
  if (word == "unknown") {
    return AdbDeviceState::Unknown;
  }
  if (word == "offline") {
    return AdbDeviceState::Offline;
  }
  if (word == "device") {
    return AdbDeviceState::Device;
  }
  if (word == "sideload") {
    return AdbDeviceState::Sideload;
  }
  DOVU_LOGW("Unsupported device state: {}", word);
  return AdbDeviceState::Unsupported;
}

const char* interfaceName(vesk_proto::StreamingInterface interface) {
  switch (static_cast<int>(interface)) {
    case vesk_proto::USB_RNDIS:
      return "rndis0";
    case vesk_proto::USB_NCM:
      return "usb0";
    default:
      return "UNKNOWN";
  }
}

tl::unexpected<Error<ErrorCode>> noPermissions() {
  return makeUnexpected(ErrorCode::Adb,
                        "Insufficient permissions to access the device over adb. Please follow the troubleshooting "
                        "steps at {} to enable access to the device.",
                        AdbController::kTroubleshootingUrl);
}

tl::unexpected<Error<ErrorCode>> invalid(const char* what, std::string_view text) {
  return makeUnexpected(ErrorCode::Adb, "Invalid {} \"{}\"", what, detail::printableBytes(text));
}

bool validPort(int port, int lowest) {
  return port >= lowest && port <= 65535;
}

} // namespace

zelko::coro::Task<Result<void>> IAdbController::co_waitForDevices(const std::string& serial) {
  co_return co_await co_waitForDevices(serial, kDefaultWaitForDevicesTimeout);
}

zelko::coro::Task<Result<std::unique_ptr<AdbController>>> AdbController::create(std::string adbPath) {
  auto shell = co_await AdbShell::create(std::move(adbPath));
  if (!shell) {
    co_return tl::unexpected(shell.error());
  }
  auto controller = std::make_unique<AdbController>(std::move(*shell));
  if (auto started = co_await controller->initialize(); !started) {
    co_return tl::unexpected(started.error());
  }
  co_return controller;
}

AdbController::AdbController(std::unique_ptr<AdbShell> shell) : shell_(std::move(shell)) {}

AdbController::~AdbController() {
  shell_.reset();
}

zelko::coro::Task<Result<void>> AdbController::initialize() {
  auto started = co_await shell_->startServer();
  if (!started || !*started) {
    DOVU_LOGD("connect - failed to start adb server");
    co_return makeUnexpected(ErrorCode::Adb, "Failed to start ADB server, please make sure adb is installed");
  }
  co_return Result<void>{};
}

zelko::coro::Task<Result<void>> AdbController::co_connect() {
  DOVU_LOGD("connect");
  co_return co_await socket_.connect();
}

bool AdbController::connected() const {
  return socket_.connected();
}

zelko::coro::Task<Result<std::string>> AdbController::co_version() {
  DOVU_LOGT("co_version()");
  co_return co_await socket_.request("host:version");
}

zelko::coro::Task<Result<std::string>> AdbController::co_getState(const std::string& serial) {
  DOVU_LOGT("co_getState()");
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  co_return co_await socket_.request(fmt::format("host-serial:{}:get-state", serial));
}

zelko::coro::Task<Result<std::string>> AdbController::co_getProduct(const std::string& serial) {
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  co_return co_await socket_.request(fmt::format("host-serial:{}:get-product", serial));
}

zelko::coro::Task<Result<void>> AdbController::co_clearForwardingPorts(const std::string& serial) {
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  co_return co_await socket_.command(fmt::format("host-serial:{}:killforward-all", serial));
}

zelko::coro::Task<Result<std::string>> AdbController::co_shellCommand(const std::string& serial,
                                                                      const std::string& command) {
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  // The command is a command line by design; only a NUL, which would cut it
  // short on the device, and the empty command, which opens an interactive
  // shell that never ends, are refused.
  if (command.empty() || command.find('\0') != std::string::npos) {
    co_return invalid("shell command", command);
  }
  std::string transport = fmt::format("host:transport:{}", serial);
  std::string request = fmt::format("shell:{}", command);
  DOVU_LOGD("co_shellCommand - transport: {}, request: {}", transport, request);
  co_return co_await socket_.requestLocal(std::move(transport), std::move(request));
}

zelko::coro::Task<Result<std::string>> AdbController::co_getProperty(const std::string& serial,
                                                                     std::string_view name) {
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  if (!detail::isSafeAdbWord(name)) {
    co_return invalid("property name", name);
  }
  auto value = co_await socket_.requestLocal(fmt::format("host:transport:{}", serial),
                                             fmt::format("shell:getprop {}", name));
  if (value && !value->empty() && value->back() == '\n') {
    value->pop_back();
  }
  co_return value;
}

zelko::coro::Task<Result<std::string>> AdbController::co_getModelName(const std::string& serial) {
  co_return co_await co_getProperty(serial, "ro.product.model");
}

zelko::coro::Task<Result<bool>> AdbController::co_isLocked(const std::string& serial) {
  auto value = co_await co_getProperty(serial, "ro.boot.flash.locked");
  if (!value) {
    co_return tl::unexpected(value.error());
  }
  co_return value->find('1') != std::string::npos;
}

zelko::coro::Task<Result<DeviceMode>> AdbController::co_getDeviceMode(const std::string& serial) {
  auto partner = co_await co_getProperty(serial, "ro.boot.partnermode");
  if (!partner) {
    co_return tl::unexpected(partner.error());
  }
  if (partner->find('1') != std::string::npos) {
    co_return DeviceMode::Partner;
  }
  auto mode = co_await co_getProperty(serial, "ro.boot.devicemode");
  if (!mode) {
    co_return tl::unexpected(mode.error());
  }
  if (*mode == "prototype") {
    co_return DeviceMode::Prototype;
  }
  if (*mode == "partner") {
    co_return DeviceMode::Partner;
  }
  co_return DeviceMode::Research;
}

zelko::coro::Task<Result<bool>> AdbController::co_isRootEnabled(const std::string& serial) {
  auto rootable = co_await co_getProperty(serial, "ro.boot.adb.rootable");
  if (!rootable) {
    co_return tl::unexpected(rootable.error());
  }
  // A device that cannot run adb as root is not rooted, whatever the service
  // property says.
  if (rootable->find('1') == std::string::npos) {
    co_return false;
  }
  auto root = co_await co_getProperty(serial, "service.adb.root");
  if (!root) {
    co_return tl::unexpected(root.error());
  }
  co_return root->find('1') != std::string::npos;
}

zelko::coro::Task<Result<std::vector<AdbDevice>>> AdbController::co_devices() {
  DOVU_LOGT("co_devices()");
  auto listing = co_await socket_.request("host:devices-l");
  if (!listing) {
    co_return tl::unexpected(listing.error());
  }
  if (detail::listingLacksPermissions(*listing)) {
    co_return noPermissions();
  }
  std::vector<AdbDevice> devices;
  for (detail::ListedDevice& listed : detail::parseDeviceListing(*listing, true)) {
    if (std::find(kAcceptedModels.begin(), kAcceptedModels.end(), listed.model) == kAcceptedModels.end()) {
      continue;
    }
    AdbDevice device;
    device.serial = std::move(listed.serial);
    device.model = std::move(listed.model);
    device.state = toDeviceState(listed.state);
    devices.push_back(std::move(device));
  }
  // One device after another: the socket runs one exchange at a time anyway,
  // and a device that cannot answer keeps the defaults.
  for (AdbDevice& device : devices) {
    if (auto mode = co_await co_getDeviceMode(device.serial); mode) {
      device.mode = *mode;
    }
    if (auto locked = co_await co_isLocked(device.serial); locked) {
      device.locked = *locked;
    }
  }
  co_return devices;
}

zelko::coro::Task<Result<void>> AdbController::co_waitForDevices(const std::string& serial,
                                                                 std::chrono::milliseconds timeout) {
  DOVU_LOGT("co_devices()");
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  // Taken before anything is sent, so a cancel from here on ends this wait.
  const std::uint64_t epoch = socket_.waitEpoch();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto payload = co_await socket_.request("host:track-devices");
  for (;;) {
    if (!payload) {
      co_return tl::unexpected(payload.error());
    }
    if (detail::listingLacksPermissions(*payload)) {
      co_return noPermissions();
    }
    for (const detail::ListedDevice& listed : detail::parseDeviceListing(*payload, false)) {
      if (toDeviceState(listed.state) == AdbDeviceState::Device && listed.serial == serial) {
        co_return Result<void>{};
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return makeUnexpected(ErrorCode::TimedOut, "Device {} did not come online within {} ms", serial,
                               timeout.count());
    }
    payload = co_await socket_.waitForPayload(left, epoch);
    if (!payload && payload.error().code == ErrorCode::TimedOut) {
      co_return makeUnexpected(ErrorCode::TimedOut, "Device {} did not come online within {} ms", serial,
                               timeout.count());
    }
  }
}

void AdbController::cancelWaitForDevices() {
  socket_.cancelWaits();
}

zelko::coro::Task<Result<std::string>> AdbController::co_forwardTcpPort(const std::string& serial, int localPort,
                                                                        int remotePort) {
  DOVU_LOGT("co_forwardTcpPort()");
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  if (!validPort(localPort, 0) || !validPort(remotePort, 1)) {
    co_return makeUnexpected(ErrorCode::Adb, "Invalid port forward tcp:{} to tcp:{}", localPort, remotePort);
  }
  if (auto forwarded =
          co_await socket_.command(fmt::format("host-serial:{}:forward:tcp:{};tcp:{}", serial, localPort, remotePort));
      !forwarded) {
    co_return tl::unexpected(forwarded.error());
  }
  auto listing = co_await socket_.request(fmt::format("host-serial:{}:list-forward", serial));
  if (!listing) {
    co_return tl::unexpected(listing.error());
  }
  std::optional<std::string> port = detail::parseForwardListing(*listing);
  if (!port) {
    co_return makeUnexpected(ErrorCode::Adb, "Unexpected response from adb list-forward");
  }
  co_return std::move(*port);
}

zelko::coro::Task<Result<std::string>> AdbController::co_getStreamingIpAddress(
    const std::string& serial, vesk_proto::StreamingInterface interface) {
  if (!detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  auto output =
      co_await socket_.requestLocal(fmt::format("host:transport:{}", serial),
                                    fmt::format("shell:ip -f inet -br address show dev {}", interfaceName(interface)));
  if (!output) {
    co_return tl::unexpected(output.error());
  }
  std::optional<detail::InterfaceAddress> found = detail::parseInterfaceAddress(*output);
  if (!found) {
    co_return makeUnexpected(ErrorCode::InternalError, "Error parsing response from IP command");
  }
  if (found->state != "UP") {
    co_return makeUnexpected(ErrorCode::Adb, "Cannot obtain IP address of the device");
  }
  co_return std::move(found->address);
}

zelko::coro::Task<Result<std::string>> AdbController::co_adbShellCommand(const std::string& serial,
                                                                         const std::vector<std::string>& args,
                                                                         std::chrono::milliseconds timeout) const {
  // The adb tool puts the serial into its own host requests.
  if (!serial.empty() && !detail::isSafeAdbWord(serial)) {
    co_return invalid("serial number", serial);
  }
  co_return co_await shell_->adbCommand(args, serial, timeout, [](std::string) {});
}

} // namespace vesk::sdk::internal

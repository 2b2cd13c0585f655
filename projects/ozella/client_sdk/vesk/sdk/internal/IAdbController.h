// What the device controllers of both generations use of Android Debug
// Bridge for glasses on USB: listing devices and waiting for one, port
// forwards to the glasses, the streaming address, the server version and
// shell commands. AdbController is the implementation; tests may put their
// own behind this interface.
//
//   auto devices = co_await adb.co_devices();
//   auto port = co_await adb.co_forwardTcpPort(devices->front().serial, 0, 52743);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/DeviceMode.h>
#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko::coro {
template <class T>
class Task;
} // namespace zelko::coro

namespace vesk_proto {
enum StreamingInterface : int;
} // namespace vesk_proto

namespace vesk::sdk::internal {

// The state word of a listing line.
enum class AdbDeviceState : std::int32_t {
  Unsupported = -2, // any word not below
  Unknown = -1,     // "unknown"
  Offline = 0,      // "offline"
  Device = 1,       // "device"
  Sideload = 2,     // "sideload"
};

// One device as the ADB server lists it.
struct AdbDevice {
  std::string serial; // letters, digits and underscores
  std::string model;  // empty in the lists built while waiting
  AdbDeviceState state = AdbDeviceState::Unknown;
  bool locked = true; // bootloader locked unless a read says otherwise
  DeviceMode mode = DeviceMode::Research;
};

class IAdbController {
 public:
  // How long co_waitForDevices(serial) waits.
  static constexpr std::chrono::milliseconds kDefaultWaitForDevicesTimeout{120000};

  virtual ~IAdbController() = default;

  virtual zelko::coro::Task<Result<void>> co_connect() = 0;
  virtual bool connected() const = 0;
  // The accepted glasses the server lists, in its order, each with its mode
  // and lock state.
  virtual zelko::coro::Task<Result<std::vector<AdbDevice>>> co_devices() = 0;
  virtual zelko::coro::Task<Result<std::string>> co_getState(const std::string& serial) = 0;
  // Succeeds once `serial` is listed online; TimedOut after `timeout`, Adb
  // when cancelWaitForDevices() ends it.
  virtual zelko::coro::Task<Result<void>> co_waitForDevices(const std::string& serial,
                                                            std::chrono::milliseconds timeout) = 0;
  zelko::coro::Task<Result<void>> co_waitForDevices(const std::string& serial);
  // Ends every wait that has started; safe from any thread.
  virtual void cancelWaitForDevices() = 0;
  // Forwards local TCP `localPort` (0: the server picks) to `remotePort` on
  // the device; the value is the local port.
  virtual zelko::coro::Task<Result<std::string>> co_forwardTcpPort(const std::string& serial, int localPort,
                                                                   int remotePort) = 0;
  virtual zelko::coro::Task<Result<void>> co_clearForwardingPorts(const std::string& serial) = 0;
  // The IPv4 address of the device's USB network interface.
  virtual zelko::coro::Task<Result<std::string>> co_getStreamingIpAddress(
      const std::string& serial, vesk_proto::StreamingInterface interface) = 0;
  virtual zelko::coro::Task<Result<std::string>> co_version() = 0;
  virtual zelko::coro::Task<Result<std::string>> co_shellCommand(const std::string& serial,
                                                                 const std::string& command) = 0;
  virtual zelko::coro::Task<Result<std::string>> co_adbShellCommand(const std::string& serial,
                                                                    const std::vector<std::string>& args,
                                                                    std::chrono::milliseconds timeout) const = 0;
};

} // namespace vesk::sdk::internal

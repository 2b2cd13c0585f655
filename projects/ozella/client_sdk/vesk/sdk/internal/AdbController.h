// The SDK's one entry to Android Debug Bridge: speaks the host protocol to
// the local ADB server through its own AdbClientSocket and runs the adb tool
// through an AdbShell. It keeps no device state: every call asks the server.
//
//   auto adb = co_await AdbController::create("");   // starts the server
//   auto devices = co_await (*adb)->co_devices();
//
// Serials, property names and ports are checked before anything is sent: a
// serial is one word without ';', ':', white space or control characters, so
// no caller text can add a request or a command of its own.
#pragma once

#include <memory>
#include <string_view>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbClientSocket.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IAdbController.h>

namespace vesk::sdk::internal {

class AdbShell;

class AdbController : public IAdbController {
 public:
  // Where the permission error sends the user.
  static constexpr const char* kTroubleshootingUrl = "https://vesk.dev/docs/client-sdk/troubleshooting#adb";

  // AdbShell::create(adbPath), then the server started. Errors: the shell's,
  // or Adb "Failed to start ADB server, please make sure adb is installed".
  static zelko::coro::Task<Result<std::unique_ptr<AdbController>>> create(std::string adbPath);

  explicit AdbController(std::unique_ptr<AdbShell> shell);
  ~AdbController() override;
  AdbController(const AdbController&) = delete;
  AdbController& operator=(const AdbController&) = delete;

  zelko::coro::Task<Result<void>> initialize();

  zelko::coro::Task<Result<void>> co_connect() override;
  bool connected() const override;
  zelko::coro::Task<Result<std::vector<AdbDevice>>> co_devices() override;
  zelko::coro::Task<Result<std::string>> co_getState(const std::string& serial) override;
  using IAdbController::co_waitForDevices;
  zelko::coro::Task<Result<void>> co_waitForDevices(const std::string& serial,
                                                    std::chrono::milliseconds timeout) override;
  void cancelWaitForDevices() override;
  zelko::coro::Task<Result<std::string>> co_forwardTcpPort(const std::string& serial, int localPort,
                                                           int remotePort) override;
  zelko::coro::Task<Result<void>> co_clearForwardingPorts(const std::string& serial) override;
  zelko::coro::Task<Result<std::string>> co_getStreamingIpAddress(const std::string& serial,
                                                                  vesk_proto::StreamingInterface interface) override;
  zelko::coro::Task<Result<std::string>> co_version() override;
  zelko::coro::Task<Result<std::string>> co_shellCommand(const std::string& serial,
                                                         const std::string& command) override;
  zelko::coro::Task<Result<std::string>> co_adbShellCommand(const std::string& serial,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds timeout) const override;

  // Partner when "ro.boot.partnermode" holds a 1, else Prototype or Partner
  // by "ro.boot.devicemode", else Research.
  zelko::coro::Task<Result<DeviceMode>> co_getDeviceMode(const std::string& serial);
  // Whether "ro.boot.flash.locked" holds a 1.
  zelko::coro::Task<Result<bool>> co_isLocked(const std::string& serial);
  zelko::coro::Task<Result<std::string>> co_getProduct(const std::string& serial);
  // The property's value without its one trailing line feed.
  zelko::coro::Task<Result<std::string>> co_getProperty(const std::string& serial, std::string_view name);
  zelko::coro::Task<Result<std::string>> co_getModelName(const std::string& serial);
  // Whether "ro.boot.adb.rootable" and "service.adb.root" both hold a 1.
  zelko::coro::Task<Result<bool>> co_isRootEnabled(const std::string& serial);

 private:
  AdbClientSocket socket_;
  std::unique_ptr<AdbShell> shell_;
};

} // namespace vesk::sdk::internal

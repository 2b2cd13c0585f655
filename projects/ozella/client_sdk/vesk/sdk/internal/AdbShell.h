// Runs the `adb` tool (and `fastboot`) as a child process through the SDK's
// process runner. A shell holds only its adb command; every call builds the
// word list of one invocation, device selection included, and runs it
// without a command shell.
//
//   auto shell = co_await AdbShell::create("");          // finds a working adb
//   auto out = co_await (*shell)->adbCommand({"devices"}, AdbShell::kNoSerial, 5000ms);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko::coro {
template <class T>
class Task;
} // namespace zelko::coro

namespace vesk::sdk::internal {

class AdbShell {
 public:
  enum class AndroidCommand : std::int32_t {
    Adb = 0,
    Fastboot = 1,
  };

  // A serial that addresses no device: the invocation gets no "-s".
  static constexpr const char* kNoSerial = "no-serial-operation";
  // Time-out of the probe and of the server start and stop commands.
  static constexpr std::chrono::milliseconds kServerCommandTimeout{20000};

  // `adbPath` when it is not empty (not tested), else the first of "adb" and
  // "brenk adb" whose "version" runs. Error Adb "adb executable unavailable"
  // when neither does.
  static zelko::coro::Task<Result<std::unique_ptr<AdbShell>>> create(std::string adbPath);

  // `adbPath` is split at spaces into the leading words of each invocation.
  explicit AdbShell(std::string adbPath);
  ~AdbShell();
  AdbShell(const AdbShell&) = delete;
  AdbShell& operator=(const AdbShell&) = delete;

  // Runs the tool with "-s serial" (unless `serial` is kNoSerial) and `args`,
  // each one argument, unchanged. The value is its standard output; errors
  // are Adb "Empty serial number not allowed" (nothing runs) or the process
  // runner's. `outputCallback` is never called.
  zelko::coro::Task<Result<std::string>> androidCommand(
      const AndroidCommand& command, const std::vector<std::string>& args, const std::string& serial,
      std::chrono::milliseconds timeout, std::function<void(std::string)>&& outputCallback) const;
  zelko::coro::Task<Result<std::string>> adbCommand(
      const std::vector<std::string>& args, const std::string& serial, std::chrono::milliseconds timeout,
      std::function<void(std::string)>&& outputCallback = [](std::string) {}) const;

  // "start-server" / "kill-server": true when the command succeeded, false
  // otherwise; never an error.
  zelko::coro::Task<Result<bool>> startServer() const;
  zelko::coro::Task<Result<bool>> stopServer() const;

  const std::string& adbPath() const { return adbPath_; }

 private:
  std::string adbPath_;
};

} // namespace vesk::sdk::internal

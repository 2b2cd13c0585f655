#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbShell.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/PlatformUtils.h>

#include <libraries/logging/Log.h>
#include <zelko/coro/Task.h>

#include <array>

DOVU_LOG_CHANNEL("VeskSdk:AdbShell");

namespace vesk::sdk::internal {
namespace {

// Tried in order when no adb command is configured.
constexpr std::array<const char*, 2> kDefaultAdbCommands = {"adb", "brenk adb"};

std::vector<std::string> splitWords(const std::string& command) {
  std::vector<std::string> words;
  std::size_t begin = 0;
  while (begin <= command.size()) {
    std::size_t end = command.find(' ', begin);
    if (end == std::string::npos) {
      end = command.size();
    }
    if (end > begin) {
      words.push_back(command.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return words;
}

} // namespace

zelko::coro::Task<Result<std::unique_ptr<AdbShell>>> AdbShell::create(std::string adbPath) {
  if (!adbPath.empty()) {
    co_return std::make_unique<AdbShell>(std::move(adbPath));
  }
  for (const char* candidate : kDefaultAdbCommands) {
    std::vector<std::string> words = splitWords(candidate);
    words.emplace_back("version");
    if (auto probe = co_await runProcess(words, kServerCommandTimeout); probe) {
      DOVU_LOGI("Using default adb path: {}", candidate);
      co_return std::make_unique<AdbShell>(candidate);
    }
  }
  co_return makeUnexpected(ErrorCode::Adb, "adb executable unavailable");
}

AdbShell::AdbShell(std::string adbPath) : adbPath_(std::move(adbPath)) {
  DOVU_LOGD("AdbShell - adb path is {}", adbPath_);
}

AdbShell::~AdbShell() {
  DOVU_LOGT("~AdbShell");
}

zelko::coro::Task<Result<std::string>> AdbShell::androidCommand(const AndroidCommand& command,
                                                                const std::vector<std::string>& args,
                                                                const std::string& serial,
                                                                std::chrono::milliseconds timeout,
                                                                std::function<void(std::string)>&&) const {
  std::vector<std::string> words =
      command == AndroidCommand::Adb ? splitWords(adbPath_) : std::vector<std::string>{"fastboot"};
  if (serial.empty()) {
    co_return makeUnexpected(ErrorCode::Adb, "Empty serial number not allowed");
  }
  if (serial != kNoSerial) {
    words.emplace_back("-s");
    words.push_back(serial);
  }
  words.insert(words.end(), args.begin(), args.end());
  co_return co_await runProcess(words, timeout);
}

zelko::coro::Task<Result<std::string>> AdbShell::adbCommand(const std::vector<std::string>& args,
                                                            const std::string& serial,
                                                            std::chrono::milliseconds timeout,
                                                            std::function<void(std::string)>&& outputCallback) const {
  // Awaited here, not returned: the coroutine keeps references to its
  // arguments, and the command must outlive it.
  co_return co_await androidCommand(AndroidCommand::Adb, args, serial, timeout, std::move(outputCallback));
}

zelko::coro::Task<Result<bool>> AdbShell::startServer() const {
  DOVU_LOGD("startServer");
  // Named, not braced in place: g++ 12 cannot keep a braced list alive
  // across a suspension.
  const std::vector<std::string> args = {"start-server"};
  auto result = co_await adbCommand(args, kNoSerial, kServerCommandTimeout);
  co_return result.has_value();
}

zelko::coro::Task<Result<bool>> AdbShell::stopServer() const {
  const std::vector<std::string> args = {"kill-server"};
  auto result = co_await adbCommand(args, kNoSerial, kServerCommandTimeout);
  co_return result.has_value();
}

} // namespace vesk::sdk::internal

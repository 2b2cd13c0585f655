#include <projects/ozella/client_sdk/vesk/sdk/internal/PlatformUtils.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/ChildProcess.h>

#include <libraries/logging/Log.h>
#include <zelko/coro/Task.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/ThreadWheelTimekeeper.h>

#include <fmt/format.h>

#include <memory>

DOVU_LOG_CHANNEL("VeskSdk:PlatformUtils");

namespace vesk::sdk::internal {
namespace {

Result<std::string> runToEnd(const std::vector<std::string>& args, detail::ChildControl& control) {
  try {
    detail::ChildOutcome outcome = detail::runChild(args, control);
    if (outcome.status == 0) {
      return std::move(outcome.out);
    }
    DOVU_LOGD("Command failed, return code {}", outcome.status);
    return makeUnexpected(ErrorCode::InternalError, "Failed to execute command: {}", outcome.err);
  } catch (const std::exception& e) {
    DOVU_LOGD("Exception occurred running process, {}", e.what());
    return makeUnexpected(ErrorCode::InternalError, "{}", e.what());
  }
}

} // namespace

zelko::coro::Task<Result<std::string>> runProcess(const std::vector<std::string>& args,
                                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> own = args;
  DOVU_LOGD("Running command `{}`", fmt::join(own, " "));
  auto control = std::make_shared<detail::ChildControl>();
  auto result =
      zelko::makeFuture()
          .via(Executor::instance())
          .thenValue([args = std::move(own), control](auto&&) { return runToEnd(args, *control); })
          .within(std::chrono::duration_cast<std::chrono::microseconds>(timeout), zelko::FutureTimeout(),
                  getTimeKeeper())
          .thenTry([control](zelko::Try<Result<std::string>>&& outcome) -> Result<std::string> {
            if (outcome.template hasException<zelko::FutureTimeout>()) {
              // The caller has its answer; the child must not live on.
              control->kill();
              return makeUnexpected(ErrorCode::TimedOut, "Process timed out");
            }
            return std::move(outcome).value();
          });
  co_return co_await std::move(result);
}

std::string machineName() {
  return {};
}

bool isRunningOnDevice() {
  return false;
}

} // namespace vesk::sdk::internal

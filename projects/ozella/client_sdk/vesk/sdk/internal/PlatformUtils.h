// What the SDK asks of the host platform: running external programs (adb,
// fastboot) with their output captured under a time-out, and two queries
// about the machine.
//
//   auto out = co_await runProcess({"adb", "devices"}, std::chrono::seconds(5));
//   if (!out) log(out.error().message);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko::coro {
template <class T>
class Task;
} // namespace zelko::coro

namespace vesk::sdk::internal {

// Runs `args` (program first, looked up on PATH when it has no slash; each
// further element one argument, unchanged, no shell) on the SDK executor,
// with standard input closed. Nothing starts until the task is awaited; the
// task copies `args` when it starts. The value is the child's standard
// output, byte for byte. Errors: InternalError "Failed to execute command: "
// and its standard error for a non-zero exit or a signal, InternalError with
// the reason when it cannot start, TimedOut "Process timed out" when it is
// still running after `timeout`, in which case it is killed with whatever it
// started and collected.
zelko::coro::Task<Result<std::string>> runProcess(const std::vector<std::string>& args,
                                                  std::chrono::milliseconds timeout);

// The host forms of two platform queries: "" and false.
std::string machineName();
bool isRunningOnDevice();

} // namespace vesk::sdk::internal

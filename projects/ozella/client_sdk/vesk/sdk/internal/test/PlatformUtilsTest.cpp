// External programs run through the SDK executor: output, failures, the
// time-out that kills, and arguments that no shell ever sees.
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/PlatformUtils.h>

#include <zelko/coro/Task.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::ErrorCode;
using vesk::sdk::Result;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

Result<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10000ms) {
  return zelko::coro::blockingWait(runProcess(args, timeout));
}

TEST(RunProcess, OutputsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    ErrorCode code;
    std::string text; // the output, or the error message
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo hello"}, true, {}, "hello\n"},
      {{"sh", "-c", "echo oops >&2; exit 3"}, false, ErrorCode::InternalError, "Failed to execute command: oops\n"},
      {{"sh", "-c", "exit 1"}, false, ErrorCode::InternalError, "Failed to execute command: "},
      {{"sh", "-c", "echo out; kill -KILL $$"}, false, ErrorCode::InternalError, "Failed to execute command: "},
      {{"echo", "a b"}, true, {}, "a b\n"},
      {{"printf", "%s\\n", "semi;colon", "$dollar", "`tick`", "a  b"}, true, {}, "semi;colon\n$dollar\n`tick`\na  b\n"},
      {{"cat"}, true, {}, ""}, // standard input ends at once
      {{"no-such-program-for-vesk-tests"}, false, ErrorCode::InternalError,
       "Failed to start `no-such-program-for-vesk-tests`: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto result = run(c.args);
    ASSERT_EQ(result.has_value(), c.ok) << c.args.back();
    if (c.ok) {
      EXPECT_EQ(*result, c.text) << c.args.back();
    } else {
      EXPECT_EQ(result.error().code, c.code) << c.args.back();
      EXPECT_EQ(result.error().message, c.text) << c.args.back();
    }
  }
}

// The time-out answers at once and the child, with what it started, is gone.
TEST(RunProcess, TimeOutKillsAndCollectsTheChild) {
  fs::path pidFile = fs::temp_directory_path() / ("vesk_run_" + std::to_string(::getpid()));
  auto started = Clock::now();
  auto result = run({"sh", "-c", "echo $$ > '" + pidFile.string() + "'; sleep 5 & sleep 5"}, 100ms);
  auto elapsed = Clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::TimedOut);
  EXPECT_EQ(result.error().message, "Process timed out");
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 1500ms);

  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  fs::remove(pidFile);
  ASSERT_GT(pid, 0);
  // Killed and collected: no process and no zombie is left under that id.
  auto deadline = Clock::now() + 3s;
  while (fs::exists("/proc/" + std::to_string(pid)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  auto plain = run({"sleep", "5"}, 100ms);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, ErrorCode::TimedOut);
}

TEST(RunProcess, NothingStartsBeforeTheTaskIsAwaited) {
  fs::path marker = fs::temp_directory_path() / ("vesk_lazy_" + std::to_string(::getpid()));
  fs::remove(marker);
  std::vector<std::string> args = {"touch", marker.string()};
  zelko::coro::Task<Result<std::string>> task = runProcess(args, 5000ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
  auto result = zelko::coro::blockingWait(std::move(task));
  EXPECT_TRUE(result);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
}

TEST(RunProcess, HostQueries) {
  EXPECT_EQ(machineName(), "");
  EXPECT_FALSE(isRunningOnDevice());
}

} // namespace

// The adb tool runner: which program it finds, the word list of each
// invocation (checked by stand-in tools that record their arguments), and
// server start and stop that never fail as errors.
#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbShell.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>

#include <testing/logging/CaptureSink.h>
#include <zelko/coro/Task.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::ErrorCode;
using dovu::logging::testing::CaptureSink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename T>
T run(zelko::coro::Task<T>&& task) {
  return zelko::coro::blockingWait(std::move(task).scheduleOn(Executor::instance().get()));
}

// A directory of stand-in tools that write their arguments, one per line, to
// <name>.args and exit with the status they were made with.
class Tools {
 public:
  Tools() : dir_(fs::temp_directory_path() / ("vesk_adbshell_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Tools() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string make(const std::string& name, int status) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args(name).string()
                        << "'\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path args(const std::string& name) const { return dir_ / (name + ".args"); }
  std::vector<std::string> argsOf(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(args(name));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// PATH holds only the stand-ins for the object's lifetime.
class PathOnly {
 public:
  explicit PathOnly(const fs::path& dir) : old_(std::getenv("PATH")) { ::setenv("PATH", dir.c_str(), 1); }
  ~PathOnly() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(AdbShell, WordListsOfInvocations) {
  Tools tools;
  const std::string adb = tools.make("adb", 0);
  tools.make("fastboot", 0);
  PathOnly path(tools.dir());
  struct Case {
    AdbShell::AndroidCommand command;
    std::string adbPath;
    std::vector<std::string> args;
    std::string serial;
    std::string tool;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {AdbShell::AndroidCommand::Adb, adb, {"devices"}, AdbShell::kNoSerial, "adb", {"devices"}},
      {AdbShell::AndroidCommand::Adb, adb, {"shell", "getprop"}, "S1", "adb", {"-s", "S1", "shell", "getprop"}},
      {AdbShell::AndroidCommand::Adb, adb, {"shell", "echo a;b $x"}, "S1", "adb", {"-s", "S1", "shell", "echo a;b $x"}},
      {AdbShell::AndroidCommand::Adb, adb + " extra", {}, "S2", "adb", {"extra", "-s", "S2"}},
      {AdbShell::AndroidCommand::Fastboot, adb, {"devices"}, "S3", "fastboot", {"-s", "S3", "devices"}},
  };
  for (const Case& c : cases) {
    fs::remove(tools.args(c.tool));
    AdbShell shell(c.adbPath);
    auto result = run(shell.androidCommand(c.command, c.args, c.serial, 10s, [](std::string) {}));
    ASSERT_TRUE(result) << c.adbPath << ": " << result.error().message;
    EXPECT_EQ(tools.argsOf(c.tool), c.recorded) << c.adbPath;
  }
}

TEST(AdbShell, EmptySerialRunsNothing) {
  Tools tools;
  AdbShell shell(tools.make("adb", 0));
  for (auto command : {AdbShell::AndroidCommand::Adb, AdbShell::AndroidCommand::Fastboot}) {
    auto result = run(shell.androidCommand(command, {"devices"}, "", 10s, [](std::string) {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Adb);
    EXPECT_EQ(result.error().message, "Empty serial number not allowed");
  }
  EXPECT_FALSE(fs::exists(tools.args("adb")));
}

TEST(AdbShell, FailuresOfTheToolPassThrough) {
  Tools tools;
  AdbShell failing(tools.make("adb", 3));
  auto result = run(failing.adbCommand({"devices"}, AdbShell::kNoSerial, 10s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::InternalError);
  AdbShell missing("/no/such/adb/for/vesk");
  EXPECT_FALSE(run(missing.adbCommand({"devices"}, AdbShell::kNoSerial, 10s)));
}

TEST(AdbShell, FindsAWorkingDefaultTool) {
  struct Case {
    int adbStatus;   // -1: no such tool
    int brenkStatus; // -1: no such tool
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {0, 0, "adb"},
      {1, 0, "brenk adb"},
      {-1, 0, "brenk adb"},
      {1, 1, std::nullopt},
      {-1, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    Tools tools;
    if (c.adbStatus >= 0) {
      tools.make("adb", c.adbStatus);
    }
    if (c.brenkStatus >= 0) {
      tools.make("brenk", c.brenkStatus);
    }
    PathOnly path(tools.dir());
    CaptureSink::instance().begin();
    auto shell = run(AdbShell::create(""));
    CaptureSink::instance().end();
    if (c.chosen) {
      ASSERT_TRUE(shell) << shell.error().message;
      EXPECT_EQ((*shell)->adbPath(), *c.chosen);
      auto lines = CaptureSink::instance().messages();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Using default adb path: " + *c.chosen), lines.end());
      std::vector<std::string> probe = c.chosen == "adb" ? std::vector<std::string>{"version"}
                                                         : std::vector<std::string>{"adb", "version"};
      EXPECT_EQ(tools.argsOf(c.chosen == "adb" ? "adb" : "brenk"), probe);
    } else {
      ASSERT_FALSE(shell);
      EXPECT_EQ(shell.error().code, ErrorCode::Adb);
      EXPECT_EQ(shell.error().message, "adb executable unavailable");
    }
  }
  // A configured path is taken as it is, untested.
  auto configured = run(AdbShell::create("/no/such/adb/for/vesk"));
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured)->adbPath(), "/no/such/adb/for/vesk");
}

TEST(AdbShell, ServerStartAndStopAnswerTrueOrFalse) {
  Tools tools;
  AdbShell working(tools.make("adb", 0));
  EXPECT_EQ(run(working.startServer()), true);
  EXPECT_EQ(tools.argsOf("adb"), std::vector<std::string>{"start-server"});
  EXPECT_EQ(run(working.stopServer()), true);
  EXPECT_EQ(tools.argsOf("adb"), std::vector<std::string>{"kill-server"});
  for (const std::string& path : std::vector<std::string>{tools.make("broken", 1), "/no/such/adb/for/vesk"}) {
    AdbShell failing(path);
    EXPECT_EQ(run(failing.startServer()), false) << path;
    EXPECT_EQ(run(failing.stopServer()), false) << path;
  }
}

} // namespace

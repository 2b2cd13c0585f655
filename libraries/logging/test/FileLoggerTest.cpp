#include <libraries/logging/FileLogger.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <libraries/logging/Log.h>
#include <libraries/logging/test/ChildProcess.h>

DOVU_LOG_CHANNEL("FileLoggerTest:Main");

namespace dovu::logging::testing {
namespace {

namespace fs = std::filesystem;

class LoggingFileLoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dovu_file_logger_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setUseColoredLogOutput(false); // console lines are compared as plain text
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

// Redirects standard output into a file for the lifetime of the object.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  std::string finish() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) {
      text.push_back(static_cast<char>(c));
    }
    std::fclose(file_);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST_F(LoggingFileLoggerFiles, WritesEveryLineWithLevelNamesAndNoColours) {
  {
    FileLogger logger(path("app.log"), "w");
    ASSERT_TRUE(logger.isValid());
    EXPECT_TRUE(logger.onLogMessage(3, "App", "hello", false));
    EXPECT_TRUE(logger.onLogMessage(0, "App", "zero", false));
    EXPECT_TRUE(logger.onLogMessage(2, "Net", "warn", false));
    EXPECT_TRUE(logger.onLogMessage(5, "Net", "trace", false));
    EXPECT_TRUE(logger.onLogMessage(7, "Odd", "?", false));
    EXPECT_TRUE(logger.onLogMessage(1, "FATAL", "end", true));
  }
  EXPECT_EQ(slurp(path("app.log")),
            "[App][INFO]: hello\n[App][ERROR]: zero\n[Net][WARNING]: warn\n[Net][TRACE]: trace\n[Odd][???]: ?\n"
            "[FATAL][ERROR]: end\n");
}

TEST_F(LoggingFileLoggerFiles, AppendModeKeepsEarlierLinesAndWriteModeStartsOver) {
  { FileLogger(path("a.log"), "w").onLogMessage(3, "A", "first", false); }
  { FileLogger(path("a.log"), "a").onLogMessage(3, "A", "second", false); }
  EXPECT_EQ(slurp(path("a.log")), "[A][INFO]: first\n[A][INFO]: second\n");
  { FileLogger(path("a.log"), "w").onLogMessage(3, "A", "third", false); }
  EXPECT_EQ(slurp(path("a.log")), "[A][INFO]: third\n");
}

TEST_F(LoggingFileLoggerFiles, InstalledAsDelegateCopiesLinesAndTheConsoleStillPrints) {
  FileLogger logger(path("delegate.log"), "w");
  setLoggingDelegate(&logger);
  CapturedStdout console;
  DOVU_LOGW("disk {} full", "almost");
  std::string printed = console.finish();
  setLoggingDelegate(nullptr);
  EXPECT_NE(printed.find("[FileLoggerTest:Main][WARNING]: disk almost full\n"), std::string::npos) << printed;
  logger.onLogMessage(1, "X", "flush now", false);
  EXPECT_EQ(slurp(path("delegate.log")), "[FileLoggerTest:Main][WARNING]: disk almost full\n[X][ERROR]: flush now\n");
}

TEST_F(LoggingFileLoggerFiles, LogOriginFollowsTheBackEndSettings) {
  {
    FileLogger logger(path("origin.log"), "w");
    logger.setLogOrigin(true);
    setPrintLogOriginInDefault(false);
    logger.onLogMessage(3, "A", "bare", false);
    setPrintLogOriginInDefault(true);
    setCurrentThreadName("filer");
    logger.onLogMessage(3, "A", "stamped", false);
    setPrintLogOriginInDefault(false);
  }
  auto lines = splitLines(slurp(path("origin.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[A][INFO]: bare");
  EXPECT_TRUE(fullMatch(
      lines[1], R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\]\[filer\]\[A\]\[INFO\]: stamped)"))
      << lines[1];
}

TEST_F(LoggingFileLoggerFiles, PeriodicFlushWritesLineOneElevenTwentyOne) {
  FileLogger logger(path("flush.log"), "w");
  logger.setPeriodicLogFlushFrequency(10);
  auto onDisk = [&] { return splitLines(slurp(path("flush.log"))).size(); };
  std::vector<std::size_t> seen;
  for (int line = 1; line <= 21; ++line) {
    logger.onLogMessage(3, "F", "line " + std::to_string(line), false);
    seen.push_back(onDisk());
  }
  EXPECT_EQ(seen[0], 1u);
  EXPECT_EQ(seen[9], 1u);
  EXPECT_EQ(seen[10], 11u);
  EXPECT_EQ(seen[19], 11u);
  EXPECT_EQ(seen[20], 21u);
  logger.onLogMessage(1, "F", "error flushes", false);
  EXPECT_EQ(onDisk(), 22u);
}

TEST_F(LoggingFileLoggerFiles, WithoutPeriodicFlushOnlyErrorsAndFatalLinesFlush) {
  FileLogger logger(path("noflush.log"), "w");
  auto onDisk = [&] { return splitLines(slurp(path("noflush.log"))).size(); };
  for (int level : {2, 3, 4, 5}) {
    logger.onLogMessage(level, "F", "quiet", false);
  }
  EXPECT_EQ(onDisk(), 0u);
  logger.onLogMessage(4, "FATAL", "fatal", true);
  EXPECT_EQ(onDisk(), 5u);
  logger.onLogMessage(3, "F", "quiet", false);
  logger.onLogMessage(-3, "F", "negative level", false);
  EXPECT_EQ(onDisk(), 7u);
}

TEST_F(LoggingFileLoggerFiles, UnopenablePathsReportOnceAndLeaveTheLoggerInert) {
  fs::path regularFile = dir / "plain";
  { FileLogger(regularFile.string(), "w").onLogMessage(3, "A", "x", false); }
  const std::vector<std::string> bad = {path("missing/dir/app.log"), (regularFile / "app.log").string(), dir.string()};
  for (const std::string& p : bad) {
    CapturedStdout console;
    FileLogger logger(p, "w");
    EXPECT_FALSE(logger.isValid());
    EXPECT_TRUE(logger.onLogMessage(1, "A", "dropped", true));
    setLoggingDelegate(&logger);
    DOVU_LOGI("console still gets it");
    setLoggingDelegate(nullptr);
    std::string printed = console.finish();
    EXPECT_EQ(printed.rfind("[LOG][ERROR]: Failed to open file for logging: \"" + p + "\"\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("[FileLoggerTest:Main][INFO]: console still gets it\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST(LoggingFileLoggerErrors, FailedWritesAreNoticed) {
  FileLogger full("/dev/full", "w");
  ASSERT_TRUE(full.isValid());
  full.onLogMessage(3, "A", "buffered", false);
  EXPECT_FALSE(full.hadWriteError());
  full.onLogMessage(1, "A", "flushed", false);
  EXPECT_TRUE(full.hadWriteError());
}

TEST_F(LoggingFileLoggerFiles, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    FileLogger logger(path("threads.log"), "w");
    logger.setPeriodicLogFlushFrequency(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        std::string channel = "T" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) {
          logger.onLogMessage(i % 5 + 1, channel, "message " + std::to_string(i), false);
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  auto lines = splitLines(slurp(path("threads.log")));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::string whole = R"(\[T[0-9]\]\[(ERROR|WARNING|INFO|DEBUG|TRACE)\]: message [0-9]+)";
  for (const std::string& line : lines) {
    ASSERT_TRUE(fullMatch(line, whole)) << line;
  }
}

TEST_F(LoggingFileLoggerFiles, LogFileIsNotInheritedByStartedPrograms) {
  FileLogger logger(path("cloexec.log"), "w");
  ChildResult r = runChild({"/bin/sh", "-c", "ls -l /proc/self/fd/"});
  EXPECT_EQ(r.out.find("cloexec.log"), std::string::npos) << r.out;
}

} // namespace
} // namespace dovu::logging::testing

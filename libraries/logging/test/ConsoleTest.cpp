// The console back end, observed from outside: each case starts the child
// program and compares what it wrote to standard output and standard error.
#include <libraries/logging/AdvancedBackend.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <libraries/logging/LogBrokerConfig.h>
#include <libraries/logging/test/ChildProcess.h>

namespace dovu::logging::testing {
namespace {

const std::vector<std::string> kPlainLines = {
    "[Child:Main][ERROR]: an error 1",   "[Child:Main][WARNING]: a warning", "[Child:Main][INFO]: some info",
    "[Child:Main][DEBUG]: a debug line", "[Child:Main][TRACE]: a trace line", "[Child:Main][INFO]: from another thread",
};

ChildResult runConsole(std::vector<std::string> options, std::optional<std::string> term) {
  std::vector<std::string> argv = {DOVU_LOGGING_CHILD, "console"};
  argv.insert(argv.end(), options.begin(), options.end());
  return runChild(argv, {{"TERM", term}, {"ZEDIZ_DEFAULT_LEVEL", std::nullopt}});
}

TEST(LoggingConsoleSink, PlainLinesGoToStandardOutput) {
  // Without a colour terminal, asking for colours changes nothing; nor does
  // the always-standard-output setting.
  for (auto options : {std::vector<std::string>{}, {"colours"}, {"stdout"}}) {
    ChildResult r = runConsole(options, std::nullopt);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(splitLines(r.out), kPlainLines);
    EXPECT_EQ(r.err, "");
  }
  ChildResult unknownTerminal = runConsole({"colours"}, "vt100");
  EXPECT_EQ(splitLines(unknownTerminal.out), kPlainLines);
}

TEST(LoggingConsoleSink, ColourTerminalColoursErrorWarningAndInfoOnly) {
  ChildResult r = runConsole({}, "xterm-256color");
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{
                                   "\033[0;31m[Child:Main][ERROR]: an error 1\033[0m",
                                   "\033[0;33m[Child:Main][WARNING]: a warning\033[0m",
                                   "\033[0;32m[Child:Main][INFO]: some info\033[0m",
                                   "[Child:Main][DEBUG]: a debug line",
                                   "[Child:Main][TRACE]: a trace line",
                                   "\033[0;32m[Child:Main][INFO]: from another thread\033[0m",
                               }));
}

TEST(LoggingConsoleSink, ColoursStartOnlyForKnownTerminals) {
  struct Case {
    std::optional<std::string> term;
    bool colours;
  };
  for (Case c : {Case{std::nullopt, false}, Case{"", false}, Case{"xterm", true}, Case{"screen.xterm-256color", true},
                 Case{"linux", true}, Case{"xterm-kitty", false}, Case{"XTERM", false}}) {
    ChildResult r = runChild({DOVU_LOGGING_CHILD, "levels"}, {{"TERM", c.term}, {"ZEDIZ_DEFAULT_LEVEL", std::nullopt}});
    EXPECT_NE(r.out.find(c.colours ? "colours=1" : "colours=0"), std::string::npos) << c.term.value_or("(unset)");
  }
}

TEST(LoggingConsoleSink, TimeStampAndThreadNamePrefix) {
  ChildResult r = runConsole({"timestamps", "threadnames"}, std::nullopt);
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), kPlainLines.size());
  const std::string prefix = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\]\[([0-9a-f]{8})\])";
  std::vector<std::string> threadNames;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> groups;
    ASSERT_GE(lines[i].size(), 38u);
    ASSERT_TRUE(fullMatch(lines[i].substr(0, 38), prefix, &groups)) << lines[i];
    EXPECT_EQ(lines[i].substr(38), kPlainLines[i]);
    threadNames.push_back(groups.at(0));
  }
  EXPECT_EQ(threadNames[0], threadNames[4]);
  EXPECT_NE(threadNames[0], threadNames[5]) << "another thread has another name";
  // The stamp is UTC and current.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(std::stoi(lines[0].substr(1, 4)), utc.tm_year + 1900);
}

TEST(LoggingConsoleSink, ThreadNameIsPerThreadAndLongPrefixesAreCutAt47) {
  ChildResult named = runConsole({"threadnames", "name=camera"}, std::nullopt);
  auto lines = splitLines(named.out);
  ASSERT_EQ(lines.size(), kPlainLines.size());
  EXPECT_EQ(lines[0], "[camera]" + kPlainLines[0]);
  EXPECT_NE(lines[5].rfind("[camera]", 0), 0u) << "the name belongs to the main thread only";

  std::string longName(30, 'n');
  ChildResult cut = runConsole({"timestamps", "threadnames", "name=" + longName}, std::nullopt);
  lines = splitLines(cut.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(28, 19), "[" + std::string(18, 'n'));
  EXPECT_EQ(lines[0].substr(47), kPlainLines[0]);
}

TEST(LoggingConsoleSink, FatalLineAndStackTraceGoToStandardErrorThenTheCustomHandler) {
  ChildResult r = runChild({DOVU_LOGGING_CHILD, "fatal"}, {{"TERM", std::nullopt}});
  EXPECT_TRUE(r.killedBy(SIGABRT));
  EXPECT_EQ(r.out, "");
  auto lines = splitLines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  const std::string fatal = R"(\[FATAL\]\[ERROR\]: \[<not stamped>  \] [^ ]*LoggingChild\.cpp:[0-9]+ Fatal error: boom 7)";
  EXPECT_TRUE(fullMatch(lines[0], fatal)) << lines[0];
  const std::string frame = R"([0-9]+ {1,2}(/[^ ]*|\?\?\?) * 0x[0-9a-f]{16} .+ \+ [0-9]+)";
  std::size_t frames = 0;
  while (1 + frames < lines.size() && fullMatch(lines[1 + frames], frame)) {
    EXPECT_EQ(lines[1 + frames].rfind(std::to_string(frames), 0), 0u);
    ++frames;
  }
  EXPECT_GE(frames, 3u);
  EXPECT_LE(frames, 50u);
  EXPECT_NE(r.err.find("/libc.so"), std::string::npos) << "frames name their module from the last slash";
  ASSERT_EQ(lines.size(), frames + 2) << r.err;
  EXPECT_EQ(lines.back(), "custom handler: " + lines[0].substr(16));

  ChildResult noStack = runChild({DOVU_LOGGING_CHILD, "fatal", "nostack"}, {{"TERM", std::nullopt}});
  EXPECT_TRUE(noStack.killedBy(SIGABRT));
  EXPECT_EQ(splitLines(noStack.err).size(), 2u) << noStack.err;
}

TEST(LoggingConsoleSink, DelegateDecidesWhetherTheConsolePrints) {
  ChildResult r = runChild({DOVU_LOGGING_CHILD, "delegate"}, {{"TERM", std::nullopt}});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(r.out, "[Child:Main][INFO]: print this too\n");
  auto lines = splitLines(r.err);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "delegate saw: keep off the console");
  EXPECT_EQ(lines[1], "delegate saw: print this too");
  EXPECT_EQ(lines[2], "delegate saw: fatal to the delegate");
  EXPECT_EQ(lines[3], "[FATAL][ERROR]: fatal to the delegate");
}

// In-process checks of the helpers the console and the file logger share.
TEST(LoggingBackendSettings, TimeStampAndThreadNameWritersRespectSizeAndSettings) {
  char buffer[48];
  setUseTimeStampLogOutput(false);
  EXPECT_EQ(printLogTimeStamp(buffer, sizeof buffer), 0u);
  setUseTimeStampLogOutput(true);
  EXPECT_EQ(printLogTimeStamp(buffer, 1), 0u);
  EXPECT_EQ(printLogTimeStamp(buffer, sizeof buffer), 28u);
  EXPECT_EQ(std::string(buffer).size(), 28u);
  EXPECT_EQ(printLogTimeStamp(buffer, 10), 9u);
  EXPECT_EQ(std::string(buffer).size(), 9u);
  setUseLocalTimeZoneForTimeStamp(true);
  EXPECT_EQ(printLogTimeStamp(buffer, sizeof buffer), 28u);
  setUseLocalTimeZoneForTimeStamp(false);
  setUseTimeStampLogOutput(false);

  setUseThreadNameLogOutput(true);
  setCurrentThreadName("worker-1");
  EXPECT_EQ(printLogThreadName(buffer, sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "[worker-1]");
  EXPECT_EQ(printLogThreadName(buffer, 5), 4u);
  EXPECT_STREQ(buffer, "[wor");
  setPrintLogOriginInDefault(false);
  EXPECT_FALSE(useThreadNameLogOutput());
  EXPECT_EQ(printLogThreadName(buffer, sizeof buffer), 0u);
}

TEST(LoggingBackendSettings, StoredOnlySettingsRoundTrip) {
  EXPECT_STREQ(getLogTag(), "[CT]");
  setLogTag("[XY]");
  EXPECT_STREQ(getLogTag(), "[XY]");
  setLogTag("[CT]");
  setLogBuffer(3);
  setFatalLogBuffer(-4);
  EXPECT_EQ(getLogBuffer(), 3);
  EXPECT_EQ(getFatalLogBuffer(), -4);
  setAlwaysLogToStdOut(true);
  EXPECT_TRUE(alwaysLogToStdOut());
  setAlwaysLogToStdOut(false);
  EXPECT_EQ(&getAdvancedBackendConfigurationForTests(), &getAdvancedBackendConfiguration());
  std::uint8_t before = *IAmATotalHack_func();
  for (int i = 0; i < 255; ++i) {
    IAmATotalHack_func();
  }
  EXPECT_EQ(*IAmATotalHack_func(), before) << "256 increments wrap around";
}

TEST(LoggingBackendSettings, ColoursCanOnlyBeTurnedOnForAColourTerminal) {
  const char* saved = std::getenv("TERM");
  std::string savedTerm = saved ? saved : "";
  setenv("TERM", "dumb", 1);
  setUseColoredLogOutput(false);
  setUseColoredLogOutput(true);
  EXPECT_FALSE(useColoredLogOutput());
  setenv("TERM", "putty-256color", 1);
  EXPECT_TRUE(terminalSupportsColor());
  setUseColoredLogOutput(true);
  EXPECT_TRUE(useColoredLogOutput());
  setUseColoredLogOutput(false);
  EXPECT_FALSE(useColoredLogOutput());
  if (saved) {
    setenv("TERM", savedTerm.c_str(), 1);
  } else {
    unsetenv("TERM");
  }
}

TEST(LoggingBackendSettings, ConsoleSinkReturnsOneOnlyWhenTheDelegateConsumedTheLine) {
  struct Delegate : LoggingDelegate {
    bool answer = false;
    bool onLogMessage(int, std::string_view, std::string_view, bool) override { return answer; }
  } delegate;
  LogSinkNode* console = getFirstSinkNode();
  while (console != nullptr && console->name != "AdvancedBackend") {
    console = console->next.load();
  }
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->handle, findSink("AdvancedBackend", 15));
  setLoggingDelegate(&delegate);
  EXPECT_EQ(console->callback(3, "Chan", 4, "consumed", 8, false, console->userData), 1);
  delegate.answer = true;
  EXPECT_EQ(console->callback(3, "Chan", 4, "printed", 7, false, console->userData), 0);
  setLoggingDelegate(nullptr);
  EXPECT_EQ(console->callback(3, "Chan", 4, "printed", 7, false, console->userData), 0);
}

} // namespace
} // namespace dovu::logging::testing

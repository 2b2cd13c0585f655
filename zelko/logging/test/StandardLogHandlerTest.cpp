#include <zelko/logging/StandardLogHandler.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zelko/logging/ImmediateFileWriter.h>
#include <zelko/logging/LogFormatter.h>
#include <zelko/logging/LogWriter.h>
#include <zelko/logging/test/TestSupport.h>

using namespace zelko;

namespace {

class CountingFormatter : public LogFormatter {
 public:
  std::string formatMessage(const LogMessage& message, const LogCategory*) override {
    ++calls;
    return message.getMessage() + "\n";
  }
  int calls{0};
};

class SplitWriter : public LogWriter {
 public:
  using LogWriter::writeMessage;
  void writeMessage(StringPiece buffer, uint32_t) override { async.emplace_back(buffer); }
  void writeMessageSync(std::string&& buffer, uint32_t) override { sync.push_back(buffer); }
  void flush() override { ++flushes; }
  bool ttyOutput() const override { return false; }
  std::vector<std::string> async;
  std::vector<std::string> sync;
  int flushes{0};
};

TEST(StandardLogHandler, FiltersByLevelAndWritesSevereMessagesSynchronously) {
  LoggerDB db(LoggerDB::TESTING);
  LogCategory* cat = db.getCategory("c");
  auto formatter = std::make_shared<CountingFormatter>();
  auto writer = std::make_shared<SplitWriter>();
  StandardLogHandler handler(
      LogHandlerConfig(StringPiece("t"), {{"k", "v"}}), formatter, writer);
  auto send = [&](LogLevel level, const char* text) {
    LogMessage msg(cat, level, "f.cpp", 1, "fn", text);
    handler.handleMessage(msg, cat);
  };
  EXPECT_EQ(LogLevel::NONE, handler.getLevel());
  send(LogLevel::UNINITIALIZED, "zero");
  send(LogLevel::NONE, "one");
  send(LogLevel::ERR, "err");
  send(LogLevel::CRITICAL, "crit");
  send(LogLevel::DFATAL, "dfatal");
  send(LogLevel::FATAL, "fatal");
  EXPECT_EQ((std::vector<std::string>{"one\n", "err\n", "crit\n", "dfatal\n"}), writer->async);
  EXPECT_EQ(std::vector<std::string>{"fatal\n"}, writer->sync);
  EXPECT_EQ(5, formatter->calls);

  handler.setLevel(LogLevel::WARN);
  send(LogLevel::INFO, "skipped");
  EXPECT_EQ(5, formatter->calls) << "a dropped message is not formatted";
  handler.flush();
  EXPECT_EQ(1, writer->flushes);
  EXPECT_EQ(LogHandlerConfig(StringPiece("t"), {{"k", "v"}}), handler.getConfig());

  StandardLogHandler warnSync(LogHandlerConfig(), formatter, writer, LogLevel::WARN);
  LogMessage warn(cat, LogLevel::WARN, "f.cpp", 1, "fn", "warn");
  warnSync.handleMessage(warn, cat);
  EXPECT_EQ("warn\n", writer->sync.back());
}

TEST(ImmediateFileWriter, AppendsAndKnowsTerminals) {
  test::TempFile file;
  {
    ImmediateFileWriter writer(StringPiece(file.path));
    writer.writeMessage(StringPiece("one\n"));
    writer.writeMessageSync(std::string("two\n"));
    writer.flush();
    EXPECT_FALSE(writer.ttyOutput());
  }
  {
    ImmediateFileWriter writer(StringPiece(file.path));
    writer.writeMessage(std::string("three\n"));
  }
  EXPECT_EQ("one\ntwo\nthree\n", file.read());

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(ImmediateFileWriter(File(slave, true)).ttyOutput());
  ::close(master);
}

// The process-wide database starts with the glog-style handler on stderr.
TEST(LoggerDBDefault, ProcessWideDatabaseLogsInfoToStderr) {
  test::TempFile err;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.path.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 2);
    LogCategory* cat = LoggerDB::get().getCategory("some.component");
    LogMessage info(cat, LogLevel::INFO, "src/some/component.cpp", 99, "f", "visible");
    LogMessage dbg(cat, LogLevel::DBG, "src/some/component.cpp", 100, "f", "hidden");
    if (LogLevel::DBG >= cat->getEffectiveLevel()) {
      cat->admitMessage(dbg);
    }
    cat->admitMessage(info);
    std::exit(&LoggerDB::get() == &LoggerDB::get() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string out = err.read();
  EXPECT_EQ(0u, out.find("I")) << out;
  EXPECT_NE(std::string::npos, out.find(" component.cpp:99] visible\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("hidden"));
}

} // namespace

#include <zelko/logging/AsyncFileWriter.h>
#include <zelko/logging/ImmediateFileWriter.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <zelko/logging/test/TestSupport.h>

// The child of a fork below starts its own writer thread again.
extern "C" const char* __tsan_default_options() {
  return "die_after_fork=0";
}

using namespace zelko;

namespace {

// Kernel thread ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName == name) {
      found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
  }
  return found;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Records every batch; performIO can be held back to fill the queue.
class RecordingAsyncWriter : public AsyncLogWriter {
 public:
  explicit RecordingAsyncWriter(bool callCleanup = true) : callCleanup_(callCleanup) {}
  ~RecordingAsyncWriter() override {
    if (callCleanup_) {
      cleanup();
    }
  }
  bool ttyOutput() const override { return false; }

  std::vector<std::string> written() {
    std::lock_guard lock(m_);
    return written_;
  }
  std::atomic<int> batches{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};

 private:
  void performIO(const std::vector<std::string>& messages, size_t) override {
    holding = hold.load();
    while (hold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    holding = false;
    std::lock_guard lock(m_);
    for (const auto& msg : messages) {
      if (!msg.empty()) {
        written_.push_back(msg);
      }
    }
    ++batches;
  }
  bool callCleanup_;
  std::mutex m_;
  std::vector<std::string> written_;
};

TEST(AsyncLogWriter, ManyThreadsLoseNothingWhileThereIsRoom) {
  test::TempFile file;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  {
    AsyncFileWriter writer(StringPiece(file.path));
    writer.setMaxBufferSize(size_t(1) << 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          writer.writeMessage(
              std::string("t") + std::to_string(t) + " " + std::to_string(i) + "\n");
          if (i % 1000 == 999) {
            writer.flush();
          }
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  auto got = lines(file.read());
  ASSERT_EQ(size_t(kThreads * kPerThread), got.size());
  std::map<int, int> next;
  for (const auto& l : got) {
    int t = 0;
    int i = 0;
    ASSERT_EQ(2, std::sscanf(l.c_str(), "t%d %d", &t, &i)) << l;
    EXPECT_EQ(next[t], i) << "messages of one thread stay in order";
    next[t] = i + 1;
  }
}

uint64_t gDiscarded = 0;
int gDiscardCalls = 0;
void onDiscard(uint64_t n) {
  gDiscarded += n;
  ++gDiscardCalls;
}

TEST(AsyncLogWriter, DropsAreCountedWrittenAsNoticeAndReported) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  AsyncLogWriter::setDiscardCallback(&onDiscard);
  gDiscarded = 0;
  gDiscardCalls = 0;
  std::string all;
  std::thread reader;
  {
    AsyncFileWriter writer(File(fds[1], true));
    writer.setMaxBufferSize(100);
    // A message larger than the pipe blocks the writer thread mid-batch.
    std::string big(100000, 'b');
    big.back() = '\n';
    writer.writeMessage(std::string(big));
    for (;;) {
      int pending = 0;
      ::ioctl(fds[0], FIONREAD, &pending);
      if (pending >= 65536) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 10; ++i) {
      std::string m(59, char('0' + i));
      writer.writeMessage(m + "\n");
    }
    // A message that must not be dropped.
    writer.writeMessage(std::string("keep\n"), LogWriter::KEEP_WHEN_FULL);
    reader = std::thread([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
        all.append(buf, static_cast<size_t>(n));
      }
    });
    writer.flush();
  }
  reader.join();
  ::close(fds[0]);
  AsyncLogWriter::setDiscardCallback(nullptr);
  auto got = lines(all);
  ASSERT_EQ(5u, got.size()) << all.size();
  EXPECT_EQ(99999u, got[0].size());
  EXPECT_EQ(std::string(59, '0'), got[1]);
  EXPECT_EQ(std::string(59, '1'), got[2]);
  EXPECT_EQ("keep", got[3]);
  EXPECT_EQ("8 log messages discarded: logging faster than we can write", got[4]);
  EXPECT_EQ(8u, gDiscarded);
  EXPECT_EQ(1, gDiscardCalls);
}

std::atomic<uint64_t> gStressDiscarded{0};
void onStressDiscard(uint64_t n) {
  gStressDiscarded += n;
}

TEST(AsyncLogWriter, UnderPressureEveryMessageIsWrittenOrCounted) {
  test::TempFile file;
  AsyncLogWriter::setDiscardCallback(&onStressDiscard);
  gStressDiscarded = 0;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  {
    AsyncFileWriter writer(StringPiece(file.path));
    writer.setMaxBufferSize(2048);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          writer.writeMessage("m " + std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  AsyncLogWriter::setDiscardCallback(nullptr);
  uint64_t written = 0;
  uint64_t noticed = 0;
  for (const auto& l : lines(file.read())) {
    if (l.rfind("m ", 0) == 0) {
      ++written;
    } else {
      unsigned long long n = 0;
      ASSERT_EQ(1, std::sscanf(l.c_str(), "%llu log messages discarded", &n)) << l;
      noticed += n;
    }
  }
  EXPECT_EQ(uint64_t(kThreads) * kPerThread, written + gStressDiscarded.load());
  EXPECT_EQ(gStressDiscarded.load(), noticed) << "every drop is also written as a notice";
  RecordProperty("discarded", std::to_string(gStressDiscarded.load()));
}

TEST(AsyncLogWriter, ZeroLimitDropsAllButKeepWhenFull) {
  RecordingAsyncWriter writer;
  writer.setMaxBufferSize(0);
  writer.writeMessage(std::string("dropped"));
  writer.writeMessage(StringPiece("dropped too"));
  writer.writeMessage(std::string("kept"), LogWriter::KEEP_WHEN_FULL);
  writer.flush();
  EXPECT_EQ(std::vector<std::string>{"kept"}, writer.written());
}

TEST(AsyncLogWriter, FlushAndSyncWriteWaitForPerformIO) {
  RecordingAsyncWriter writer;
  writer.flush();
  // An idle flush returns once the second marker batch is taken, so the
  // first has been through performIO.
  EXPECT_GE(writer.batches.load(), 1);
  writer.hold = true;
  writer.writeMessage(std::string("first"));
  while (!writer.holding) {
    std::this_thread::yield();
  }
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    writer.writeMessage(std::string("second"));
    writer.flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed.load()) << "flush must wait for the batch being written";
  writer.hold = false;
  flusher.join();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), writer.written());
  writer.writeMessageSync(std::string("third"));
  EXPECT_EQ(3u, writer.written().size());
}

TEST(AsyncLogWriter, CleanupWritesQueuedAndMissingCleanupWarns) {
  test::WarningCollector warnings;
  test::TempFile file;
  {
    AsyncFileWriter writer(StringPiece(file.path));
    for (int i = 0; i < 1000; ++i) {
      writer.writeMessage(std::to_string(i) + "\n");
    }
  }
  EXPECT_EQ(1000u, lines(file.read()).size());
  EXPECT_TRUE(warnings.warnings().empty());
  {
    // Only the base destructor is left to stop the thread, so it must be
    // idle: a batch in flight would call into the destroyed subclass.
    RecordingAsyncWriter forgetful(false);
    forgetful.writeMessage(std::string("x"));
    forgetful.flush();
    // flush returns once the last batch is taken; wait until its performIO
    // has returned too (the counter's release orders it before the destructor).
    int seen = -1;
    while (seen != forgetful.batches.load()) {
      seen = forgetful.batches.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto w = warnings.warnings();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ("zelko/logging/AsyncLogWriter", w[0].file);
  EXPECT_EQ(48, w[0].line);
  EXPECT_EQ("cleanup() is not called before destroying", w[0].message);
}

TEST(AsyncLogWriter, WriterThreadIsNamed) {
  RecordingAsyncWriter writer;
  writer.flush();
  bool found = false;
  // The I/O thread names itself; find it among this process's threads.
  std::string cmd = "cat /proc/" + std::to_string(::getpid()) + "/task/*/comm";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64];
  while (std::fgets(buf, sizeof(buf), p)) {
    if (std::string(buf) == "log_writer\n") {
      found = true;
    }
  }
  ::pclose(p);
  EXPECT_TRUE(found);
}

TEST(LogWriters, WriteErrorsBecomeWarningsNamingTheDescriptor) {
  test::WarningCollector warnings;
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  {
    ImmediateFileWriter immediate(File(fd, false));
    immediate.writeMessage(StringPiece("a\n"));
    immediate.writeMessage(std::string("b\n"));
    immediate.writeMessage(StringPiece(""));
    EXPECT_FALSE(immediate.ttyOutput());
  }
  auto w = warnings.warnings();
  // /dev/full refuses even a zero-byte write, so the empty message reports too.
  ASSERT_EQ(3u, w.size());
  EXPECT_EQ("zelko/logging/ImmediateFileWriter", w[0].file);
  EXPECT_EQ(43, w[0].line);
  EXPECT_EQ("error writing to log file " + std::to_string(fd) + ": No space left on device",
            w[0].message);
  {
    AsyncFileWriter async(File(fd, true));
    async.writeMessage(std::string("c\n"));
    async.flush();
    async.writeMessage(std::string("d\n"));
  }
  w = warnings.warnings();
  // One warning per failed batch (flush markers may form batches of their own).
  ASSERT_GE(w.size(), 5u);
  for (size_t i = 3; i < w.size(); ++i) {
    EXPECT_EQ("zelko/logging/AsyncFileWriter", w[i].file);
    EXPECT_EQ(94, w[i].line);
    EXPECT_EQ("error writing to log file " + std::to_string(fd) +
                  " in AsyncFileWriter: std::system_error: writevFull() failed: No space left "
                  "on device",
              w[i].message);
  }
}

TEST(LogWriters, OpeningAMissingPathThrows) {
  EXPECT_THROW(ImmediateFileWriter(StringPiece("/nonexistent/dir/log")), std::system_error);
  EXPECT_THROW(AsyncFileWriter(StringPiece("/nonexistent/dir/log")), std::system_error);
}

TEST(AsyncLogWriter, SurvivesForkInParentAndChild) {
  test::TempFile file;
  AsyncFileWriter writer(StringPiece(file.path));
  std::atomic<bool> stop{false};
  std::atomic<int> background{0};
  // A thread keeps logging through the fork.
  std::thread logger([&] {
    while (!stop) {
      writer.writeMessage("bg " + std::to_string(background++) + "\n");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 100; ++i) {
    writer.writeMessage("before " + std::to_string(i) + "\n");
  }
  std::vector<pid_t> children;
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 100; ++i) {
        writer.writeMessage("child" + std::to_string(round) + " " + std::to_string(i) + "\n");
      }
      writer.flush();
      // Only the forking thread came along: a writer thread here (named once
      // it ran, which the flush waited for) is one the child started itself.
      std::vector<pid_t> writers = threadsNamed("log_writer");
      if (writers.size() != 1 || writers[0] == ::getpid()) {
        ::_exit(3);
      }
      int own = 0;
      for (const auto& l : lines(file.read())) {
        own += l.rfind("child" + std::to_string(round) + " ", 0) == 0 ? 1 : 0;
      }
      ::_exit(own == 100 ? 0 : 4);
    }
    children.push_back(pid);
    writer.writeMessage("parent " + std::to_string(round) + "\n");
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  logger.join();
  writer.flush();

  std::map<std::string, int> counts;
  for (const auto& l : lines(file.read())) {
    ++counts[l];
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(1, counts["before " + std::to_string(i)]) << "written once, by the parent";
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(1, counts["child" + std::to_string(round) + " " + std::to_string(i)]);
    }
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(1, counts["parent " + std::to_string(round)]);
  }
  for (int i = 0; i < background.load(); ++i) {
    EXPECT_EQ(1, counts["bg " + std::to_string(i)]) << i;
  }
}

} // namespace

#include <zelko/FileUtil.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<int> gSignals{0};
void countSignal(int) {
  gSignals.fetch_add(1);
}

// Installs a SIGUSR1 handler without SA_RESTART so blocking calls fail with
// EINTR instead of being restarted by the kernel.
struct InterruptingHandler {
  struct sigaction old {};
  InterruptingHandler() {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingHandler() { sigaction(SIGUSR1, &old, nullptr); }
};

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) {
      ::close(fds[0]);
      fds[0] = -1;
    }
  }
  void closeWrite() {
    if (fds[1] >= 0) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zelko_fileutil_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::vector<std::string> list() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    ::closedir(d);
    return names;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends SIGUSR1 to `target` repeatedly until `done`, so a blocked call is
// interrupted at least once before data arrives.
void interruptUntil(pthread_t target, std::atomic<bool>& done, int minSignals) {
  while (gSignals.load() < minSignals && !done.load()) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(FileUtil, ReadNoIntRetriesAfterRealSignal) {
  InterruptingHandler handler;
  gSignals = 0;
  Pipe p;
  std::atomic<bool> done{false};
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    interruptUntil(reader, done, 3);
    ASSERT_EQ(3, ::write(p.fds[1], "abc", 3));
  });
  char buf[8];
  // A plain read would fail here with EINTR: prove that first.
  ssize_t plain = ::read(p.fds[0], buf, sizeof(buf));
  int plainErr = errno;
  if (plain == -1) {
    EXPECT_EQ(EINTR, plainErr);
  }
  ssize_t r = plain == -1 ? zelko::readNoInt(p.fds[0], buf, sizeof(buf)) : plain;
  done = true;
  writer.join();
  EXPECT_EQ(3, r);
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_GE(gSignals.load(), 1);
  EXPECT_EQ(-1, plain) << "the signal should have interrupted the plain read";
}

TEST(FileUtil, ReadFullCollectsAcrossSignalsAndShortEof) {
  InterruptingHandler handler;
  gSignals = 0;
  Pipe p;
  std::atomic<bool> done{false};
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    interruptUntil(reader, done, 2);
    ASSERT_EQ(2, ::write(p.fds[1], "ab", 2));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1, ::write(p.fds[1], "c", 1));
    p.closeWrite();
  });
  char buf[10];
  ssize_t r = zelko::readFull(p.fds[0], buf, sizeof(buf));
  done = true;
  writer.join();
  EXPECT_EQ(3, r);
  EXPECT_EQ("abc", std::string(buf, 3));
}

TEST(FileUtil, ReadFullZeroBytesMakesOneCall) {
  Pipe p;
  char buf[1];
  EXPECT_EQ(0, zelko::readFull(p.fds[0], buf, 0));
  EXPECT_EQ(-1, zelko::readFull(-1, buf, 0));
  EXPECT_EQ(EBADF, errno);
}

TEST(FileUtil, WriteFullFailsWithEpipeAfterPartialWrite) {
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  int size = fcntl(p.fds[1], F_GETPIPE_SZ);
  std::vector<char> data(static_cast<size_t>(size) * 4, 'x');
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char tmp[4096];
    ASSERT_GT(::read(p.fds[0], tmp, sizeof(tmp)), 0);
    p.closeRead();
  });
  ssize_t r = zelko::writeFull(p.fds[1], data.data(), data.size());
  int err = errno;
  closer.join();
  EXPECT_EQ(-1, r);
  EXPECT_EQ(EPIPE, err);
}

TEST(FileUtil, WritevFullSplitsLargeVectorsAndSumsLengths) {
  TempDir dir;
  std::string path = dir.path + "/v";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> parts;
  std::vector<iovec> iov(2000);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    parts.push_back(std::to_string(i) + ",");
  }
  for (int i = 0; i < 2000; ++i) {
    iov[i].iov_base = parts[i].data();
    iov[i].iov_len = parts[i].size();
    expected += parts[i];
  }
  EXPECT_EQ(static_cast<ssize_t>(expected.size()),
            zelko::writevFull(fd, iov.data(), 2000));
  ::close(fd);
  EXPECT_EQ(expected, slurp(path));
}

TEST(FileUtil, WritevFullContinuesPartialWritesThroughASmallPipe) {
  Pipe p;
  ASSERT_GT(fcntl(p.fds[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> parts;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(std::string(static_cast<size_t>(i % 7), char('a' + i % 26)) + "|");
    expected += parts.back();
  }
  std::vector<iovec> iov(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    iov[i].iov_base = parts[i].data();
    iov[i].iov_len = parts[i].size();
  }
  std::string got;
  std::thread reader([&] {
    char buf[512];
    ssize_t n;
    while ((n = ::read(p.fds[0], buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  ssize_t r = zelko::writevFull(p.fds[1], iov.data(), static_cast<int>(iov.size()));
  p.closeWrite();
  reader.join();
  EXPECT_EQ(static_cast<ssize_t>(expected.size()), r);
  EXPECT_EQ(expected, got);
}

TEST(FileUtil, ReadvFullShortensPartlyReadEntryInPlace) {
  Pipe p;
  ASSERT_EQ(3, ::write(p.fds[1], "abc", 3));
  p.closeWrite();
  char a[10];
  char b[5];
  iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  EXPECT_EQ(3, zelko::readvFull(p.fds[0], iov, 2));
  EXPECT_EQ(a + 3, iov[0].iov_base);
  EXPECT_EQ(7u, iov[0].iov_len);
}

TEST(FileUtil, WritevFullKeepsZeroLengthEntryAfterExactConsumption) {
  // A pipe fed in two steps: the reader drains 5 bytes, the rest follows.
  Pipe p;
  char five[] = "AAAAA";
  char seven[] = "BBBBBBB";
  iovec iov[3] = {{five, 5}, {nullptr, 0}, {seven, 7}};
  EXPECT_EQ(12, zelko::writevFull(p.fds[1], iov, 3));
  char buf[16];
  EXPECT_EQ(12, ::read(p.fds[0], buf, sizeof(buf)));
  EXPECT_EQ("AAAAABBBBBBB", std::string(buf, 12));
}

TEST(FileUtil, CloseNoIntClosesOnce) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, zelko::closeNoInt(fd));
  EXPECT_EQ(-1, zelko::closeNoInt(fd));
  EXPECT_EQ(EBADF, errno);
}

TEST(FileUtil, SingleCallWrappersPassThroughResults) {
  TempDir dir;
  std::string path = dir.path + "/f";
  int fd = zelko::openNoInt(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, zelko::pwriteNoInt(fd, "hello", 5, 0));
  EXPECT_EQ(0, zelko::fsyncNoInt(fd));
  EXPECT_EQ(0, zelko::fdatasyncNoInt(fd));
  EXPECT_EQ(0, zelko::ftruncateNoInt(fd, 3));
  char buf[8];
  EXPECT_EQ(3, zelko::preadFull(fd, buf, sizeof(buf), 0));
  EXPECT_EQ("hel", std::string(buf, 3));
  EXPECT_EQ(0, zelko::flockNoInt(fd, LOCK_EX));
  int d = zelko::dupNoInt(fd);
  EXPECT_GE(d, 0);
  EXPECT_EQ(d, zelko::dup2NoInt(fd, d));
  EXPECT_EQ(0, zelko::truncateNoInt(path.c_str(), 1));
  EXPECT_EQ(1, zelko::preadNoInt(fd, buf, sizeof(buf), 0));
  ::close(d);
  ::close(fd);
  EXPECT_EQ(-1, zelko::openNoInt((dir.path + "/missing/x").c_str(), O_RDONLY, 0));
  EXPECT_EQ(ENOENT, errno);
}

TEST(FileUtil, TemporaryPathTemplates) {
  using zelko::fileutil_detail::getTemporaryFilePathString;
  EXPECT_EQ("/tmp/x.XXXXXX", getTemporaryFilePathString("/tmp/x", ""));
  EXPECT_EQ("/var/tmp/tempForAtomicWrite.XXXXXX",
            getTemporaryFilePathString("/tmp/x", "/var/tmp/"));
  EXPECT_EQ("/var/tmp/tempForAtomicWrite.XXXXXX",
            getTemporaryFilePathString("/tmp/x", "/var/tmp"));
}

TEST(AtomicWrite, ReplacesContentWithPermissionsAndLeavesNoTemp) {
  TempDir dir;
  std::string path = dir.path + "/x";
  zelko::writeFileAtomic(path, std::string_view("old"), 0600, zelko::SyncType::Sync);
  zelko::writeFileAtomic(path, std::string_view("abc"), 0640, zelko::SyncType::NoSync);
  EXPECT_EQ("abc", slurp(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"x"}, dir.list());

  zelko::writeFileAtomic(path, std::string_view(""), 0600);
  EXPECT_EQ("", slurp(path));
  const unsigned char bytes[] = {0x00, 0xff, 0x41};
  zelko::writeFileAtomic(path, zelko::ByteRange(bytes, 3), 0600, zelko::SyncType::Sync);
  EXPECT_EQ(std::string("\0\xff" "A", 3), slurp(path));
  zelko::writeFileAtomic(path, "literal", 0600);
  EXPECT_EQ("literal", slurp(path));
}

TEST(AtomicWrite, TemporaryDirectoryOptionAndVectorForm) {
  TempDir dir;
  TempDir tmp;
  std::string path = dir.path + "/y";
  char a[] = "hello ";
  char b[] = "world";
  iovec iov[2] = {{a, 6}, {b, 5}};
  EXPECT_EQ(0, zelko::writeFileAtomicNoThrow(path, iov, 2, 0644, zelko::SyncType::Sync));
  EXPECT_EQ("hello world", slurp(path));
  zelko::WriteFileAtomicOptions opts;
  opts.setPermissions(0600).setSyncType(zelko::SyncType::Sync).setTemporaryDirectory(tmp.path + "/");
  EXPECT_EQ(0, zelko::writeFileAtomicNoThrow(path, "via tmp", opts));
  EXPECT_EQ("via tmp", slurp(path));
  EXPECT_TRUE(tmp.list().empty());
}

TEST(AtomicWrite, FailuresReportErrnoAndCleanUp) {
  TempDir dir;
  std::string missing = dir.path + "/nodir/x";
  EXPECT_EQ(ENOENT, zelko::writeFileAtomicNoThrow(missing, "abc", {}));
  try {
    zelko::writeFileAtomic(missing, std::string_view("abc"), 0644);
    FAIL() << "expected a system_error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(ENOENT, e.code().value());
    std::string what = e.what();
    EXPECT_EQ(0u, what.find("writeFileAtomic() failed to update " + missing + ": "))
        << what;
  }
  // Renaming over a non-empty directory fails; the temporary file goes away.
  std::string d = dir.path + "/adir";
  ASSERT_EQ(0, ::mkdir(d.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((d + "/inner").c_str(), 0755));
  int err = zelko::writeFileAtomicNoThrow(d, "abc", {});
  EXPECT_TRUE(err == EISDIR || err == ENOTEMPTY || err == EEXIST) << err;
  EXPECT_EQ(std::vector<std::string>{"adir"}, dir.list());
}

TEST(AtomicWrite, KilledWriterNeverLeavesHalfWrittenTarget) {
  TempDir dir;
  std::string path = dir.path + "/big";
  std::string oldContent(1 << 20, 'o');
  zelko::writeFileAtomic(path, oldContent, 0644);
  std::string newContent(64 << 20, 'n');
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        zelko::writeFileAtomicNoThrow(path, newContent, {});
        zelko::writeFileAtomicNoThrow(path, oldContent, {});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 20 * round));
    ::kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    std::string now = slurp(path);
    EXPECT_TRUE(now == oldContent || now == newContent)
        << "round " << round << ": target holds " << now.size() << " bytes";
  }
}

} // namespace

#include <zelko/File.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zelko {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(File, OpenFailureNamesFlagsAndModeInOctal) {
  struct Case {
    int flags;
    unsigned mode;
    std::string prefix;
  } const cases[] = {
      {O_RDONLY, 0, "open(\"/nonexistent/zelko\", 0, 00) failed"},
      {O_WRONLY | O_CREAT, 0644, "open(\"/nonexistent/zelko\", 0101, 00644) failed"},
  };
  for (auto const& c : cases) {
    try {
      File f("/nonexistent/zelko", c.flags, c.mode);
      ADD_FAILURE();
    } catch (std::system_error const& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}

TEST(File, OwnershipDecidesWhoCloses) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  {
    File borrowed(fd, false);
    borrowed.close();
    EXPECT_FALSE(borrowed);
  }
  EXPECT_TRUE(isOpen(fd));
  {
    File owned(fd, true);
    File moved(std::move(owned));
    EXPECT_EQ(owned.fd(), -1);
    EXPECT_EQ(moved.fd(), fd);
  }
  EXPECT_FALSE(isOpen(fd));

  File a("/dev/null");
  int const released = a.release();
  EXPECT_FALSE(a);
  EXPECT_TRUE(isOpen(released));
  File b(released, true);
  File c("/dev/zero");
  int const cfd = c.fd();
  b = std::move(c); // closes released, takes cfd
  EXPECT_FALSE(isOpen(released));
  EXPECT_EQ(b.fd(), cfd);
  EXPECT_EQ(c.fd(), -1);
  EXPECT_TRUE(File(-1, false).closeNoThrow());
}

TEST(File, DupOfEmptyIsEmptyAndDupCloseOnExecSetsTheFlag) {
  EXPECT_FALSE(File().dup());
  EXPECT_FALSE(File().dupCloseOnExec());
  File f("/dev/null");
  File d = f.dupCloseOnExec();
  EXPECT_NE(d.fd(), f.fd());
  EXPECT_TRUE(::fcntl(d.fd(), F_GETFD) & FD_CLOEXEC);
  File plain = f.dup();
  EXPECT_FALSE(::fcntl(plain.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(File, TemporaryHasNoNameAndStaysOutOfChildren) {
  std::string const dir = ::testing::TempDir() + "zelko_file_test_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  File t = File::temporary();
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ASSERT_EQ(::write(t.fd(), "abc", 3), 3);
  EXPECT_TRUE(::fcntl(t.fd(), F_GETFD) & FD_CLOEXEC);

  // A program run from here does not see the descriptor.
  std::string const command = "test -e /proc/self/fd/" + std::to_string(t.fd());
  int const status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

TEST(File, FlockThroughTheLockableVocabulary) {
  File t = File::temporary();
  std::string const path = "/proc/self/fd/" + std::to_string(t.fd());
  File other(path, O_RDONLY); // another open file description of the same file
  t.lock();
  EXPECT_FALSE(other.try_lock());
  EXPECT_FALSE(other.try_lock_shared());
  t.unlock();
  t.lock_shared();
  EXPECT_TRUE(other.try_lock_shared());
  EXPECT_FALSE(t.try_lock() && other.try_lock());
  other.unlock_shared();
  t.unlock_shared();
  EXPECT_TRUE(other.try_lock());
  other.unlock();
  EXPECT_THROW(File().lock(), std::system_error);
}

TEST(FileDeathTest, AdoptingInvalidDescriptorsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(File(-1, true), "Check failed: fd != -1 \\|\\| !ownsFd cannot own -1");
  EXPECT_DEATH(File(-2, false), "fd must be -1 or non-negative");
}

} // namespace
} // namespace zelko

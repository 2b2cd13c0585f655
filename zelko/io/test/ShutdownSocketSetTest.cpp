#include <zelko/io/ShutdownSocketSet.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(netops::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    if (fds[1] != NetworkSocket()) {
      netops::close(fds[1]);
    }
  }
  NetworkSocket fds[2];
};

bool isDevNull(NetworkSocket fd) {
  struct stat a, b;
  return ::fstat(fd.toFd(), &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode);
}

TEST(ShutdownSocketSet, ShutdownKeepsTheNumberUntilTheOwnerCloses) {
  ShutdownSocketSet set(1024);
  SocketPair p;
  set.add(p.fds[0]);
  EXPECT_EQ(set.stateOf(p.fds[0]), ShutdownSocketSet::IN_USE);
  set.shutdown(p.fds[0]);
  EXPECT_EQ(set.stateOf(p.fds[0]), ShutdownSocketSet::SHUTDOWN_DONE);
  EXPECT_TRUE(isDevNull(p.fds[0])) << "the number now refers to /dev/null";
  char c;
  EXPECT_EQ(::read(p.fds[1].toFd(), &c, 1), 0) << "the peer sees the connection end";
  EXPECT_EQ(set.close(p.fds[0]), 0);
  EXPECT_EQ(set.stateOf(p.fds[0]), ShutdownSocketSet::FREE);
  EXPECT_EQ(::fcntl(p.fds[0].toFd(), F_GETFD), -1);
}

TEST(ShutdownSocketSet, UntrackedDescriptorsAndRemove) {
  ShutdownSocketSet tiny(1);
  SocketPair p;
  ASSERT_GE(p.fds[0].toFd(), 1);
  tiny.add(p.fds[0]); // above the capacity: not tracked
  EXPECT_EQ(tiny.stateOf(p.fds[0]), ShutdownSocketSet::FREE);
  EXPECT_EQ(tiny.close(p.fds[0]), 0) << "closed directly";
  EXPECT_EQ(::fcntl(p.fds[0].toFd(), F_GETFD), -1);

  ShutdownSocketSet set(1024);
  SocketPair q;
  set.add(q.fds[0]);
  set.remove(q.fds[0]);
  set.shutdownAll();
  EXPECT_FALSE(isDevNull(q.fds[0])) << "a removed descriptor is left alone";
  netops::close(q.fds[0]);
  EXPECT_EQ(ShutdownSocketSet(~uint64_t(0)).stateOf(NetworkSocket(0)), ShutdownSocketSet::FREE);
}

// Owners open, register and close sockets while another thread keeps
// shutting everything down: each descriptor is closed exactly once, and
// nothing ever closes a number that an owner still uses.
TEST(ShutdownSocketSet, StressOwnersAgainstShutdownAll) {
  auto set = std::make_shared<ShutdownSocketSet>(4096);
  std::atomic<bool> stop{false};
  std::thread shutter([&] {
    while (!stop) {
      set->shutdownAll(true);
    }
  });
  std::vector<std::thread> owners;
  std::atomic<int> badCloses{0};
  for (int t = 0; t < 6; ++t) {
    owners.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NetworkSocket fds[2];
        if (netops::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
          continue;
        }
        set->add(fds[0]);
        if (set->close(fds[0]) != 0) {
          ++badCloses;
        }
        netops::close(fds[1]);
      }
    });
  }
  for (auto& o : owners) {
    o.join();
  }
  stop = true;
  shutter.join();
  EXPECT_EQ(badCloses.load(), 0);
  for (int fd = 0; fd < 4096; ++fd) {
    EXPECT_EQ(set->stateOf(NetworkSocket(fd)), ShutdownSocketSet::FREE) << fd;
  }
}

} // namespace
} // namespace zelko

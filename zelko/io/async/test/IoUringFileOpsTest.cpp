#include <zelko/io/async/IoUringBackend.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <testing/io/IoUringTestSupport.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/detail/IoUringFileOpEntries.h>

namespace zelko {
namespace {

class FileOps : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ZELKO_SKIP_WITHOUT_IO_URING();
    bool immediate = GetParam();
    evb_ = zelko::testing::makeIoUringBase(0, 0, [immediate](IoUringOptions& opts) {
      if (immediate) {
        opts.flags = IoUringOptions::SUBMIT_IMMEDIATE;
      }
    });
    backend_ = dynamic_cast<IoUringBackend*>(evb_->getBackend());
    ASSERT_NE(backend_, nullptr);
    char tmpl[] = "/tmp/uring_fileops_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::system(("rm -rf " + dir_).c_str());
    }
  }
  // Runs one operation to its callback.
  int run(const std::function<void(IoUringBackend::FileOpCallback&&)>& queue) {
    int result = 1 << 30;
    bool done = false;
    queue([&](int r) {
      result = r;
      done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) {
      evb_->loopOnce();
    }
    EXPECT_TRUE(done);
    return result;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::unique_ptr<EventBase> evb_;
  IoUringBackend* backend_{nullptr};
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Submit, FileOps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Immediate" : "NextLoop"; });

TEST_P(FileOps, FileLifecycleThroughTheRing) {
  std::string a = path("a"), b = path("b");
  int fd = run([&](auto&& cb) { backend_->queueOpenat(AT_FDCWD, a.c_str(), O_CREAT | O_RDWR, 0600, std::move(cb)); });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueWrite(fd, "hello world", 11, 0, std::move(cb)); }), 11);
  // Three iovecs, the caller's array gone right after the call.
  {
    auto parts = std::make_unique<iovec[]>(3);
    const char* words[] = {"AB", "CD", "EF"};
    for (int i = 0; i < 3; ++i) {
      parts[i] = iovec{const_cast<char*>(words[i]), 2};
    }
    bool done = false;
    int r = 0;
    backend_->queueWritev(fd, Range<const iovec*>(parts.get(), 3), 11, [&](int res) {
      r = res;
      done = true;
    });
    parts.reset();
    for (int i = 0; i < 1000 && !done; ++i) {
      evb_->loopOnce();
    }
    EXPECT_EQ(r, 6);
  }
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueFsync(fd, std::move(cb)); }), 0);
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueFdatasync(fd, std::move(cb)); }), 0);
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueFallocate(fd, 0, 0, 8192, std::move(cb)); }), 0);
  char buf[32] = {};
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueRead(fd, buf, 5, 6, std::move(cb)); }), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  char x[3] = {}, y[3] = {};
  iovec two[] = {{x, 3}, {y, 3}};
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueReadv(fd, Range<const iovec*>(two, 2), 11, std::move(cb)); }), 6);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 3), "ABCDEF");
  struct statx st {};
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueStatx(AT_FDCWD, a.c_str(), 0, STATX_SIZE, &st, std::move(cb)); }), 0);
  EXPECT_EQ(st.stx_size, 8192u) << "fallocate grew the file";
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueClose(fd, std::move(cb)); }), 0);

  EXPECT_EQ(run([&](auto&& cb) { backend_->queueRename(a.c_str(), b.c_str(), std::move(cb)); }), 0);
  EXPECT_NE(::access(b.c_str(), F_OK), -1);
  open_how how{};
  how.flags = O_RDONLY;
  int fd2 = run([&](auto&& cb) { backend_->queueOpenat2(AT_FDCWD, b.c_str(), &how, std::move(cb)); });
  ASSERT_GE(fd2, 0);
  ::close(fd2);
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueUnlink(b.c_str(), std::move(cb)); }), 0);
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueUnlink(b.c_str(), std::move(cb)); }), -ENOENT)
      << "kernel errors reach the callback as negative numbers";
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueOpenat(AT_FDCWD, b.c_str(), O_RDONLY, 0, std::move(cb)); }), -ENOENT);
  EXPECT_THROW(backend_->queueOpenat(AT_FDCWD, nullptr, O_RDONLY, 0, [](int) { ADD_FAILURE(); }), std::logic_error);
}

TEST_P(FileOps, MessagesOverASocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char out[] = "message";
  iovec ov{out, 7};
  msghdr om{};
  om.msg_iov = &ov;
  om.msg_iovlen = 1;
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueSendmsg(sv[0], &om, 0, std::move(cb)); }), 7);
  char in[16] = {};
  iovec iv{in, sizeof(in)};
  msghdr im{};
  im.msg_iov = &iv;
  im.msg_iovlen = 1;
  EXPECT_EQ(run([&](auto&& cb) { backend_->queueRecvmsg(sv[1], &im, 0, std::move(cb)); }), 7);
  EXPECT_STREQ(in, "message");
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_P(FileOps, SubmitImmediateReachesTheKernelBeforeTheLoopRuns) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  bool done = false;
  backend_->queueWrite(p[1], "x", 1, -1, [&](int) { done = true; });
  char c;
  ssize_t n = ::read(p[0], &c, 1);
  if (GetParam()) {
    EXPECT_EQ(n, 1) << "with SUBMIT_IMMEDIATE the write is done when the call returns";
  } else {
    EXPECT_EQ(n, -1) << "without it nothing happens until the loop runs";
  }
  EXPECT_FALSE(done) << "callbacks always run from the loop";
  for (int i = 0; i < 100 && !done; ++i) {
    evb_->loopOnce();
  }
  EXPECT_TRUE(done);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_P(FileOps, ZeroCopyReceiveWithoutAPoolSaysSo) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[16];
  long result = 0;
  bool done = false;
  backend_->queueRecvZc(sv[0], buf, sizeof(buf), [&](long r) {
    result = r;
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) {
    evb_->loopOnce();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(result, -EOPNOTSUPP);
  ::close(sv[0]);
  ::close(sv[1]);
}

// The zero-copy receive's completion routine, fed the completions a kernel
// would deliver: a peer that ends early gives a short count (never a fatal
// stop), and no completion writes past the caller's buffer.
TEST_P(FileOps, ZeroCopyReceiveCountsShortAndStaysInItsBuffer) {
  auto recv = [&](size_t size, long& result) {
    return new IoUringBackend::RecvzcIoSqe(backend_, -1, nullptr, size, [&result](long r) { result = r; });
  };
  auto complete = [](IoUringBackend::RecvzcIoSqe* e, int res, uint32_t flags, const char* data, size_t n) {
    io_uring_cqe cqe{};
    cqe.res = res;
    cqe.flags = flags;
    IoUringBackend::processRecvZc(e, &cqe, data, n);
  };
  {
    auto buf = std::make_unique<char[]>(10);
    long result = -1;
    auto* e = recv(10, result);
    e->iov_[0].iov_base = buf.get();
    complete(e, 4, IORING_CQE_F_MORE, "abcd", 4);
    complete(e, 0, 0, nullptr, 0); // the peer ended after 4 of 10 bytes
    EXPECT_EQ(result, 4);
    EXPECT_EQ(std::string(buf.get(), 4), "abcd");
  }
  {
    auto buf = std::make_unique<char[]>(10);
    long result = -1;
    auto* e = recv(10, result);
    e->iov_[0].iov_base = buf.get();
    std::string big(20, 'x');
    complete(e, 6, IORING_CQE_F_MORE, "012345", 6);
    complete(e, 20, IORING_CQE_F_MORE, big.data(), big.size()); // more than is left
    complete(e, 0, 0, nullptr, 0);
    EXPECT_EQ(result, 10);
    EXPECT_EQ(std::string(buf.get(), 10), "012345xxxx");
  }
  {
    long result = 0;
    auto* e = recv(10, result);
    complete(e, -ECONNRESET, 0, nullptr, 0);
    EXPECT_EQ(result, -ECONNRESET);
  }
}

} // namespace
} // namespace zelko

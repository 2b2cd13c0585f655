// Test helpers for code on io_uring loops: skipping where the kernel refuses
// io_uring, a loop on the io_uring back end, running a loop until something
// holds, and a connected loopback TCP pair.
//   ZELKO_SKIP_WITHOUT_IO_URING();
//   auto evb = zelko::testing::makeIoUringBase(64, 4096);
//   ASSERT_TRUE(zelko::testing::loopUntil(*evb, [&] { return done; }));
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>

#define ZELKO_SKIP_WITHOUT_IO_URING()                                    \
  do {                                                                   \
    if (!::zelko::IoUringBackend::isAvailable()) {                       \
      GTEST_SKIP() << "the kernel refuses io_uring here (probe failed)"; \
    }                                                                    \
  } while (0)

namespace zelko::testing {

// A loop on an io_uring back end with `buffers` provided buffers of `size`
// bytes (none for 0); `adjust` may change further options.
inline std::unique_ptr<EventBase> makeIoUringBase(uint32_t buffers = 0, uint32_t size = 0,
                                                  std::function<void(IoUringOptions&)> adjust = nullptr) {
  EventBase::Options o;
  o.setBackendFactory([=] {
    IoUringOptions opts;
    opts.providedBufferCount = buffers;
    opts.providedBufferSize = size;
    if (adjust) {
      adjust(opts);
    }
    return std::make_unique<IoUringBackend>(std::move(opts));
  });
  return std::make_unique<EventBase>(std::move(o));
}

// Runs the loop, waking at least every `tickMs`, until `pred` holds (true) or
// `ms` pass (false).
template <class Pred>
bool loopUntil(EventBase& evb, Pred pred, int ms = 10000, int tickMs = 2) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    evb.runAfterDelay([] {}, static_cast<uint32_t>(tickMs));
    evb.loopOnce();
  }
  return true;
}

// A connected TCP pair on 127.0.0.1: fds[0] for the code under test (closed
// here unless released), fds[1] the peer's.
struct TcpPair {
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    fds[1] = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~TcpPair() {
    if (fds[0] >= 0) {
      ::close(fds[0]);
    }
    ::close(fds[1]);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  // Hands fds[0] to its new owner.
  int release() {
    int fd = fds[0];
    fds[0] = -1;
    return fd;
  }
  // Reads up to `n` bytes on the peer side, until `n` or end of stream.
  std::string drain(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fds[1], out.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  int fds[2];
};

} // namespace zelko::testing

// Loopback echo, one 64-byte round trip per iteration (client writes, the
// server echoes, the client has the bytes back), side by side:
//  - BM_Ours: two io_uring sockets on one io_uring event loop;
//  - BM_Ours_AsyncSocketOnIoUring: two AsyncSockets on an io_uring loop
//    (receives through the ring, sends tried at once with sendmsg);
//  - BM_Anchor_Libevent: two readiness sockets on the libevent loop;
//  - BM_Anchor_RawLiburing: the least a hand-written liburing program does
//    for the same exchange (multishot receives from a provided-buffer ring,
//    one send per message, one wait per step), no event loop at all.
// System calls per iteration are read off `strace -c -f` of one run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <liburing.h>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncIoUringSocket.h>
#include <zelko/io/async/AsyncServerSocket.h>
#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>

namespace {

using namespace zelko;
constexpr size_t kMsg = 64;

// Round trips over every run of a benchmark, to divide an strace count by.
struct TotalRounds {
  explicit TotalRounds(const char* name) : name(name) {}
  ~TotalRounds() {
    if (std::getenv("ZELKO_BENCH_TOTALS") && rounds > 0) {
      std::fprintf(stderr, "%s total rounds %zu loop passes %zu\n", name, rounds, loops);
    }
  }
  const char* name;
  size_t rounds{0};
  size_t loops{0};
};

// A connected loopback TCP pair of plain descriptors.
bool tcpPair(int fds[2]) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return false;
  }
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(l);
    return false;
  }
  fds[1] = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fds[1] >= 0;
}

struct Sink : AsyncReader::ReadCallback {
  void getReadBuffer(void** buf, size_t* len) override {
    *buf = scratch;
    *len = sizeof(scratch);
  }
  void readDataAvailable(size_t len) noexcept override { got += len; }
  bool isBufferMovable() noexcept override { return movable; }
  void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override { got += buf->computeChainDataLength(); }
  void readEOF() noexcept override {}
  void readErr(const AsyncSocketException&) noexcept override {}
  char scratch[4096];
  size_t got{0};
  bool movable{false};
};

struct Echo : Sink {
  void readDataAvailable(size_t len) noexcept override { out->write(nullptr, scratch, len); }
  void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override { out->writeChain(nullptr, std::move(buf)); }
  AsyncTransport* out{nullptr};
};

EventBase::Options ioUringLoopOptions() {
  EventBase::Options o;
  o.setBackendFactory([] {
    IoUringOptions opts;
    opts.providedBufferCount = 256;
    opts.providedBufferSize = 4096;
    return std::make_unique<IoUringBackend>(std::move(opts));
  });
  return o;
}

template <class MakeSocket>
void echo(benchmark::State& state, EventBase& evb, MakeSocket make, bool movable, TotalRounds& totals) {
  int fds[2];
  if (!tcpPair(fds)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  auto client = make(&evb, NetworkSocket(fds[0]));
  auto server = make(&evb, NetworkSocket(fds[1]));
  Echo e;
  e.movable = movable;
  e.out = server.get();
  server->setReadCB(&e);
  Sink back;
  back.movable = movable;
  client->setReadCB(&back);
  char msg[kMsg];
  std::memset(msg, 'e', sizeof(msg));
  size_t expected = 0;
  size_t loops = 0;
  for (auto _ : state) {
    client->write(nullptr, msg, sizeof(msg));
    expected += sizeof(msg);
    while (back.got < expected) {
      evb.loopOnce();
      ++loops;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["loop_passes_per_round"] = static_cast<double>(loops) / static_cast<double>(state.iterations());
  totals.rounds += state.iterations();
  totals.loops += loops;
}

void BM_Ours_IoUringSocketEcho_64B(benchmark::State& state) {
  static TotalRounds totals("ours");
  if (!IoUringBackend::isAvailable()) {
    state.SkipWithError("io_uring is not available here");
    return;
  }
  EventBase evb(ioUringLoopOptions());
  echo(
      state, evb,
      [](EventBase* b, NetworkSocket fd) { return AsyncIoUringSocket::UniquePtr(new AsyncIoUringSocket(b, fd, {})); },
      true, totals);
}

void BM_Ours_AsyncSocketOnIoUringEcho_64B(benchmark::State& state) {
  static TotalRounds totals("asyncsocket-on-io_uring");
  if (!IoUringBackend::isAvailable()) {
    state.SkipWithError("io_uring is not available here");
    return;
  }
  EventBase evb(ioUringLoopOptions());
  echo(
      state, evb, [](EventBase* b, NetworkSocket fd) { return AsyncSocket::newSocket(b, fd); }, true, totals);
}

void BM_Anchor_LibeventSocketEcho_64B(benchmark::State& state) {
  static TotalRounds totals("libevent");
  EventBase evb;
  echo(
      state, evb, [](EventBase* b, NetworkSocket fd) { return AsyncSocket::newSocket(b, fd); }, false, totals);
}

void BM_Anchor_RawLiburingMultishotEcho_64B(benchmark::State& state) {
  static TotalRounds totals("raw");
  io_uring ring;
  if (io_uring_queue_init(64, &ring, 0) != 0) {
    state.SkipWithError("io_uring is not available here");
    return;
  }
  int fds[2];
  if (!tcpPair(fds)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  constexpr unsigned kBufs = 64;
  constexpr unsigned kBufSize = 4096;
  size_t ringBytes = kBufs * sizeof(io_uring_buf);
  void* mem = ::mmap(nullptr, ringBytes + kBufs * kBufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto* br = static_cast<io_uring_buf_ring*>(mem);
  char* bufs = static_cast<char*>(mem) + ringBytes;
  io_uring_buf_ring_init(br);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(br);
  reg.ring_entries = kBufs;
  reg.bgid = 0;
  if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) {
    state.SkipWithError("provided buffer rings are not available here");
    return;
  }
  for (unsigned i = 0; i < kBufs; ++i) {
    io_uring_buf_ring_add(br, bufs + i * kBufSize, kBufSize, static_cast<uint16_t>(i), io_uring_buf_ring_mask(kBufs),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(br, kBufs);
  auto armRecv = [&](int fd) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(fd) << 1);
  };
  auto send = [&](int fd, const void* p, size_t n) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_send(sqe, fd, p, n, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, (static_cast<uint64_t>(fd) << 1) | 1);
  };
  armRecv(fds[0]);
  armRecv(fds[1]);
  char msg[kMsg];
  std::memset(msg, 'r', sizeof(msg));
  char echoBuf[kBufSize];
  for (auto _ : state) {
    send(fds[0], msg, sizeof(msg));
    size_t back = 0;
    while (back < sizeof(msg)) {
      io_uring_cqe* cqe;
      io_uring_submit_and_wait(&ring, 1);
      unsigned head;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        uint64_t ud = cqe->user_data;
        int fd = static_cast<int>(ud >> 1);
        if ((ud & 1) == 0) {
          if (cqe->res <= 0) {
            armRecv(fd);
            continue;
          }
          auto id = static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
          if (fd == fds[1]) {
            std::memcpy(echoBuf, bufs + id * kBufSize, static_cast<size_t>(cqe->res));
            send(fds[1], echoBuf, static_cast<size_t>(cqe->res));
          } else {
            back += static_cast<size_t>(cqe->res);
          }
          io_uring_buf_ring_add(br, bufs + id * kBufSize, kBufSize, id, io_uring_buf_ring_mask(kBufs), 0);
          io_uring_buf_ring_advance(br, 1);
          if (!(cqe->flags & IORING_CQE_F_MORE)) {
            armRecv(fd);
          }
        }
      }
      io_uring_cq_advance(&ring, seen);
    }
  }
  state.SetItemsProcessed(state.iterations());
  totals.rounds += state.iterations();
  ::close(fds[0]);
  ::close(fds[1]);
  io_uring_queue_exit(&ring);
  ::munmap(mem, ringBytes + kBufs * kBufSize);
}

BENCHMARK(BM_Ours_IoUringSocketEcho_64B);
BENCHMARK(BM_Ours_AsyncSocketOnIoUringEcho_64B);
BENCHMARK(BM_Anchor_LibeventSocketEcho_64B);
BENCHMARK(BM_Anchor_RawLiburingMultishotEcho_64B);

} // namespace

#include <zelko/io/async/AsyncSocket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <testing/io/IoUringTestSupport.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/Command.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncIoUringSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/fdsock/AsyncFdSocket.h>
#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

using vesk::testing::ChildProcess;
using Ex = AsyncSocketException;

struct ConnectCb : AsyncSocket::ConnectCallback {
  void connectSuccess() noexcept override { done = true, ok = true; }
  void connectErr(const AsyncSocketException& e) noexcept override {
    done = true;
    ex = std::make_unique<AsyncSocketException>(e);
  }
  void preConnect(NetworkSocket fd) override { preConnectFd = fd; }
  bool done{false}, ok{false};
  std::unique_ptr<AsyncSocketException> ex;
  NetworkSocket preConnectFd;
};

struct WriteCb : AsyncWriter::WriteCallback, AsyncWriter::ReleaseIOBufCallback {
  void writeSuccess() noexcept override { ++successes; }
  void writeErr(size_t written, const AsyncSocketException& e) noexcept override {
    bytesWritten = written;
    ex = std::make_unique<AsyncSocketException>(e);
  }
  ReleaseIOBufCallback* getReleaseIOBufCallback() noexcept override { return trackRelease ? this : nullptr; }
  void releaseIOBuf(std::unique_ptr<IOBuf> buf) noexcept override {
    releasedBytes += buf->computeChainDataLength();
  }
  int successes{0};
  size_t bytesWritten{0};
  bool trackRelease{false};
  size_t releasedBytes{0};
  std::unique_ptr<AsyncSocketException> ex;
};

struct ReadCb : AsyncReader::ReadCallback {
  // A socket on an io_uring loop hands over whole buffers, so its reader
  // must take them.
  explicit ReadCb(bool movable = false) : movable(movable) {}
  bool isBufferMovable() noexcept override { return movable; }
  void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
    for (ByteRange r : *buf) {
      data.append(reinterpret_cast<const char*>(r.data()), r.size());
    }
  }
  void getReadBuffer(void** buf, size_t* len) override {
    scratch.resize(4096);
    *buf = scratch.data();
    *len = scratch.size();
  }
  void readDataAvailable(size_t len) noexcept override { data.append(scratch.data(), len); }
  void readEOF() noexcept override { eof = true; }
  void readErr(const AsyncSocketException& e) noexcept override {
    ex = std::make_unique<AsyncSocketException>(e);
  }
  bool movable;
  std::string scratch, data;
  bool eof{false};
  std::unique_ptr<AsyncSocketException> ex;
};

// Runs the loop until `pred` holds or `ms` pass.
template <class Pred>
bool loopUntil(EventBase& evb, Pred pred, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    evb.runAfterDelay([] {}, 5);
    evb.loopOnce();
  }
  return true;
}

uint16_t socatPort(ChildProcess& socat) {
  std::string line = socat.waitForLine("listening on", std::chrono::seconds(10));
  return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// A listening socket of our own on 127.0.0.1 for peers we drive from the test.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = netops::socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress a("127.0.0.1", 0);
    sockaddr_storage ss;
    socklen_t len = a.getAddress(&ss);
    EXPECT_EQ(netops::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(netops::listen(fd, backlog), 0);
    addr.setFromLocalAddress(fd);
  }
  ~Listener() { netops::close(fd); }
  NetworkSocket accept() { return netops::accept(fd, nullptr, nullptr); }
  NetworkSocket fd;
  SocketAddress addr;
};

// The transport-level tests run on every socket kind: AsyncSocket on the
// default loop (readiness events), the io_uring socket, and AsyncSocket on an
// io_uring loop (where it works through the io_uring handles).
enum class Flavor { Readiness, IoUring, AsyncSocketOnIoUring };

std::string flavorName(const ::testing::TestParamInfo<Flavor>& info) {
  switch (info.param) {
    case Flavor::Readiness:
      return "Readiness";
    case Flavor::IoUring:
      return "IoUring";
    case Flavor::AsyncSocketOnIoUring:
      break;
  }
  return "AsyncSocketOnIoUring";
}

std::unique_ptr<EventBase> makeLoop(bool ioUring) {
  return ioUring ? zelko::testing::makeIoUringBase(256, 16384) : std::make_unique<EventBase>();
}

class OnEachSocketKind : public ::testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    if (GetParam() != Flavor::Readiness) {
      ZELKO_SKIP_WITHOUT_IO_URING();
    }
    evbStorage_ = makeLoop(GetParam() != Flavor::Readiness);
  }
  EventBase& evb() { return *evbStorage_; }
  AsyncSocketTransport::UniquePtr newSocket() {
    if (GetParam() == Flavor::IoUring) {
      return AsyncSocketTransport::UniquePtr(new AsyncIoUringSocket(&evb(), {}));
    }
    auto sock = AsyncSocket::newSocket(&evb());
    EXPECT_EQ(sock->usesIoUring(), GetParam() == Flavor::AsyncSocketOnIoUring);
    return sock;
  }
  bool movableReads() const { return GetParam() == Flavor::AsyncSocketOnIoUring; }
  std::unique_ptr<EventBase> evbStorage_;
};

INSTANTIATE_TEST_SUITE_P(Sockets, OnEachSocketKind,
                         ::testing::Values(Flavor::Readiness, Flavor::IoUring, Flavor::AsyncSocketOnIoUring),
                         flavorName);

// AsyncSocket alone, on a default loop and on an io_uring loop.
class OnBothLoops : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ZELKO_SKIP_WITHOUT_IO_URING();
    }
    evbStorage_ = makeLoop(GetParam());
  }
  EventBase& evb() { return *evbStorage_; }
  bool ioUring() const { return GetParam(); }
  std::unique_ptr<EventBase> evbStorage_;
};

INSTANTIATE_TEST_SUITE_P(Loops, OnBothLoops, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "IoUring" : "Readiness");
                         });

TEST_P(OnEachSocketKind, LongChainsArriveIntactAndShutdownWriteGivesEof) {
  constexpr size_t kBufSize = 4096;
  constexpr size_t kBufsPerChain = 2048; // each chain needs several sendmsg calls of at most 1024 iovecs
  constexpr size_t kTotal = 100u << 20;
  char path[] = "/tmp/asyncsocket_payload_XXXXXX";
  int fileFd = ::mkstemp(path);
  ASSERT_GE(fileFd, 0);
  ChildProcess socat({"socat", "-d", "-d", "-u", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:sha256sum"});
  uint16_t port = socatPort(socat);

  EventBase& evb = this->evb();
  auto sock = newSocket();
  ConnectCb ccb;
  sock->connect(&ccb, SocketAddress("127.0.0.1", port), 5000, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
  ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
  ASSERT_TRUE(ccb.ok) << (ccb.ex ? ccb.ex->what() : "");
  EXPECT_EQ(ccb.preConnectFd, sock->getNetworkSocket());

  std::mt19937_64 rng(42);
  WriteCb wcb;
  size_t written = 0;
  int chains = 0;
  while (written < kTotal) {
    std::unique_ptr<IOBuf> chain;
    for (size_t i = 0; i < kBufsPerChain && written < kTotal; ++i, written += kBufSize) {
      auto b = IOBuf::create(kBufSize);
      for (size_t k = 0; k < kBufSize; k += 8) {
        uint64_t v = rng();
        std::memcpy(b->writableTail() + k, &v, 8);
      }
      b->append(kBufSize);
      ASSERT_EQ(::write(fileFd, b->data(), kBufSize), static_cast<ssize_t>(kBufSize));
      if (chain) {
        chain->appendToChain(std::move(b));
      } else {
        chain = std::move(b);
      }
    }
    sock->writeChain(&wcb, std::move(chain));
    ++chains;
  }
  ::close(fileFd);
  sock->shutdownWrite();
  ASSERT_TRUE(loopUntil(evb, [&] { return wcb.successes == chains || wcb.ex; }, 60000));
  ASSERT_FALSE(wcb.ex) << wcb.ex->what();
  EXPECT_EQ(sock->getAppBytesWritten(), kTotal);
  EXPECT_EQ(sock->getAppBytesBuffered(), 0u);
  EXPECT_EQ(sock->getAllocatedBytesBuffered(), 0u);

  auto expected = vesk::testing::runCommand(std::string("sha256sum ") + path);
  std::remove(path);
  std::string digest = expected.output.substr(0, 64);
  EXPECT_TRUE(socat.waitForOutput(digest + "  -", std::chrono::seconds(30)))
      << "socat's hash differs; output: " << socat.output();
}

TEST_P(OnEachSocketKind, PeerCloseAfterOurShutdownWriteGivesReadEof) {
  // The peer echoes what it got, then "done", once it sees our end of stream.
  ChildProcess socat({"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:cat; echo done"});
  uint16_t port = socatPort(socat);
  EventBase& evb = this->evb();
  auto sock = newSocket();
  ConnectCb ccb;
  sock->connect(&ccb, SocketAddress("127.0.0.1", port), 5000, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
  ReadCb rcb(movableReads());
  sock->setReadCB(&rcb); // installed while connecting; reading starts once connected
  WriteCb wcb;
  sock->write(&wcb, "hello\n", 6);
  sock->shutdownWrite();
  ASSERT_TRUE(loopUntil(evb, [&] { return rcb.eof || rcb.ex; }));
  ASSERT_FALSE(rcb.ex) << rcb.ex->what();
  EXPECT_EQ(rcb.data, "hello\ndone\n");
  EXPECT_EQ(wcb.successes, 1);
  EXPECT_EQ(sock->getReadCallback(), nullptr);
  EXPECT_EQ(sock->getAppBytesReceived(), rcb.data.size());
  // After end of stream a new read callback is refused.
  ReadCb again(movableReads());
  sock->setReadCB(&again);
  ASSERT_TRUE(again.ex);
  EXPECT_EQ(again.ex->getType(), Ex::NOT_OPEN);
}

TEST_P(OnEachSocketKind, CloseWithResetGivesPeerAReset) {
  ChildProcess socat({"socat", "-d", "-d", "-u", "TCP-LISTEN:0,bind=127.0.0.1", "OPEN:/dev/null"});
  uint16_t port = socatPort(socat);
  EventBase& evb = this->evb();
  auto sock = newSocket();
  ConnectCb ccb;
  sock->connect(&ccb, SocketAddress("127.0.0.1", port), 5000, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
  ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
  ASSERT_TRUE(ccb.ok);
  ASSERT_TRUE(socat.waitForOutput("starting data transfer loop", std::chrono::seconds(10))) << socat.output();
  sock->closeWithReset();
  EXPECT_FALSE(sock->good());
  EXPECT_EQ(sock->getNetworkSocket(), NetworkSocket());
  EXPECT_TRUE(socat.waitForOutput("Connection reset by peer", std::chrono::seconds(10))) << socat.output();
}

TEST_P(OnEachSocketKind, ConnectRefusedAndTimedOut) {
  EventBase& evb = this->evb();
  // A port nobody listens on: bind one and never listen.
  auto holder = netops::socket(AF_INET, SOCK_STREAM, 0);
  SocketAddress a("127.0.0.1", 0);
  sockaddr_storage ss;
  socklen_t len = a.getAddress(&ss);
  ASSERT_EQ(netops::bind(holder, reinterpret_cast<sockaddr*>(&ss), len), 0);
  SocketAddress closedPort;
  closedPort.setFromLocalAddress(holder);
  {
    auto sock = newSocket();
    ConnectCb ccb;
    sock->connect(&ccb, closedPort, 1000, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
    ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
    ASSERT_TRUE(ccb.ex);
    EXPECT_EQ(ccb.ex->getType(), Ex::NOT_OPEN);
    EXPECT_EQ(ccb.ex->getErrno(), ECONNREFUSED);
    EXPECT_TRUE(sock->error());
  }
  netops::close(holder);

  // A listener whose accept queue is full drops further handshakes.
  Listener full(0);
  std::vector<NetworkSocket> fillers;
  for (int i = 0; i < 8; ++i) {
    auto c = netops::socket(AF_INET, SOCK_STREAM, 0);
    netops::set_socket_non_blocking(c);
    full.addr.getAddress(&ss);
    netops::connect(c, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto sock = newSocket();
  ConnectCb ccb;
  sock->connect(&ccb, full.addr, 200, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
  ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
  ASSERT_TRUE(ccb.ex);
  EXPECT_EQ(ccb.ex->getType(), Ex::TIMED_OUT);
  if (GetParam() != Flavor::IoUring) {
    EXPECT_STREQ(ccb.ex->what(), "AsyncSocketException: connect timed out after 200ms, type = Timed out");
  }
  for (auto c : fillers) {
    netops::close(c);
  }
}

TEST(AsyncSocketConnect, WrongStateAndBoundDescriptorErrors) {
  EventBase evb;
  Listener l;
  auto sock = AsyncSocket::newSocket(&evb);
  ConnectCb first, second;
  sock->connect(&first, l.addr, 1000);
  sock->connect(&second, l.addr, 1000);
  ASSERT_TRUE(second.ex);
  EXPECT_EQ(second.ex->getType(), Ex::ALREADY_OPEN);
  ASSERT_TRUE(first.ex) << "the connect in progress fails with the socket";
  EXPECT_EQ(sock->getState(), AsyncSocket::StateEnum::ERROR);

  // A bound descriptor that is already connected is refused and closed.
  auto connected = netops::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = l.addr.getAddress(&ss);
  ASSERT_EQ(netops::connect(connected, reinterpret_cast<sockaddr*>(&ss), len), 0);
  auto peerSide = l.accept();
  auto sock2 = AsyncSocket::newSocket(&evb);
  ConnectCb ccb;
  sock2->connect(&ccb, l.addr, 1000, emptySocketOptionMap, AsyncSocket::BindAddress(connected), "");
  ASSERT_TRUE(ccb.ex);
  EXPECT_EQ(ccb.ex->getType(), Ex::INVALID_STATE);
  char c;
  EXPECT_EQ(::recv(peerSide.toFd(), &c, 1, 0), 0) << "the descriptor was closed: its peer sees end of stream";
  netops::close(peerSide);
}

// A connected pair: our socket on the loop, the peer a plain descriptor.
struct Pair {
  explicit Pair(EventBase& evb) {
    Listener l;
    sock = AsyncSocket::newSocket(&evb);
    ConnectCb ccb;
    sock->connect(&ccb, l.addr, 1000);
    peer = l.accept();
    loopUntil(evb, [&] { return ccb.done; });
    EXPECT_TRUE(ccb.ok);
  }
  ~Pair() { netops::close(peer); }
  AsyncSocket::UniquePtr sock;
  NetworkSocket peer;
};

TEST_P(OnBothLoops, CloseNowFailsQueuedWritesAndEndsReads) {
  EventBase& evb = this->evb();
  Pair p(evb);
  int small = 4096;
  p.sock->setSendBufSize(small);
  ReadCb rcb(ioUring());
  p.sock->setReadCB(&rcb);
  std::string big(8 << 20, 'x');
  WriteCb w1, w2;
  p.sock->write(&w1, big.data(), big.size());
  p.sock->write(&w2, big.data(), big.size());
  ASSERT_TRUE(p.sock->hasPendingWrites());
  p.sock->closeNow();
  ASSERT_TRUE(w1.ex && w2.ex);
  EXPECT_EQ(w1.ex->getType(), Ex::END_OF_FILE);
  EXPECT_STREQ(w2.ex->what(), "AsyncSocketException: socket closed locally, type = End of file");
  EXPECT_GT(w1.bytesWritten, 0u);
  EXPECT_EQ(w2.bytesWritten, 0u);
  EXPECT_TRUE(rcb.eof) << "an immediate close ends reads with readEOF, not readErr";
  EXPECT_FALSE(rcb.ex);
  p.sock->closeNow(); // a second close changes nothing
  EXPECT_EQ(p.sock->getNetworkSocket(), NetworkSocket());
}

TEST_P(OnBothLoops, GracefulCloseDrainsQueuedWrites) {
  EventBase& evb = this->evb();
  Pair p(evb);
  p.sock->setSendBufSize(4096);
  std::string big(1 << 20, 'y');
  WriteCb w1, w2;
  p.sock->write(&w1, big.data(), big.size());
  p.sock->write(&w2, big.data(), big.size());
  ReadCb rcb(ioUring());
  p.sock->setReadCB(&rcb);
  p.sock->close();
  EXPECT_TRUE(rcb.eof);
  EXPECT_NE(p.sock->getNetworkSocket(), NetworkSocket()) << "stays open while writes drain";
  std::atomic<size_t> got{0};
  std::atomic<bool> peerSawEnd{false};
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p.peer.toFd(), buf, sizeof(buf))) > 0) {
      got += static_cast<size_t>(n);
    }
    peerSawEnd = true;
  });
  // On an io_uring loop the descriptor is let go once the loop has run the
  // cancel of the receive, so the loop keeps turning until the peer sees it.
  bool drained = loopUntil(evb, [&] { return (w2.successes == 1 || w2.ex) && peerSawEnd; });
  if (!drained) {
    ::shutdown(p.peer.toFd(), SHUT_RDWR); // the reader must not outlive the test
  }
  reader.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(w1.successes, 1);
  EXPECT_EQ(got.load(), 2 * big.size());
  EXPECT_EQ(p.sock->getState(), AsyncSocket::StateEnum::CLOSED);
}

TEST_P(OnBothLoops, AdoptedDescriptorQueuesWhatTheKernelDoesNotTake) {
  EventBase& evb = this->evb();
  Listener l;
  auto c = netops::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = l.addr.getAddress(&ss);
  ASSERT_EQ(netops::connect(c, reinterpret_cast<sockaddr*>(&ss), len), 0);
  auto peer = l.accept();
  auto sock = AsyncSocket::newSocket(&evb, c);
  EXPECT_EQ(sock->usesIoUring(), ioUring());
  sock->setSendBufSize(4096);
  std::string big(1 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 4096) {
    big[i] = static_cast<char>('a' + (i / 4096) % 26);
  }
  WriteCb w;
  sock->write(&w, big.data(), big.size());
  EXPECT_TRUE(sock->hasPendingWrites());
  // A chain with nothing to send, queued behind: done in its turn.
  sock->writeChain(&w, IOBuf::create(0));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (got.size() < big.size() && (n = ::read(peer.toFd(), buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_TRUE(loopUntil(evb, [&] { return w.successes == 2 || w.ex; }));
  reader.join();
  ASSERT_FALSE(w.ex) << w.ex->what();
  EXPECT_TRUE(got == big) << got.size();
  EXPECT_EQ(sock->getAppBytesBuffered(), 0u);
  netops::close(peer);
}

TEST_P(OnBothLoops, SendTimeoutFailsTheStuckWrite) {
  EventBase& evb = this->evb();
  Pair p(evb);
  p.sock->setSendBufSize(4096);
  p.sock->setSendTimeout(100);
  std::string big(16 << 20, 'z');
  WriteCb w;
  p.sock->write(&w, big.data(), big.size());
  ASSERT_TRUE(loopUntil(evb, [&] { return w.ex != nullptr; }, 5000));
  EXPECT_EQ(w.ex->getType(), Ex::TIMED_OUT);
  EXPECT_STREQ(w.ex->what(), "AsyncSocketException: write timed out after 100ms, type = Timed out");
  EXPECT_EQ(p.sock->getState(), AsyncSocket::StateEnum::ERROR);
}

TEST_P(OnBothLoops, WriteAfterShutdownIsRefused) {
  EventBase& evb = this->evb();
  Pair p(evb);
  p.sock->shutdownWrite();
  char c = 0;
  EXPECT_EQ(::read(p.peer.toFd(), &c, 1), 0) << "the peer sees end of stream";
  WriteCb w;
  p.sock->write(&w, "x", 1);
  ASSERT_TRUE(w.ex);
  EXPECT_EQ(w.ex->getType(), Ex::NOT_OPEN);
}

TEST(AsyncSocketZeroCopy, LoopbackFallsBackToCopyAndReleasesBuffers) {
  EventBase evb;
  Pair p(evb);
  ASSERT_TRUE(p.sock->setZeroCopy(true));
  ASSERT_TRUE(p.sock->getZeroCopy());
  std::atomic<size_t> got{0};
  constexpr size_t kChunk = 256 << 10;
  constexpr int kWrites = 8;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (got < kChunk * (kWrites + 1) && (n = ::read(p.peer.toFd(), buf, sizeof(buf))) > 0) {
      got += static_cast<size_t>(n);
    }
  });
  WriteCb w;
  w.trackRelease = true;
  // A raw-buffer write asking for zero copy is copied: it must not take a
  // completion id that belongs to the chains after it.
  std::string raw(kChunk, 'r');
  WriteCb rawCb;
  p.sock->write(&rawCb, raw.data(), raw.size(), WriteFlags::ZERO_COPY);
  for (int i = 0; i < kWrites; ++i) {
    auto b = IOBuf::create(kChunk);
    std::memset(b->writableData(), 'a' + i, kChunk);
    b->append(kChunk);
    p.sock->writeChain(&w, std::move(b), WriteFlags::ZERO_COPY);
  }
  ASSERT_TRUE(loopUntil(evb, [&] { return (w.successes == kWrites && rawCb.successes == 1) || w.ex; }));
  reader.join();
  ASSERT_FALSE(w.ex) << w.ex->what();
  // The kernel reports the loopback sends as copied: completions arrive,
  // zero copy is switched off, and every buffer comes back.
  ASSERT_TRUE(loopUntil(evb, [&] { return p.sock->processZeroCopyWriteInProgress(); }));
  EXPECT_GT(p.sock->getZeroCopyCopiedCount(), 0u);
  EXPECT_FALSE(p.sock->getZeroCopy());
  EXPECT_EQ(w.releasedBytes, kChunk * kWrites);
  EXPECT_EQ(p.sock->getAllocatedBytesBuffered(), 0u);
  EXPECT_TRUE(p.sock->isDetachable());
}

// Control data the callback asks for reaches the kernel whole, whether it fits the socket's
// small inline buffer or needs the largest size allowed. Repeated SO_TIMESTAMPING records
// with no flags are accepted by TCP and change nothing, so any size can be built of them.
struct RepeatedTimestampingCmsgs : AsyncSocket::SendMsgParamsCallback {
  explicit RepeatedTimestampingCmsgs(size_t records) : records(records) {}
  uint32_t getAncillaryDataSize(WriteFlags, AsyncSocket::WriteRequestTag, bool) noexcept override {
    return static_cast<uint32_t>(records * CMSG_SPACE(sizeof(uint32_t)));
  }
  void getAncillaryData(WriteFlags, void* data, AsyncSocket::WriteRequestTag, bool) noexcept override {
    msghdr msg{};
    msg.msg_control = data;
    msg.msg_controllen = getAncillaryDataSize(WriteFlags::NONE, {}, false);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SO_TIMESTAMPING;
      c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
      uint32_t none = 0;
      std::memcpy(CMSG_DATA(c), &none, sizeof(none));
    }
  }
  void wroteBytes(AsyncSocket::WriteRequestTag) noexcept override { ++wrote; }
  size_t records;
  int wrote = 0;
};

TEST(AsyncSocketAncillaryData, EverySizeUpToTheLimitReachesTheKernel) {
  const size_t perRecord = CMSG_SPACE(sizeof(uint32_t));
  for (size_t records : {size_t{1}, 512 / perRecord, 512 / perRecord + 1,
                         AsyncSocket::SendMsgParamsCallback::maxAncillaryDataSize / perRecord}) {
    SCOPED_TRACE(records * perRecord);
    EventBase evb;
    Pair p(evb);
    RepeatedTimestampingCmsgs cb(records);
    p.sock->setSendMsgParamCB(&cb);
    WriteCb w;
    p.sock->write(&w, "ancillary", 9);
    ASSERT_FALSE(w.ex) << w.ex->what();
    char got[9];
    ASSERT_EQ(::recv(p.peer.toFd(), got, sizeof(got), MSG_WAITALL), 9);
    EXPECT_EQ(std::string(got, 9), "ancillary");
    EXPECT_EQ(cb.wrote, 1);
  }
}

TEST(AsyncSocketInfo, TcpInfoAgreesWithSs) {
  EventBase evb;
  Pair p(evb);
  std::string payload(100000, 'q');
  WriteCb w;
  p.sock->write(&w, payload.data(), payload.size());
  std::string sink(payload.size(), 0);
  size_t got = 0;
  while (got < payload.size()) {
    ssize_t n = ::read(p.peer.toFd(), sink.data() + got, sink.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(::write(p.peer.toFd(), "reply", 5), 5);
  ReadCb rcb;
  p.sock->setReadCB(&rcb);
  ASSERT_TRUE(loopUntil(evb, [&] { return rcb.data.size() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the last ACKs settle

  auto info = p.sock->getTcpInfo({true, true});
  ASSERT_TRUE(info.hasValue());
  SocketAddress local;
  p.sock->getLocalAddress(&local);
  auto ss = vesk::testing::runCommand("ss -tinH state established src 127.0.0.1:" +
                                      std::to_string(local.getPort()));
  ASSERT_EQ(ss.status, 0) << ss.output;
  auto field = [&](const std::string& name) -> std::optional<uint64_t> {
    for (size_t at = ss.output.find(name + ":"); at != std::string::npos;
         at = ss.output.find(name + ":", at + 1)) {
      bool wordStart = at > 0 && (ss.output[at - 1] == ' ' || ss.output[at - 1] == '\t');
      size_t digits = at + name.size() + 1;
      if (wordStart && digits < ss.output.size() && std::isdigit(static_cast<unsigned char>(ss.output[digits]))) {
        return std::stoull(ss.output.substr(digits));
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(field("mss"), info.value().mss()) << ss.output;
  EXPECT_EQ(field("cwnd"), info.value().cwndInPackets()) << ss.output;
  EXPECT_EQ(field("bytes_acked").value_or(0), info.value().bytesAcked().value() ) << ss.output;
  EXPECT_EQ(field("bytes_received"), info.value().bytesReceived()) << ss.output;
  EXPECT_EQ(field("segs_in"), info.value().packetsReceived()) << ss.output;
  EXPECT_EQ(info.value().bytesReceived(), 5u);
  EXPECT_EQ(info.value().sendBufInUseBytes(), 0u);
  EXPECT_TRUE(info.value().ccNameRaw().has_value());
  // An empty socket is EINVAL, whatever the options.
  p.sock->setReadCB(nullptr); // rcb dies before the socket
  auto none = TcpInfo::initFromFd(NetworkSocket(), {true, true});
  ASSERT_TRUE(none.hasError());
  EXPECT_EQ(none.error(), EINVAL);
}

TEST_P(OnBothLoops, AddressesDetachAndPreReceivedData) {
  EventBase& evb = this->evb();
  Pair p(evb);
  SocketAddress peer;
  p.sock->getPeerAddress(&peer);
  EXPECT_EQ(peer.getAddressStr(), "127.0.0.1");
  std::string text = p.sock->withAddr("oops");
  EXPECT_EQ(text.rfind("oops (peer=127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(", local=127.0.0.1:"), std::string::npos) << text;

  auto early = IOBuf::create(5);
  std::memcpy(early->writableData(), "early", 5);
  early->append(5);
  p.sock->setPreReceivedData(std::move(early));
  EXPECT_TRUE(p.sock->readable());
  ReadCb rcb(ioUring());
  p.sock->setReadCB(&rcb);
  EXPECT_EQ(rcb.data, "early");

  NetworkSocket fd = p.sock->detachNetworkSocket();
  EXPECT_NE(fd, NetworkSocket());
  EXPECT_EQ(p.sock->getNetworkSocket(), NetworkSocket());
  EXPECT_EQ(::write(fd.toFd(), "z", 1), 1) << "the detached descriptor is still open";
  netops::close(fd);
}

} // namespace
} // namespace zelko

namespace zelko {
namespace {

struct RefuseOptions : netops::Dispatcher {
  int setsockopt(NetworkSocket, int, int, const void*, socklen_t) override {
    errno = EPERM;
    return -1;
  }
};

TEST_P(OnBothLoops, OverriddenDispatcherFailsOptionsButNotIo) {
  EventBase& evb = this->evb();
  Pair p(evb);
  p.sock->setOverrideNetOpsDispatcher(std::make_shared<RefuseOptions>());
  EXPECT_EQ(p.sock->setNoDelay(true), EPERM);
  EXPECT_EQ(p.sock->setSendBufSize(4096), EPERM);
  WriteCb w;
  p.sock->write(&w, "abc", 3);
  EXPECT_EQ(w.successes, 1);
  char buf[3];
  EXPECT_EQ(::recv(p.peer.toFd(), buf, 3, MSG_WAITALL), 3);
}

} // namespace
} // namespace zelko

#include <zelko/net/TcpFastOpen.h>

namespace zelko {
namespace {

TEST_P(OnBothLoops, FastOpenFirstWriteConnectsAndDataArrives) {
  EventBase& evb = this->evb();
  Listener l;
  detail::tfo_enable(l.fd, 16); // the server may refuse; the client then falls back
  auto sock = AsyncSocket::newSocket(&evb);
  sock->enableTFO();
  ConnectCb ccb;
  sock->connect(&ccb, l.addr, 1000);
  EXPECT_TRUE(ccb.ok) << "reported connected before any packet is sent";
  EXPECT_EQ(sock->getState(), AsyncSocket::StateEnum::FAST_OPEN);
  EXPECT_TRUE(sock->getTFOAttempted());
  WriteCb w;
  sock->write(&w, "hello", 5);
  ASSERT_TRUE(loopUntil(evb, [&] { return w.successes == 1 || w.ex; }));
  ASSERT_FALSE(w.ex) << w.ex->what();
  EXPECT_EQ(sock->getState(), AsyncSocket::StateEnum::ESTABLISHED);
  auto peer = l.accept();
  char buf[5];
  ASSERT_EQ(::recv(peer.toFd(), buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  netops::close(peer);
}

TEST(TcpFastOpen, SysctlValuesAndUnreadableInfo) {
  using L = detail::TFOAvailabilityLevel;
  struct Case {
    uint64_t value;
    L client, server;
  } cases[] = {{0, L::NONE, L::NONE},       {1, L::COOKIES, L::NONE}, {2, L::NONE, L::COOKIES},
               {3, L::COOKIES, L::COOKIES}, {0x207, L::ALWAYS, L::ALWAYS}, {0x5, L::ALWAYS, L::NONE}};
  for (auto& c : cases) {
    auto a = detail::tfo_availability_from_sysctl(c.value);
    EXPECT_EQ(a.client, c.client) << c.value;
    EXPECT_EQ(a.server, c.server) << c.value;
  }
  EXPECT_FALSE(detail::tfo_succeeded(NetworkSocket()));
}

} // namespace
} // namespace zelko

namespace zelko {
namespace {

struct Journal : AsyncSocket::LegacyLifecycleObserver {
  void onObserverAttach(AsyncSocket*) noexcept override { events.push_back("attach"); }
  void onObserverDetach(AsyncSocket*) noexcept override { events.push_back("detach"); }
  void onConnectAttempt(AsyncSocket*) noexcept override { events.push_back("attempt"); }
  void onFdAttach(AsyncSocket*) noexcept override { events.push_back("fd"); }
  void onConnectSuccess(AsyncSocket*) noexcept override { events.push_back("connected"); }
  void onConnectError(AsyncSocket*, const AsyncSocketException&) noexcept override { events.push_back("error"); }
  void onClose(AsyncSocket*) noexcept override { events.push_back("close"); }
  void onFdDetach(AsyncSocket*) noexcept override { events.push_back("fd-detach"); }
  void onMove(AsyncSocket*, AsyncSocket*) noexcept override { events.push_back("move"); }
  void onDestroy(AsyncSocket*) noexcept override { events.push_back("destroy"); }
  std::vector<std::string> events;
};

TEST(AsyncSocketObservers, LifecycleInOrder) {
  using V = std::vector<std::string>;
  EventBase evb;
  Listener l;
  Journal j;
  {
    auto sock = AsyncSocket::newSocket(&evb);
    sock->addLifecycleObserver(&j);
    ConnectCb ccb;
    sock->connect(&ccb, l.addr, 1000);
    ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
    sock->closeNow();
  }
  EXPECT_EQ(j.events, (V{"attach", "attempt", "fd", "connected", "close", "destroy"}));

  // A refused connect reaches the observer twice and the callback once.
  Journal k;
  auto holder = netops::socket(AF_INET, SOCK_STREAM, 0);
  SocketAddress a("127.0.0.1", 0);
  sockaddr_storage ss;
  netops::bind(holder, reinterpret_cast<sockaddr*>(&ss), a.getAddress(&ss));
  SocketAddress closedPort;
  closedPort.setFromLocalAddress(holder);
  auto sock = AsyncSocket::newSocket(&evb);
  sock->addLifecycleObserver(&k);
  ConnectCb ccb;
  sock->connect(&ccb, closedPort, 1000);
  ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
  EXPECT_TRUE(ccb.ex);
  EXPECT_EQ(std::count(k.events.begin(), k.events.end(), "error"), 2);
  EXPECT_TRUE(sock->removeLifecycleObserver(&k));
  EXPECT_FALSE(sock->removeLifecycleObserver(&k));
  EXPECT_EQ(k.events.back(), "detach");
  netops::close(holder);

  // Taking over a socket tells the old socket's observers; they stay with it.
  Pair p(evb);
  Journal m;
  p.sock->addLifecycleObserver(&m);
  AsyncSocket::UniquePtr moved(new AsyncSocket(p.sock.get()));
  EXPECT_EQ(m.events, (V{"attach", "fd-detach", "move"}));
  EXPECT_TRUE(moved->getLifecycleObservers().empty());
  EXPECT_EQ(moved->getState(), AsyncSocket::StateEnum::ESTABLISHED);
  WriteCb w;
  moved->write(&w, "q", 1);
  char c;
  EXPECT_EQ(::recv(p.peer.toFd(), &c, 1, 0), 1) << "the new socket owns the descriptor";
  p.sock->removeLifecycleObserver(&m);
}

} // namespace
} // namespace zelko

namespace zelko {
namespace {

struct ContainerJournal : AsyncSocket::Observer {
  explicit ContainerJournal(std::vector<std::string>* l) : log(l) {}
  void onAttached(AsyncSocket*) noexcept override { log->push_back("c:attached"); }
  void onConnectSuccess(AsyncSocket*) noexcept override { log->push_back("c:connected"); }
  void onClose(AsyncSocket*) noexcept override { log->push_back("c:close"); }
  void onDestroyed(AsyncSocket*, void*) noexcept override { log->push_back("c:destroyed"); }
  void onMoved(AsyncSocket*, AsyncSocket*, void*) noexcept override { log->push_back("c:moved"); }
  std::vector<std::string>* log;
};

struct LegacyJournal : AsyncSocket::LegacyLifecycleObserver {
  explicit LegacyJournal(std::vector<std::string>* l) : log(l) {}
  void onConnectSuccess(AsyncSocket*) noexcept override { log->push_back("l:connected"); }
  void onClose(AsyncSocket*) noexcept override { log->push_back("l:close"); }
  std::vector<std::string>* log;
};

TEST(AsyncSocketObservers, LegacyListFirstThenContainerAndMoves) {
  using V = std::vector<std::string>;
  std::vector<std::string> log;
  EventBase evb;
  Listener l;
  auto sock = AsyncSocket::newSocket(&evb);
  ContainerJournal c(&log);
  LegacyJournal legacy(&log);
  sock->addObserver(&c);
  sock->addLifecycleObserver(&legacy);
  ConnectCb ccb;
  sock->connect(&ccb, l.addr, 1000);
  ASSERT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
  EXPECT_EQ(log, (V{"c:attached", "l:connected", "c:connected"}));
  log.clear();
  AsyncSocket::UniquePtr moved(new AsyncSocket(sock.get()));
  EXPECT_EQ(sock->numObservers(), 0u);
  EXPECT_EQ(moved->numObservers(), 1u);
  EXPECT_EQ(log, (V{"c:moved"})) << "container observers move with the state";
  sock->removeLifecycleObserver(&legacy);
  log.clear();
  moved.reset();
  EXPECT_EQ(log, (V{"c:close", "c:destroyed"}));
}

} // namespace
} // namespace zelko

#include <linux/errqueue.h>

namespace zelko {
namespace {

using ByteEvent = AsyncSocketObserverInterface::ByteEvent;

struct ByteEventJournal : AsyncSocket::LegacyLifecycleObserver {
  ByteEventJournal() : LegacyLifecycleObserver(Config{true, false}) {}
  void onByteEvent(AsyncSocket*, const ByteEvent& ev) noexcept override { events.push_back(ev); }
  void onByteEventsEnabled(AsyncSocket*) noexcept override { enabled = true; }
  void onByteEventsUnavailable(AsyncSocket*, const AsyncSocketException& ex) noexcept override {
    unavailable = ex.what();
  }
  bool has(ByteEvent::Type t, uint64_t offset) const {
    for (auto& e : events) {
      if (e.type == t && e.offset == offset) {
        return true;
      }
    }
    return false;
  }
  std::vector<ByteEvent> events;
  bool enabled{false};
  std::string unavailable;
};

TEST(AsyncSocketByteEvents, LoopbackReportsWrittenSentAndAcknowledged) {
  EventBase evb;
  Pair p(evb);
  std::string first(500, 'a');
  WriteCb w0;
  p.sock->write(&w0, first.data(), first.size()); // before enabling: offsets continue from here
  ByteEventJournal j;
  p.sock->addLifecycleObserver(&j);
  ASSERT_TRUE(j.enabled) << j.unavailable;
  ReadCb rcb;
  p.sock->setReadCB(&rcb); // keeps the descriptor watched, so the error queue is read
  std::string payload(1000, 'b');
  WriteCb w;
  p.sock->write(&w, payload.data(), payload.size(),
                WriteFlags::TX_TIMESTAMP | WriteFlags::ACK_TIMESTAMP | WriteFlags::WRITE_TIMESTAMP);
  EXPECT_TRUE(j.has(ByteEvent::Type::Written, 1499));
  std::string sink(1500, 0);
  ASSERT_EQ(::recv(p.peer.toFd(), sink.data(), sink.size(), MSG_WAITALL), 1500);
  ASSERT_TRUE(loopUntil(evb, [&] {
    return j.has(ByteEvent::Type::Transmitted, 1499) && j.has(ByteEvent::Type::Acknowledged, 1499);
  }, 5000)) << "events: " << j.events.size();
  for (auto& e : j.events) {
    if (e.type == ByteEvent::Type::Transmitted) {
      EXPECT_TRUE(e.softwareTimestamp.has_value());
    }
  }
  p.sock->setReadCB(nullptr);
  p.sock->removeLifecycleObserver(&j);
}

TEST(AsyncSocketByteEvents, UnixSocketsCannotHaveThem) {
  EventBase evb;
  NetworkSocket fds[2];
  ASSERT_EQ(netops::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto sock = AsyncSocket::newSocket(&evb, fds[0]);
  ByteEventJournal j;
  sock->addLifecycleObserver(&j);
  EXPECT_FALSE(j.enabled);
  EXPECT_NE(j.unavailable.find("failed to enable byte events: socket type not supported"), std::string::npos)
      << j.unavailable;
  sock->enableByteEvents(); // failed is final: nothing more
  sock->removeLifecycleObserver(&j);
  netops::close(fds[1]);
}

// Control messages as the kernel lays them out.
struct Cmsg {
  alignas(cmsghdr) unsigned char buf[CMSG_SPACE(sizeof(timespec) * 3)] = {};
  const cmsghdr& get() const { return *reinterpret_cast<const cmsghdr*>(buf); }
  static Cmsg serr(uint32_t type, uint32_t kernelOffset) {
    Cmsg c;
    auto* h = reinterpret_cast<cmsghdr*>(c.buf);
    h->cmsg_level = SOL_IP;
    h->cmsg_type = IP_RECVERR;
    h->cmsg_len = CMSG_LEN(sizeof(sock_extended_err));
    sock_extended_err e{};
    e.ee_errno = ENOMSG;
    e.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    e.ee_info = type;
    e.ee_data = kernelOffset;
    std::memcpy(CMSG_DATA(h), &e, sizeof(e));
    return c;
  }
  static Cmsg stamps(timespec software) {
    Cmsg c;
    auto* h = reinterpret_cast<cmsghdr*>(c.buf);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SO_TIMESTAMPING;
    h->cmsg_len = CMSG_LEN(sizeof(timespec) * 3);
    timespec ts[3] = {software, {}, {}};
    std::memcpy(CMSG_DATA(h), ts, sizeof(ts));
    return c;
  }
};

TEST(AsyncSocketByteEvents, KernelOffsetsMapToStreamOffsets) {
  struct Case {
    uint64_t enabledAt, rawWritten;
    uint32_t kernelOffset, type;
    bool stampsFirst;
    uint64_t expected;
    ByteEvent::Type expectedType;
  } cases[] = {
      {900, 2000, 149, 2, true, 1049, ByteEvent::Type::Acknowledged},
      {900, 2000, 149, 0, false, 1049, ByteEvent::Type::Transmitted},
      {0, (uint64_t(1) << 32) + 10, 0xFFFFFFFBu, 1, true, 0xFFFFFFFBu, ByteEvent::Type::Scheduled},
  };
  for (auto& c : cases) {
    AsyncSocket::ByteEventHelper h;
    h.byteEventsEnabled = true;
    h.rawBytesWrittenWhenByteEventsEnabled = c.enabledAt;
    auto serr = Cmsg::serr(c.type, c.kernelOffset);
    auto stamps = Cmsg::stamps({1, 5});
    auto first = h.processCmsg(c.stampsFirst ? stamps.get() : serr.get(), c.rawWritten);
    EXPECT_FALSE(first.has_value());
    auto ev = h.processCmsg(c.stampsFirst ? serr.get() : stamps.get(), c.rawWritten);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->offset, c.expected);
    EXPECT_EQ(ev->type, c.expectedType);
    EXPECT_EQ(ev->softwareTimestamp, std::chrono::nanoseconds(1000000005));
    EXPECT_FALSE(ev->hardwareTimestamp.has_value()) << "a zero stamp is absent";
  }
  AsyncSocket::ByteEventHelper h;
  h.byteEventsEnabled = true;
  auto stamps = Cmsg::stamps({1, 0});
  h.processCmsg(stamps.get(), 10);
  try {
    h.processCmsg(stamps.get(), 10);
    ADD_FAILURE() << "two timestamp messages in a row were accepted";
  } catch (const AsyncSocket::ByteEventHelper::Exception& e) {
    EXPECT_STREQ(e.what(), "already have scmTs event");
  }
}

} // namespace
} // namespace zelko

#include <zelko/io/async/AsyncSSLSocket.h>
#include <zelko/io/async/SSLContext.h>

namespace zelko {
namespace {

// ---- AsyncSocket on io_uring loops -------------------------------------------

std::unique_ptr<IOBuf> patterned(size_t size, uint8_t seed) {
  auto b = IOBuf::create(size);
  for (size_t i = 0; i < size; ++i) {
    b->writableData()[i] = static_cast<uint8_t>(seed + i * 7);
  }
  b->append(size);
  return b;
}

std::string toString(const IOBuf& b) {
  std::string s;
  for (ByteRange r : b) {
    s.append(reinterpret_cast<const char*>(r.data()), r.size());
  }
  return s;
}

TEST(AsyncSocketIoUring, ModeIsFixedByTheLoopAtConstructionAndTlsStaysOnReadiness) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  EXPECT_TRUE(AsyncSocket::newSocket(evb.get())->usesIoUring());
  EventBase plain;
  EXPECT_FALSE(AsyncSocket::newSocket(&plain)->usesIoUring());
  // Built without a loop, then attached: stays on readiness events.
  AsyncSocket::UniquePtr late(new AsyncSocket());
  late->attachEventBase(evb.get());
  EXPECT_FALSE(late->usesIoUring());
  late->detachEventBase();
  // TLS records are made by our own read and send layer.
  AsyncSSLSocket::UniquePtr tls(new AsyncSSLSocket(std::make_shared<SSLContext>(), evb.get()));
  EXPECT_FALSE(tls->usesIoUring());
}

TEST(AsyncSocketIoUring, ByteEventsAreRefusedAndZeroCopyNeedsNoSocketOption) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  auto unconnected = AsyncSocket::newSocket(evb.get());
  EXPECT_TRUE(unconnected->setZeroCopy(true)) << "the send handle does its own zero-copy sends";
  EXPECT_TRUE(unconnected->getZeroCopy());
  Pair p(*evb);
  p.sock->enableByteEvents();
  ASSERT_NE(p.sock->getByteEventHelper(), nullptr);
  ASSERT_TRUE(p.sock->getByteEventHelper()->failure.has_value());
  EXPECT_EQ(p.sock->getByteEventHelper()->failure->getType(), Ex::NOT_SUPPORTED);
  EXPECT_NE(std::string(p.sock->getByteEventHelper()->failure->what())
                .find("failed to enable byte events: EVB is using io_uring"),
            std::string::npos);
}

TEST(AsyncSocketIoUring, ZeroCopyChainsArriveAndComeBackAfterTheKernelIsDone) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  Pair p(*evb);
  ASSERT_TRUE(p.sock->setZeroCopy(true));
  constexpr size_t kChunk = 256 << 10;
  constexpr int kWrites = 6;
  std::string expected;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (got.size() < kChunk * kWrites && (n = ::read(p.peer.toFd(), buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  WriteCb w;
  w.trackRelease = true;
  for (int i = 0; i < kWrites; ++i) {
    // Two elements with an empty one between, all kept until the kernel's
    // notification.
    auto chain = patterned(kChunk / 2, static_cast<uint8_t>(i));
    chain->appendToChain(IOBuf::create(16));
    chain->appendToChain(patterned(kChunk / 2, static_cast<uint8_t>(100 + i)));
    expected += toString(*chain);
    p.sock->writeChain(&w, std::move(chain), WriteFlags::ZERO_COPY);
  }
  ASSERT_TRUE(loopUntil(*evb, [&] { return w.successes == kWrites || w.ex; }));
  ASSERT_FALSE(w.ex) << w.ex->what();
  ASSERT_TRUE(loopUntil(*evb, [&] { return w.releasedBytes == kChunk * kWrites; }))
      << "every chain comes back once its notification arrived; released " << w.releasedBytes;
  reader.join();
  EXPECT_TRUE(got == expected) << "the peer got " << got.size() << " bytes";
  EXPECT_EQ(p.sock->getAllocatedBytesBuffered(), 0u);
  EXPECT_EQ(p.sock->getAppBytesWritten(), kChunk * kWrites);
}

// Runs `b` until `pred` holds while giving `a` a turn each pass: the old loop
// still owes the completions of what was in flight when the socket left it.
template <class Pred>
bool loopBoth(EventBase& a, EventBase& b, Pred pred, int ms = 10000) {
  return loopUntil(b, [&] {
    a.runAfterDelay([] {}, 1);
    a.loopOnce();
    return pred();
  }, ms);
}

TEST(AsyncSocketIoUring, MoveBetweenLoopsWithReadsAndWritesInFlightLosesNothing) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto a = zelko::testing::makeIoUringBase(64, 4096);
  auto b = zelko::testing::makeIoUringBase(64, 4096);
  Pair p(*a);
  p.sock->setSendBufSize(4096);
  ReadCb rcb(true);
  p.sock->setReadCB(&rcb);
  auto first = patterned(100000, 1);
  std::string incoming = toString(*first);
  ASSERT_EQ(::write(p.peer.toFd(), first->data(), first->length()), static_cast<ssize_t>(first->length()));
  ASSERT_TRUE(loopUntil(*a, [&] { return !rcb.data.empty(); }));

  // A write the kernel cannot take at once: part of it is in flight.
  auto out = patterned(1 << 20, 9);
  std::string outgoing = toString(*out);
  WriteCb w;
  p.sock->writeChain(&w, std::move(out));
  a->runAfterDelay([] {}, 5);
  a->loopOnce();
  ASSERT_TRUE(p.sock->isDetachable());
  p.sock->detachEventBase();
  auto second = patterned(50000, 3);
  incoming += toString(*second);
  ASSERT_EQ(::write(p.peer.toFd(), second->data(), second->length()), static_cast<ssize_t>(second->length()));
  p.sock->attachEventBase(b.get());
  EXPECT_EQ(p.sock->getEventBase(), b.get());

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    while (received.size() < outgoing.size()) {
      ssize_t n = ::read(p.peer.toFd(), buf, sizeof(buf));
      if (n <= 0) {
        break;
      }
      received.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_TRUE(loopBoth(*a, *b, [&] { return (w.successes == 1 || w.ex) && rcb.data.size() >= incoming.size(); }))
      << "read " << rcb.data.size() << " of " << incoming.size();
  reader.join();
  ASSERT_FALSE(w.ex) << w.ex->what();
  EXPECT_TRUE(rcb.data == incoming) << "data from the old loop comes first, none lost or doubled";
  EXPECT_TRUE(received == outgoing) << "the peer got " << received.size() << " of " << outgoing.size();
  EXPECT_EQ(p.sock->getAppBytesWritten(), outgoing.size());

  // Moved back while nobody reads: the next reader on the new loop still
  // gets what arrives.
  p.sock->setReadCB(nullptr);
  p.sock->detachEventBase();
  p.sock->attachEventBase(a.get());
  ASSERT_EQ(::write(p.peer.toFd(), "again", 5), 5);
  ReadCb later(true);
  p.sock->setReadCB(&later);
  ASSERT_TRUE(loopBoth(*b, *a, [&] { return later.data.size() >= 5; }));
  EXPECT_EQ(later.data, "again");
  p.sock->setReadCB(nullptr);
}

// A socket on readiness events (here the descriptor-passing one) taking over
// an io_uring socket after its receive took bytes nobody read yet: they come
// first, then what the kernel still holds, nothing lost or reordered. Either
// the bytes were already handed to the old socket's handle, or their
// completions were still in the ring at the takeover.
TEST(AsyncSocketIoUring, ReadinessTakeoverKeepsBytesTheReceiveAlreadyTook) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  for (bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped before the takeover" : "still in the ring");
    auto evb = zelko::testing::makeIoUringBase(64, 4096);
    Pair p(*evb);
    // Arms the receive, then leaves it without a reader.
    ReadCb first(true);
    p.sock->setReadCB(&first);
    evb->runAfterDelay([] {}, 5);
    evb->loopOnce();
    p.sock->setReadCB(nullptr);
    auto early = patterned(30000, 4);
    std::string expected = toString(*early);
    ASSERT_EQ(::write(p.peer.toFd(), early->data(), early->length()), static_cast<ssize_t>(early->length()));
    if (reaped) {
      ASSERT_TRUE(loopUntil(*evb, [&] { return !p.sock->readable(); }, 2000)) << "the receive took the bytes";
      for (int i = 0; i < 3; ++i) {
        evb->runAfterDelay([] {}, 2);
        evb->loopOnce();
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(first.data.empty());

    AsyncFdSocket::UniquePtr taker(
        new AsyncFdSocket(AsyncFdSocket::DoesNotMoveFdSocketState{}, std::move(p.sock)));
    EXPECT_FALSE(taker->usesIoUring());
    EXPECT_FALSE(taker->isDetachable()) << "the old ring still owes its last completions";
    auto late = patterned(20000, 9);
    expected += toString(*late);
    ASSERT_EQ(::write(p.peer.toFd(), late->data(), late->length()), static_cast<ssize_t>(late->length()));
    ReadCb after;
    taker->setReadCB(&after);
    ASSERT_TRUE(loopUntil(*evb, [&] { return after.data.size() >= expected.size() || after.ex; }, 5000))
        << "read " << after.data.size() << " of " << expected.size();
    ASSERT_FALSE(after.ex) << after.ex->what();
    EXPECT_TRUE(after.data == expected) << "the early bytes first, then the late ones";
    EXPECT_EQ(taker->getAppBytesReceived(), expected.size());
    EXPECT_TRUE(taker->isDetachable());
    taker->setReadCB(nullptr);
  }
}

// Half-open connections that fill a listener made with backlog 0, so the
// next connect to it stays in progress. The caller closes them.
std::vector<NetworkSocket> fillBacklog(const Listener& full) {
  sockaddr_storage ss;
  full.addr.getAddress(&ss);
  std::vector<NetworkSocket> fillers;
  for (int i = 0; i < 8; ++i) {
    auto c = netops::socket(AF_INET, SOCK_STREAM, 0);
    netops::set_socket_non_blocking(c);
    netops::connect(c, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    fillers.push_back(c);
  }
  return fillers;
}

// A connect timeout still running pins the socket to its loop, whichever
// timer carries it.
TEST_P(OnBothLoops, PendingConnectTimeoutIsNotDetachable) {
  EventBase& evb = this->evb();
  Listener full(0);
  auto fillers = fillBacklog(full);
  for (int timeout : {0, 5000}) {
    SCOPED_TRACE(timeout);
    auto sock = AsyncSocket::newSocket(&evb);
    ConnectCb ccb;
    sock->connect(&ccb, full.addr, timeout);
    evb.runAfterDelay([] {}, 5);
    evb.loopOnce();
    ASSERT_FALSE(ccb.done);
    ASSERT_TRUE(sock->connecting());
    EXPECT_EQ(sock->isDetachable(), timeout == 0);
    sock->closeNow();
    EXPECT_TRUE(sock->isDetachable());
  }
  for (auto c : fillers) {
    netops::close(c);
  }
}

// Closing or destroying a socket whose connect, receive or send is still with
// the kernel, then tearing the loop down at once: nothing may be touched
// after it was freed (checked under ASan).
TEST(AsyncSocketIoUring, CloseAndLoopTeardownWithOperationsInFlight) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  enum class Pending { Connect, Receive, Send, ReceiveAndSendThenDestroy };
  for (Pending what : {Pending::Connect, Pending::Receive, Pending::Send, Pending::ReceiveAndSendThenDestroy}) {
    SCOPED_TRACE(static_cast<int>(what));
    auto evb = zelko::testing::makeIoUringBase(64, 4096);
    Listener full(0);
    std::vector<NetworkSocket> fillers;
    std::unique_ptr<Pair> pair;
    AsyncSocket::UniquePtr connecting;
    ConnectCb ccb;
    ReadCb rcb(true);
    WriteCb w;
    if (what == Pending::Connect) {
      fillers = fillBacklog(full);
      connecting = AsyncSocket::newSocket(evb.get());
      connecting->connect(&ccb, full.addr, 0);
      evb->runAfterDelay([] {}, 5);
      evb->loopOnce();
      ASSERT_FALSE(ccb.done);
      connecting->closeNow();
      ASSERT_TRUE(ccb.ex);
      EXPECT_EQ(ccb.ex->getType(), Ex::END_OF_FILE);
      connecting.reset();
    } else {
      pair = std::make_unique<Pair>(*evb);
      pair->sock->setSendBufSize(4096);
      if (what != Pending::Send) {
        pair->sock->setReadCB(&rcb);
      }
      if (what != Pending::Receive) {
        pair->sock->writeChain(&w, patterned(8 << 20, 5));
      }
      evb->runAfterDelay([] {}, 5);
      evb->loopOnce();
      if (what == Pending::ReceiveAndSendThenDestroy) {
        pair->sock.reset(); // destroy() closes first
      } else {
        pair->sock->closeNow();
        EXPECT_EQ(pair->sock->getState(), AsyncSocket::StateEnum::CLOSED);
        pair->sock.reset();
      }
      if (what != Pending::Receive) {
        ASSERT_TRUE(w.ex);
        EXPECT_EQ(w.ex->getType(), Ex::END_OF_FILE);
      }
      if (what != Pending::Send) {
        EXPECT_TRUE(rcb.eof);
      }
    }
    evb.reset(); // the ring cancels what is left and waits a bounded time
    for (auto c : fillers) {
      netops::close(c);
    }
  }
}

// Destroyed while bound to no loop, with a receive and a send still with the
// old loop's ring: the callbacks hear of the close at once, and what the
// ring still owes ends there, whether the old loop runs on or is torn down
// (nothing touched after it was freed, nothing leaked: checked under ASan).
TEST(AsyncSocketIoUring, DestroyedWhileDetachedWithOperationsInFlight) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  for (bool oldLoopRunsOn : {true, false}) {
    SCOPED_TRACE(oldLoopRunsOn ? "old loop runs on" : "old loop torn down");
    auto evb = zelko::testing::makeIoUringBase(64, 4096);
    auto p = std::make_unique<Pair>(*evb);
    p->sock->setSendBufSize(4096);
    ReadCb rcb(true);
    p->sock->setReadCB(&rcb);
    WriteCb w;
    w.trackRelease = true;
    constexpr size_t kSize = 4 << 20;
    p->sock->writeChain(&w, patterned(kSize, 5));
    evb->runAfterDelay([] {}, 5);
    evb->loopOnce();
    ASSERT_EQ(w.successes, 0) << "part of the write is still with the kernel";
    ASSERT_TRUE(p->sock->isDetachable());
    p->sock->detachEventBase();
    p->sock.reset();
    ASSERT_TRUE(w.ex);
    EXPECT_EQ(w.ex->getType(), Ex::END_OF_FILE);
    EXPECT_TRUE(rcb.eof);
    if (oldLoopRunsOn) {
      // The peer drains and closes, so the send still in flight ends.
      std::thread drain([&] {
        char buf[65536];
        while (::read(p->peer.toFd(), buf, sizeof(buf)) > 0) {
        }
      });
      ASSERT_TRUE(loopUntil(*evb, [&] { return w.releasedBytes == kSize; }, 5000))
          << "the chain comes back once the old ring is done with it; released " << w.releasedBytes;
      ::shutdown(p->peer.toFd(), SHUT_RDWR);
      drain.join();
    }
    evb.reset();
    p.reset();
  }
}

// The same, destroyed on another thread while the old loop runs in its own:
// the send the old ring still holds ends on that loop, and nothing is shared
// unsynchronised between the two threads (checked under TSan).
TEST(AsyncSocketIoUring, DestroyedDetachedOnAnotherThreadWhileTheOldLoopRuns) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  struct Released : AsyncWriter::WriteCallback, AsyncWriter::ReleaseIOBufCallback {
    void writeSuccess() noexcept override { ADD_FAILURE() << "the write cannot have finished"; }
    void writeErr(size_t, const AsyncSocketException&) noexcept override { ++errors; }
    ReleaseIOBufCallback* getReleaseIOBufCallback() noexcept override { return this; }
    void releaseIOBuf(std::unique_ptr<IOBuf> buf) noexcept override { bytes += buf->computeChainDataLength(); }
    int errors{0};
    std::atomic<size_t> bytes{0};
  };
  constexpr size_t kSize = 1 << 20;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto evb = zelko::testing::makeIoUringBase(64, 4096);
    auto p = std::make_unique<Pair>(*evb);
    p->sock->setSendBufSize(4096);
    ReadCb rcb(true);
    p->sock->setReadCB(&rcb);
    Released w;
    p->sock->writeChain(&w, patterned(kSize, 7));
    evb->runAfterDelay([] {}, 5);
    evb->loopOnce();
    p->sock->detachEventBase();
    std::thread loop([&] { evb->loopForever(); });
    std::thread drain([&] {
      char buf[65536];
      while (::read(p->peer.toFd(), buf, sizeof(buf)) > 0) {
      }
    });
    p->sock.reset();
    EXPECT_EQ(w.errors, 1);
    EXPECT_TRUE(rcb.eof);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.bytes.load() < kSize && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(w.bytes.load(), kSize) << "the chain comes back from the old loop";
    evb->terminateLoopSoon();
    loop.join();
    ::shutdown(p->peer.toFd(), SHUT_RDWR);
    drain.join();
    evb.reset();
  }
}

// Peers that close in the middle of a transfer: the reader hears end of
// stream, the writer an error, and the socket ends in a clean state.
TEST(AsyncSocketIoUring, PeerClosingMidTransferEndsReadsAndFailsWrites) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  Pair p(*evb);
  ReadCb rcb(true);
  p.sock->setReadCB(&rcb);
  p.sock->setSendBufSize(4096);
  WriteCb w;
  p.sock->writeChain(&w, patterned(8 << 20, 2));
  ASSERT_EQ(::write(p.peer.toFd(), "bye", 3), 3);
  linger reset{1, 0};
  ::setsockopt(p.peer.toFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(p.peer.toFd());
  p.peer = netops::socket(AF_INET, SOCK_STREAM, 0); // Pair closes something harmless
  ASSERT_TRUE(loopUntil(*evb, [&] { return w.ex && (rcb.eof || rcb.ex); }));
  EXPECT_EQ(rcb.data.substr(0, 3), "bye");
  EXPECT_FALSE(p.sock->good());
}

// Many loops in many threads, sockets moving between them while their
// reads and writes are in flight (checked under TSan).
TEST(AsyncSocketIoUringStress, SocketsHopBetweenLoopThreadsWithTrafficInFlight) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  constexpr int kLoops = 3;
  constexpr int kSockets = 4;
  constexpr int kHops = 12;
  constexpr size_t kChunk = 24 << 10;
  std::vector<std::unique_ptr<EventBase>> loops;
  std::vector<std::thread> loopThreads;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(zelko::testing::makeIoUringBase(64, 4096));
  }
  for (auto& l : loops) {
    loopThreads.emplace_back([evb = l.get()] { evb->loopForever(); });
  }
  struct Hopper {
    AsyncSocket::UniquePtr sock;
    NetworkSocket peer;
    std::thread echo;
    ReadCb rcb{true};
    WriteCb w;
    std::string sent;
    int at{0};
  };
  std::vector<std::unique_ptr<Hopper>> hoppers;
  for (int i = 0; i < kSockets; ++i) {
    auto h = std::make_unique<Hopper>();
    Listener l;
    ConnectCb ccb;
    loops[0]->runInEventBaseThreadAndWait([&] {
      h->sock = AsyncSocket::newSocket(loops[0].get());
      h->sock->connect(&ccb, l.addr, 5000);
    });
    h->peer = l.accept();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      loops[0]->runInEventBaseThreadAndWait([&] { done = ccb.done; });
    }
    ASSERT_TRUE(ccb.ok);
    h->echo = std::thread([fd = h->peer.toFd()] {
      char buf[16384];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        for (ssize_t off = 0; off < n;) {
          ssize_t m = ::write(fd, buf + off, static_cast<size_t>(n - off));
          if (m <= 0) {
            return;
          }
          off += m;
        }
      }
    });
    loops[0]->runInEventBaseThreadAndWait([&] { h->sock->setReadCB(&h->rcb); });
    hoppers.push_back(std::move(h));
  }
  for (int hop = 0; hop < kHops; ++hop) {
    for (int i = 0; i < kSockets; ++i) {
      Hopper& h = *hoppers[i];
      EventBase* from = loops[h.at].get();
      int to = (h.at + 1 + (hop + i) % (kLoops - 1)) % kLoops;
      from->runInEventBaseThreadAndWait([&] {
        auto chunk = patterned(kChunk, static_cast<uint8_t>(hop * 13 + i));
        h.sent += toString(*chunk);
        h.sock->writeChain(&h.w, std::move(chunk));
        h.sock->detachEventBase();
      });
      loops[to]->runInEventBaseThreadAndWait([&] { h.sock->attachEventBase(loops[to].get()); });
      h.at = to;
    }
  }
  for (auto& hp : hoppers) {
    Hopper& h = *hp;
    EventBase* evb = loops[h.at].get();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      evb->runInEventBaseThreadAndWait([&] { done = h.rcb.data.size() >= h.sent.size() || h.rcb.ex || h.w.ex; });
    }
    evb->runInEventBaseThreadAndWait([&] {
      EXPECT_FALSE(h.w.ex) << h.w.ex->what();
      EXPECT_EQ(h.w.successes, kHops);
      EXPECT_TRUE(h.rcb.data == h.sent) << "echoed " << h.rcb.data.size() << " of " << h.sent.size();
      h.sock->setReadCB(nullptr);
      h.sock.reset();
    });
    h.echo.join();
    netops::close(h.peer);
  }
  for (auto& l : loops) {
    l->terminateLoopSoon();
  }
  for (auto& t : loopThreads) {
    t.join();
  }
}

} // namespace
} // namespace zelko

#include <testing/io/SyscallCount.h>

namespace zelko {
namespace {

// On an io_uring loop the socket's receives are the ring's multishot
// receives: an echo of many messages, counted under strace, makes
// io_uring_enter calls and not one recv call. (Sends are tried at once with
// sendmsg, and only what the kernel does not take goes to the ring.)
TEST(AsyncSocketIoUringSyscalls, EchoReceivesThroughTheRingNotPerReadCalls) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  if (std::getenv("ZELKO_ASYNCSOCKET_ECHO_CHILD")) {
    GTEST_SKIP() << "child run";
  }
  auto summary = zelko::testing::straceSelf("AsyncSocketIoUringSyscalls.EchoChild", "ZELKO_ASYNCSOCKET_ECHO_CHILD");
  if (!summary) {
    GTEST_SKIP() << "strace missing or not allowed to trace here";
  }
  EXPECT_GT(summary->calls("io_uring_enter"), 0) << summary->text;
  for (const char* name : {"recvfrom", "recvmsg", "recvmmsg"}) {
    EXPECT_EQ(summary->calls(name), 0) << name << " appears:\n" << summary->text;
  }
  EXPECT_EQ(summary->calls("poll"), 0) << "no readiness polling:\n" << summary->text;
}

TEST(AsyncSocketIoUringSyscalls, EchoChild) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  if (!std::getenv("ZELKO_ASYNCSOCKET_ECHO_CHILD")) {
    GTEST_SKIP() << "runs only under the strace check";
  }
  auto evb = zelko::testing::makeIoUringBase(64, 4096);
  Listener l;
  auto client = AsyncSocket::newSocket(evb.get());
  ConnectCb ccb;
  client->connect(&ccb, l.addr, 5000);
  auto accepted = l.accept();
  ASSERT_TRUE(loopUntil(*evb, [&] { return ccb.done; }));
  ASSERT_TRUE(ccb.ok);
  auto server = AsyncSocket::newSocket(evb.get(), accepted);
  struct Echo : ReadCb {
    Echo() : ReadCb(true) {}
    void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override { sock->writeChain(nullptr, std::move(buf)); }
    AsyncSocket* sock{nullptr};
  } echo;
  echo.sock = server.get();
  server->setReadCB(&echo);
  ReadCb back(true);
  client->setReadCB(&back);
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) {
    client->write(nullptr, "0123456789abcdef", 16);
    ASSERT_TRUE(loopUntil(*evb, [&] { return back.data.size() == static_cast<size_t>(16 * (i + 1)); }));
  }
  client->setReadCB(nullptr);
  server->setReadCB(nullptr);
}

} // namespace
} // namespace zelko

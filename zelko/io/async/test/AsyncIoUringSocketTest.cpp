#include <zelko/io/async/AsyncIoUringSocket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <testing/io/IoUringTestSupport.h>
#include <testing/sdk/Command.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/IoUringEventBaseLocal.h>
#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

using Ex = AsyncSocketException;
using namespace std::chrono_literals;

IoUringOptions ringOptions(uint32_t buffers = 64, uint32_t size = 4096) {
  IoUringOptions opts;
  opts.providedBufferCount = buffers;
  opts.providedBufferSize = size;
  return opts;
}

std::unique_ptr<EventBase> makeIoUringBase(uint32_t buffers = 64, uint32_t size = 4096) {
  return zelko::testing::makeIoUringBase(buffers, size);
}

std::unique_ptr<IOBuf> bytes(const std::string& s) {
  return IOBuf::fromString(std::make_unique<std::string>(s));
}

using zelko::testing::flatten;

template <class Pred>
bool loopUntil(EventBase& evb, Pred pred, int ms = 10000) {
  return zelko::testing::loopUntil(evb, pred, ms, 5);
}

struct ConnectCb : AsyncSocketTransport::ConnectCallback {
  void connectSuccess() noexcept override { done = ok = true; }
  void connectErr(const AsyncSocketException& e) noexcept override {
    done = true;
    ex = std::make_unique<AsyncSocketException>(e);
  }
  bool done{false}, ok{false};
  std::unique_ptr<AsyncSocketException> ex;
};

struct WriteCb : AsyncWriter::WriteCallback {
  void writeSuccess() noexcept override { ++successes; }
  void writeErr(size_t, const AsyncSocketException& e) noexcept override {
    ++errors;
    ex = std::make_unique<AsyncSocketException>(e);
  }
  int successes{0}, errors{0};
  std::unique_ptr<AsyncSocketException> ex;
};

// Copies into its own buffer of `offer` bytes; records each read's size.
struct CopyReader : AsyncReader::ReadCallback {
  explicit CopyReader(size_t offer = 4096) : offer(offer) {}
  void getReadBuffer(void** buf, size_t* len) override {
    scratch.resize(std::max<size_t>(offer, 1));
    *buf = scratch.data();
    *len = offer;
  }
  void readDataAvailable(size_t len) noexcept override {
    data.append(scratch.data(), len);
    sizes.push_back(len);
  }
  void readEOF() noexcept override { eof = true; }
  void readErr(const AsyncSocketException& e) noexcept override { ex = std::make_unique<AsyncSocketException>(e); }
  size_t offer;
  std::string scratch, data;
  std::vector<size_t> sizes;
  bool eof{false};
  std::unique_ptr<AsyncSocketException> ex;
};

// Takes whole buffers.
struct MovableReader : CopyReader {
  bool isBufferMovable() noexcept override { return true; }
  void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
    ++buffers;
    data += flatten(*buf);
  }
  int buffers{0};
};

struct Listener {
  Listener() {
    fd = netops::socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress a("127.0.0.1", 0);
    sockaddr_storage ss;
    socklen_t len = a.getAddress(&ss);
    EXPECT_EQ(netops::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(netops::listen(fd, 16), 0);
    addr.setFromLocalAddress(fd);
  }
  ~Listener() { netops::close(fd); }
  NetworkSocket accept() { return netops::accept(fd, nullptr, nullptr); }
  NetworkSocket fd;
  SocketAddress addr;
};

void connectTo(AsyncIoUringSocket& sock, AsyncSocketTransport::ConnectCallback* cb, const SocketAddress& to,
               int ms = 2000) {
  sock.connect(cb, to, ms, emptySocketOptionMap, AsyncSocketTransport::anyAddress(), "");
}

// Our io_uring socket connected to a plain descriptor on the test side.
struct Pair {
  explicit Pair(EventBase& evb, AsyncIoUringSocket::Options opts = {}) {
    Listener l;
    sock.reset(new AsyncIoUringSocket(&evb, std::move(opts)));
    ConnectCb ccb;
    connectTo(*sock, &ccb, l.addr);
    // The connect reaches the kernel when the loop runs.
    EXPECT_TRUE(loopUntil(evb, [&] { return ccb.done; }));
    peer = l.accept();
    EXPECT_TRUE(ccb.ok) << (ccb.ex ? ccb.ex->what() : "");
  }
  ~Pair() {
    sock.reset();
    if (peer != NetworkSocket()) {
      netops::close(peer);
    }
  }
  void peerSend(const std::string& s) const {
    ASSERT_EQ(::send(peer.toFd(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  std::string peerRecv(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer.toFd(), out.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  AsyncIoUringSocket::UniquePtr sock;
  NetworkSocket peer;
};

class IoUringSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELKO_SKIP_WITHOUT_IO_URING();
    evb_ = makeIoUringBase();
  }
  std::unique_ptr<EventBase> evb_;
};

TEST(IoUringSocketSetup, RefusesEventBasesItCannotUse) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  EventBase plain;
  EXPECT_FALSE(AsyncIoUringSocket::supports(&plain));
  try {
    AsyncIoUringSocket::UniquePtr s(new AsyncIoUringSocket(&plain, {}));
    FAIL() << "built on a loop without io_uring";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "need to take a IoUringBackend event base");
  }
  auto noRings = makeIoUringBase(0, 0);
  EXPECT_FALSE(AsyncIoUringSocket::supports(noRings.get()));
  try {
    AsyncIoUringSocket::UniquePtr s(new AsyncIoUringSocket(noRings.get(), {}));
    FAIL() << "built without a provided-buffer ring";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "require a IoUringBackend with a buffer provider");
  }
  auto withRings = makeIoUringBase();
  EXPECT_TRUE(AsyncIoUringSocket::supports(withRings.get()));
  EXPECT_FALSE(AsyncIoUringSocket::supportsZcRx(withRings.get()));
  EXPECT_EQ(AsyncIoUringSocket::toString(static_cast<AsyncIoUringSocket::State>(9)), "Unknown val=9");
  EXPECT_EQ(AsyncIoUringSocket::toString(AsyncIoUringSocket::State::FastOpen), "FastOpen");
  AsyncIoUringSocket::UniquePtr s(new AsyncIoUringSocket(withRings.get(), {}));
  EXPECT_EQ(s->setNoDelay(true), EINVAL);
  EXPECT_FALSE(s->hangup());
  EXPECT_THROW(s->setEorTracking(false), std::runtime_error);
}

TEST(IoUringSocketSetup, EventBaseLocalGivesAPlainLoopItsOwnRing) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto plain = std::make_unique<EventBase>();
  EXPECT_EQ(IoUringEventBaseLocal::try_get(plain.get()), nullptr);
  IoUringEventBaseLocal::attach(plain.get(), ringOptions(), false);
  auto* backend = IoUringEventBaseLocal::try_get(plain.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(IoUringEventBaseLocal::try_get(plain.get()), backend);
  try {
    IoUringEventBaseLocal::attach(plain.get(), ringOptions(), true);
    FAIL() << "second attach accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "this event base already has a local io_uring attached");
  }
  EXPECT_EQ(IoUringEventBaseLocal::try_get(plain.get()), backend);
  EXPECT_TRUE(AsyncIoUringSocket::supports(plain.get()));

  // A whole exchange on the plain loop, through its local ring.
  {
    MovableReader r; // outlives the socket that calls it
    Pair p(*plain);
    p.sock->setReadCB(&r);
    p.peerSend("ping");
    ASSERT_TRUE(loopUntil(*plain, [&] { return r.data.size() == 4; }));
    WriteCb w;
    p.sock->write(&w, "pong", 4);
    ASSERT_TRUE(loopUntil(*plain, [&] { return w.successes == 1; }));
    EXPECT_EQ(p.peerRecv(4), "pong");
  }
  plain.reset();
  auto again = std::make_unique<EventBase>();
  EXPECT_EQ(IoUringEventBaseLocal::try_get(again.get()), nullptr);
}

TEST_F(IoUringSocket, ReadCallbacksGetWholeBuffersOrBoundedCopies) {
  struct Case {
    const char* name;
    bool movable;
    size_t offer;
    size_t maxRead;
  };
  const Case cases[] = {
      {"movable", true, 0, 4096},
      {"copying 100", false, 100, 100},
      {"copying large", false, 1 << 20, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovableReader movable;
    CopyReader copying(c.offer);
    Pair p(*evb_);
    CopyReader& r = c.movable ? static_cast<CopyReader&>(movable) : copying;
    p.sock->setReadCB(&r);
    std::string payload(20000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : payload) {
      ch = static_cast<char>(rng());
    }
    p.peerSend(payload);
    ASSERT_TRUE(loopUntil(*evb_, [&] { return r.data.size() >= payload.size() || r.ex; }));
    EXPECT_EQ(r.data, payload);
    for (size_t n : r.sizes) {
      EXPECT_LE(n, c.maxRead);
    }
    EXPECT_EQ(p.sock->getRawBytesReceived(), payload.size());
    if (c.movable) {
      EXPECT_GT(movable.buffers, 0);
    }
  }
}

TEST_F(IoUringSocket, ZeroByteReadBufferFailsWithInvalidArguments) {
  CopyReader r(0);
  Pair p(*evb_);
  p.sock->setReadCB(&r);
  p.peerSend("abc");
  ASSERT_TRUE(loopUntil(*evb_, [&] { return r.ex != nullptr || r.eof; }, 3000));
  ASSERT_TRUE(r.ex) << "a zero-length receive must not read as end of stream";
  EXPECT_EQ(r.ex->getType(), Ex::INVALID_ARGUMENTS);
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(p.sock->getReadCallback(), nullptr);

  // Queued bytes handed to a callback that offers no room fail the same way.
  CopyReader empty(0);
  Pair q(*evb_);
  q.sock->setPreReceivedData(bytes("queued"));
  q.sock->setReadCB(&empty);
  ASSERT_TRUE(empty.ex);
  EXPECT_EQ(empty.ex->getType(), Ex::INVALID_ARGUMENTS);
}

TEST_F(IoUringSocket, PreReceivedThenQueuedThenSocketBytesInOrder) {
  MovableReader first;
  CopyReader second;
  Pair p(*evb_);
  p.sock->setPreReceivedData(bytes("one,"));
  p.sock->setReadCB(&first);
  EXPECT_EQ(first.data, "one,");
  p.sock->setReadCB(nullptr);
  p.peerSend("two,");
  // The receive still in flight queues what it gets while nobody reads.
  ASSERT_TRUE(loopUntil(*evb_, [&] { return p.sock->getRawBytesReceived() > 0 || true; }, 50));
  for (int i = 0; i < 20; ++i) {
    evb_->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    std::this_thread::sleep_for(2ms);
  }
  p.sock->setPreReceivedData(bytes("zero,"));
  p.sock->setReadCB(&second);
  p.peerSend("three");
  ASSERT_TRUE(loopUntil(*evb_, [&] { return second.data.size() >= 14; }));
  EXPECT_EQ(second.data, "zero,two,three");
}

TEST_F(IoUringSocket, ExhaustedRingFallsBackWithoutTellingTheReader) {
  auto evb = makeIoUringBase(2, 64);
  MovableReader r;
  Pair p(*evb);
  p.sock->setReadCB(&r);
  std::string payload(64 * 1024, 'q');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>('a' + i % 26);
  }
  std::thread sender([&] { p.peerSend(payload); });
  ASSERT_TRUE(loopUntil(*evb, [&] { return r.data.size() >= payload.size() || r.ex; }));
  sender.join();
  EXPECT_FALSE(r.ex);
  EXPECT_EQ(r.data, payload);
}

TEST_F(IoUringSocket, WritesGoOutInOrderIncludingLongChains) {
  Pair p(*evb_);
  // 2000 non-empty elements: more than one sendmsg can carry.
  std::unique_ptr<IOBuf> chain;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + ";";
    expected += piece;
    auto b = bytes(piece);
    if (chain) {
      chain->appendToChain(std::move(b));
    } else {
      chain = std::move(b);
    }
  }
  WriteCb w1, w2, w3;
  p.sock->writeChain(&w1, std::move(chain));
  p.sock->write(&w2, "tail", 4);
  p.sock->writev(&w3, nullptr, 0);
  EXPECT_EQ(w3.successes, 1) << "an empty writev succeeds at once";
  expected += "tail";
  ASSERT_TRUE(loopUntil(*evb_, [&] { return w2.successes == 1 || w1.errors || w2.errors; }));
  EXPECT_EQ(w1.successes, 1);
  EXPECT_EQ(p.peerRecv(expected.size()), expected);
  EXPECT_EQ(p.sock->getRawBytesWritten(), expected.size());
}

TEST_F(IoUringSocket, ZeroCopyWritesArriveAndFreeTheirBuffers) {
  Pair p(*evb_);
  EXPECT_TRUE(p.sock->setZeroCopy(true));
  EXPECT_TRUE(p.sock->getZeroCopy());
  std::string big(256 * 1024, 'z');
  WriteCb w;
  std::thread reader([&] { EXPECT_EQ(p.peerRecv(big.size()).size(), big.size()); });
  p.sock->writeChain(&w, bytes(big));
  ASSERT_TRUE(loopUntil(*evb_, [&] { return w.successes == 1 || w.errors; }));
  reader.join();
  EXPECT_EQ(w.errors, 0);
  EXPECT_TRUE(p.sock->setZeroCopy(false));
  EXPECT_FALSE(p.sock->getZeroCopy());
}

TEST_F(IoUringSocket, SendTimeoutFailsTheStuckWrite) {
  Pair p(*evb_);
  int small = 4096;
  p.sock->setSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  p.sock->setSendTimeout(100);
  std::string big(16 << 20, 'x');
  WriteCb w;
  auto start = std::chrono::steady_clock::now();
  p.sock->write(&w, big.data(), big.size());
  ASSERT_TRUE(loopUntil(*evb_, [&] { return w.errors > 0; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(w.ex->getType(), Ex::TIMED_OUT);
  EXPECT_STREQ(w.ex->what(), "AsyncSocketException: write timed out, type = Timed out");
}

TEST_F(IoUringSocket, CloseFailsWritesAndEndsReadsAndLaterWritesAreRefused) {
  CopyReader r;
  Pair p(*evb_);
  int small = 4096;
  p.sock->setSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  p.sock->setReadCB(&r);
  std::string big(8 << 20, 'c');
  WriteCb w1, w2;
  p.sock->write(&w1, big.data(), big.size());
  p.sock->write(&w2, big.data(), big.size());
  evb_->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  p.sock->close();
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(w1.errors + w2.errors, 2) << "no write is left hanging in the kernel";
  EXPECT_EQ(w2.ex->getType(), Ex::INVALID_STATE);
  WriteCb late;
  p.sock->write(&late, "x", 1);
  ASSERT_TRUE(late.ex);
  EXPECT_STREQ(late.ex->what(),
               "AsyncSocketException: trying to write with socket in invalid state, type = Invalid state");
  // The peer sees the connection end.
  char c;
  ::shutdown(p.peer.toFd(), SHUT_WR);
  ssize_t n;
  while ((n = ::recv(p.peer.toFd(), &c, 1, 0)) > 0) {
  }
  EXPECT_LE(n, 0);
}

TEST_F(IoUringSocket, ShutdownWriteWaitsForQueuedWrites) {
  Pair p(*evb_);
  WriteCb w;
  p.sock->write(&w, "last words", 10);
  p.sock->shutdownWrite();
  EXPECT_FALSE(p.sock->good()) << "any shutdown flag makes the socket not good";
  ASSERT_TRUE(loopUntil(*evb_, [&] { return w.successes == 1; }));
  EXPECT_EQ(p.peerRecv(64), "last words") << "end of stream right after the last write";
}

TEST_F(IoUringSocket, ConnectErrorsAreReportedToTheCallback) {
  Listener l;
  AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(evb_.get(), {}));
  ConnectCb first, second;
  connectTo(*sock, &first, l.addr);
  ASSERT_TRUE(loopUntil(*evb_, [&] { return first.done; }));
  connectTo(*sock, &second, l.addr);
  ASSERT_TRUE(second.ex);
  EXPECT_EQ(second.ex->getType(), Ex::NOT_OPEN);
  EXPECT_STREQ(second.ex->what(), "AsyncSocketException: connection is connected, type = Socket not open, errno = -1 (Unknown error -1)");
  EXPECT_EQ(sock->getState(), AsyncIoUringSocket::State::Established);

  AsyncIoUringSocket::UniquePtr bound(new AsyncIoUringSocket(evb_.get(), {}));
  auto connected = netops::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = l.addr.getAddress(&ss);
  ASSERT_EQ(netops::connect(connected, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ConnectCb third;
  bound->connect(&third, l.addr, 1000, emptySocketOptionMap, AsyncSocketTransport::BindAddress(connected), "");
  ASSERT_TRUE(third.ex);
  EXPECT_EQ(third.ex->getType(), Ex::INVALID_STATE);
}

TEST_F(IoUringSocket, FastOpenQueuesWritesBehindTheFirstOne) {
  Listener l;
  int qlen = 5;
  ::setsockopt(l.fd.toFd(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
  AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(evb_.get(), {}));
  sock->enableTFO();
  ConnectCb ccb;
  connectTo(*sock, &ccb, l.addr);
  EXPECT_TRUE(ccb.ok) << "fast open reports success before any packet";
  EXPECT_EQ(sock->getState(), AsyncIoUringSocket::State::FastOpen);
  WriteCb w1, w2, w3;
  sock->write(&w1, "first;", 6);
  sock->write(&w2, "second;", 7);
  sock->write(&w3, "third", 5);
  EXPECT_EQ(w2.errors + w3.errors, 0) << "writes behind the fast-open one wait";
  ASSERT_TRUE(loopUntil(*evb_, [&] { return w3.successes == 1 || w1.errors || w2.errors || w3.errors; }));
  auto peer = l.accept();
  EXPECT_EQ(w1.successes + w2.successes + w3.successes, 3);
  std::string got(18, '\0');
  size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::recv(peer.toFd(), got.data() + n, got.size() - n, 0);
    ASSERT_GT(r, 0);
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, "first;second;third");
  EXPECT_EQ(sock->getState(), AsyncIoUringSocket::State::Established);
  netops::close(peer);
}

TEST_F(IoUringSocket, TakesOverAConnectedAsyncSocket) {
  Listener l;
  auto plain = AsyncSocket::newSocket(evb_.get());
  ConnectCb ccb;
  plain->connect(&ccb, l.addr, 1000);
  ASSERT_TRUE(loopUntil(*evb_, [&] { return ccb.done; }));
  auto peer = l.accept();
  plain->setPreReceivedData(bytes("early;"));
  AsyncTransport::UniquePtr asTransport(plain.release());
  AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(std::move(asTransport), {}));
  EXPECT_EQ(sock->getState(), AsyncIoUringSocket::State::Established);
  MovableReader r;
  sock->setReadCB(&r);
  ASSERT_EQ(::send(peer.toFd(), "late", 4, 0), 4);
  ASSERT_TRUE(loopUntil(*evb_, [&] { return r.data.size() == 10; }));
  EXPECT_EQ(r.data, "early;late");
  sock.reset();
  netops::close(peer);
}

TEST_F(IoUringSocket, AsyncDetachFdFailsWritesAndHandsOverUnreadBytes) {
  Pair p(*evb_);
  struct Cb : AsyncDetachFdCallback {
    void fdDetached(NetworkSocket f, std::unique_ptr<IOBuf> unread) noexcept override {
      fd = f;
      if (unread) {
        text_ = flatten(*unread);
      }
      done = true;
    }
    NetworkSocket fd;
    std::string text_;
    bool done{false};
  } cb;
  p.sock->setPreReceivedData(bytes("unread"));
  // Two writes that cannot both be sent yet: the second waits in the queue.
  int small = 4096;
  p.sock->setSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::string big(4 << 20, 'w');
  WriteCb w1, w2;
  p.sock->write(&w1, big.data(), big.size());
  p.sock->write(&w2, "x", 1);
  auto fd = p.sock->getNetworkSocket();
  p.sock->asyncDetachFd(&cb);
  ASSERT_TRUE(loopUntil(*evb_, [&] { return cb.done; }));
  ASSERT_TRUE(w1.ex && w2.ex);
  EXPECT_STREQ(w2.ex->what(), "AsyncSocketException: fd detached, type = Unknown async socket exception");
  EXPECT_EQ(cb.fd, fd);
  EXPECT_EQ(cb.text_, "unread");
  EXPECT_EQ(p.sock->getNetworkSocket(), NetworkSocket());
  netops::close(cb.fd);
}

TEST_F(IoUringSocket, MovesBetweenLoopsWithoutLosingOrRepeatingBytes) {
  auto other = makeIoUringBase();
  MovableReader r;
  Pair p(*evb_);
  p.sock->setReadCB(&r);
  p.peerSend("before;");
  ASSERT_TRUE(loopUntil(*evb_, [&] { return r.data.size() == 7; }));
  int small = 4096;
  p.sock->setSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + i / 4096);
  }
  WriteCb w;
  p.sock->write(&w, big.data(), big.size());
  evb_->loopOnce(EventBaseBackendBase::kLoopNonBlock); // the send is now partly done, in the first ring
  ASSERT_TRUE(p.sock->isDetachable());
  p.sock->detachEventBase();
  EXPECT_EQ(p.sock->getEventBase(), nullptr);
  p.peerSend("during;"); // lands on the old ring's receive, or the new one
  std::string got;
  std::thread reader([&] { got = p.peerRecv(big.size()); });
  // The old loop finishes what it has in flight.
  for (int i = 0; i < 50; ++i) {
    evb_->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    std::this_thread::sleep_for(1ms);
  }
  p.sock->attachEventBase(other.get());
  ASSERT_TRUE(loopUntil(*other, [&] { return (w.successes == 1 || w.errors) && r.data.size() >= 14; }));
  reader.join();
  EXPECT_EQ(w.successes, 1) << "exactly one success for the moved write";
  EXPECT_EQ(w.errors, 0);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the moved write is neither cut nor sent twice";
  p.peerSend("after");
  ASSERT_TRUE(loopUntil(*other, [&] { return r.data.size() >= 19; }));
  EXPECT_EQ(r.data, "before;during;after");
  EXPECT_THROW(p.sock->attachEventBase(other.get()), std::runtime_error);
  p.sock.reset();
  other->loopOnce(EventBaseBackendBase::kLoopNonBlock);
}

TEST_F(IoUringSocket, PeerClosingMidTransferEndsCleanly) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    MovableReader r;
    Pair p(*evb_);
    p.sock->setReadCB(&r);
    std::string big(4 << 20, 'm');
    WriteCb w;
    p.sock->write(&w, big.data(), big.size());
    p.peerSend("partial");
    evb_->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    if (reset) {
      linger l{1, 0};
      ::setsockopt(p.peer.toFd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    netops::close(p.peer);
    p.peer = NetworkSocket();
    ASSERT_TRUE(loopUntil(*evb_, [&] { return (r.eof || r.ex) && (w.successes || w.errors); }));
    EXPECT_EQ(r.data.substr(0, 7), "partial");
    EXPECT_EQ(w.errors, 1) << "the write cannot finish against a closed peer";
  }
}

TEST(IoUringSocketTeardown, LoopGoesAwayWithOperationsInFlight) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  for (int round = 0; round < 3; ++round) {
    auto evb = makeIoUringBase();
    Listener l;
    std::vector<NetworkSocket> peers;
    {
      std::vector<AsyncIoUringSocket::UniquePtr> socks;
      std::vector<std::unique_ptr<MovableReader>> readers;
      std::vector<std::unique_ptr<WriteCb>> writers;
      std::string big(1 << 20, 't');
      for (int i = 0; i < 8; ++i) {
        socks.emplace_back(new AsyncIoUringSocket(evb.get(), {}));
        ConnectCb ccb;
        connectTo(*socks.back(), &ccb, l.addr);
        ASSERT_TRUE(loopUntil(*evb, [&] { return ccb.done; }));
        peers.push_back(l.accept());
        readers.push_back(std::make_unique<MovableReader>());
        socks.back()->setReadCB(readers.back().get());
        writers.push_back(std::make_unique<WriteCb>());
        socks.back()->write(writers.back().get(), big.data(), big.size());
      }
      evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
      if (round == 1) {
        socks.clear(); // sockets first: their entries go to the ring to finish
      } else if (round == 2) {
        for (auto& s : socks) {
          s->closeNow();
        }
      }
      socks.clear();
    }
    evb.reset(); // the ring cancels what is left and waits a bounded time
    for (auto p : peers) {
      netops::close(p);
    }
  }
}

// The io_uring socket must do its receives and sends inside the ring:
// counted under strace, an echo of many messages makes io_uring_enter calls
// and not one recvfrom/sendto/sendmsg/recvmsg/read/write on the socket.
TEST(IoUringSocketSyscalls, EchoUsesTheRingNotPerOperationCalls) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  if (std::getenv("ZELKO_URING_ECHO_CHILD")) {
    GTEST_SKIP() << "child run";
  }
  if (vesk::testing::runCommand("strace -f -o /dev/null true 2>&1").status != 0) {
    GTEST_SKIP() << "strace missing or not allowed to trace here";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string out = "/tmp/uring_strace_" + std::to_string(::getpid());
  // The leak checker cannot run under a tracer.
  std::string cmd = "ZELKO_URING_ECHO_CHILD=1 ASAN_OPTIONS=detect_leaks=0 strace -f -c -o " + out + " " + self +
      " --gtest_filter=IoUringSocketSyscalls.EchoChild >/dev/null 2>&1";
  auto r = vesk::testing::runCommand(cmd);
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(out);
  std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  auto calls = [&](const std::string& name) -> long {
    size_t pos = 0;
    while ((pos = summary.find(" " + name + "\n", pos)) != std::string::npos) {
      size_t lineStart = summary.rfind('\n', pos);
      std::string line = summary.substr(lineStart + 1, pos - lineStart);
      // columns: % time, seconds, usecs/call, calls, [errors], syscall
      std::vector<std::string> cols;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
          ++i;
        }
        size_t j = line.find(' ', i);
        if (j == std::string::npos) {
          j = line.size();
        }
        if (j > i) {
          cols.push_back(line.substr(i, j - i));
        }
        i = j;
      }
      return cols.size() >= 4 ? std::stol(cols[3]) : -1;
    }
    return 0;
  };
  EXPECT_GT(calls("io_uring_enter"), 0) << summary;
  for (const char* name : {"recvfrom", "sendto", "sendmsg", "recvmsg"}) {
    EXPECT_EQ(calls(name), 0) << name << " appears:\n" << summary;
  }
  // 2000 messages each way: a per-operation read or write would show up
  // thousands of times; the loop's own timer reads stay far below that.
  EXPECT_LT(calls("read") + calls("write"), 500) << summary;
}

TEST(IoUringSocketSyscalls, EchoChild) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  if (!std::getenv("ZELKO_URING_ECHO_CHILD")) {
    GTEST_SKIP() << "runs only under the strace check";
  }
  auto evb = makeIoUringBase();
  Listener l;
  AsyncIoUringSocket::UniquePtr client(new AsyncIoUringSocket(evb.get(), {}));
  ConnectCb ccb;
  connectTo(*client, &ccb, l.addr);
  ASSERT_TRUE(loopUntil(*evb, [&] { return ccb.done; }));
  auto accepted = l.accept();
  AsyncIoUringSocket::UniquePtr server(new AsyncIoUringSocket(evb.get(), accepted, {}));
  struct Echo : MovableReader {
    void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override { sock->writeChain(nullptr, std::move(buf)); }
    AsyncIoUringSocket* sock{nullptr};
  } echo;
  echo.sock = server.get();
  server->setReadCB(&echo);
  MovableReader back;
  client->setReadCB(&back);
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) {
    client->write(nullptr, "0123456789abcdef", 16);
    ASSERT_TRUE(loopUntil(*evb, [&] { return back.data.size() == static_cast<size_t>(16 * (i + 1)); }));
  }
  client.reset();
  server.reset();
}

} // namespace
} // namespace zelko

namespace zelko {
namespace {

// Several loops, each with its own ring (fixed or dynamic buffers) and sockets, exchange data while the
// received buffers are freed on other threads (they go back to their ring
// from there) and other threads look up the loops' local rings.
TEST(IoUringSocketStress, LoopsOnThreadsWithBuffersFreedElsewhere) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  constexpr int kLoops = 4;
  constexpr int kRounds = 2000;
  std::mutex m;
  std::vector<std::unique_ptr<IOBuf>> toFree;
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<EventBase>> plainLoops;
  for (int i = 0; i < kLoops; ++i) {
    plainLoops.push_back(std::make_unique<EventBase>());
  }
  std::thread freer([&] {
    while (!stop) {
      std::vector<std::unique_ptr<IOBuf>> batch;
      {
        std::lock_guard<std::mutex> g(m);
        batch.swap(toFree);
      }
      batch.clear();
      std::this_thread::yield();
    }
  });
  std::thread lookers([&] {
    while (!stop) {
      for (auto& l : plainLoops) {
        (void)IoUringEventBaseLocal::try_get(l.get());
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kLoops; ++t) {
    workers.emplace_back([&, t] {
      // Half the loops on fixed rings, half on dynamic ones.
      auto evb = zelko::testing::makeIoUringBase(8, 256, [t](IoUringOptions& o) {
        if (t % 2) {
          o.providedBufferRingKind = IoUringOptions::ProvidedBufferRingKind::DYNAMIC;
        }
      });
      struct Keep : MovableReader {
        void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
          got += buf->computeChainDataLength();
          std::lock_guard<std::mutex> g(*mu);
          sink->push_back(std::move(buf));
        }
        std::mutex* mu;
        std::vector<std::unique_ptr<IOBuf>>* sink;
        size_t got{0};
      } r;
      r.mu = &m;
      r.sink = &toFree;
      Pair p(*evb);
      p.sock->setReadCB(&r);
      std::string msg(1000, static_cast<char>('a' + t));
      for (int i = 0; i < kRounds; ++i) {
        p.peerSend(msg);
        ASSERT_TRUE(loopUntil(*evb, [&] { return r.got >= msg.size() * static_cast<size_t>(i + 1); }));
      }
      p.sock.reset();
      ++finished;
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  stop = true;
  freer.join();
  lookers.join();
  EXPECT_EQ(finished.load(), kLoops);
}

} // namespace
} // namespace zelko

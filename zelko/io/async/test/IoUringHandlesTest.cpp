// The connect, send and receive handles an io_uring loop offers a socket.
#include <zelko/io/async/IoUringConnectHandle.h>
#include <zelko/io/async/IoUringRecvHandle.h>
#include <zelko/io/async/IoUringSendHandle.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <testing/io/IoUringTestSupport.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

using namespace std::chrono_literals;
using zelko::testing::loopUntil;
using zelko::testing::makeIoUringBase;
using zelko::testing::TcpPair;

struct ConnectCb : IoUringConnectCallback {
  void connectSuccess() noexcept override { ++successes; }
  void connectTimeout() noexcept override { ++timeouts; }
  int successes{0}, timeouts{0};
};

TEST(IoUringConnectHandle, ReportsWritabilityOrTimeoutAndCancelsCleanly) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  EventBase plain;
  ConnectCb cb;
  EXPECT_EQ(IoUringConnectHandle::create(&plain, NetworkSocket(0), &cb, 0ms), nullptr);

  auto evb = makeIoUringBase();
  TcpPair pair;
  auto h = IoUringConnectHandle::create(evb.get(), NetworkSocket(pair.fds[0]), &cb, 0ms);
  ASSERT_TRUE(h);
  ASSERT_TRUE(loopUntil(*evb, [&] { return cb.successes == 1; }));
  EXPECT_FALSE(h->cancel()) << "a completed poll is the owner's to delete";
  h.reset();

  // A descriptor that never turns writable: a full pipe.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  std::string junk(1 << 16, 'j');
  while (::write(p[1], junk.data(), junk.size()) > 0) {
  }
  ConnectCb slow;
  auto start = std::chrono::steady_clock::now();
  auto t = IoUringConnectHandle::create(evb.get(), NetworkSocket(p[1]), &slow, 50ms);
  ASSERT_TRUE(loopUntil(*evb, [&] { return slow.timeouts == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_EQ(slow.successes, 0);
  EXPECT_TRUE(t->cancel()) << "the poll is still with the kernel";
  (void)t.release(); // frees itself on its cancelled completion
  for (int i = 0; i < 20; ++i) {
    evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  }
  ::close(p[0]);
  ::close(p[1]);
}

struct SendCb : IoUringSendCallback {
  void sendPartial(size_t) noexcept override { ++partials; }
  void sendDone(size_t) noexcept override { order.push_back("done"); }
  void sendErr(int e) noexcept override { err = e; }
  void releaseIOBuf(std::unique_ptr<IOBuf> buf, AsyncWriter::ReleaseIOBufCallback*) noexcept override {
    released += buf->computeChainDataLength();
  }
  void detachIOBuf(const IOBuf&) noexcept override {}
  int partials{0};
  int err{0};
  size_t released{0};
  std::vector<std::string> order;
};

struct WriteCb : AsyncWriter::WriteCallback {
  explicit WriteCb(std::vector<std::string>* order = nullptr) : order(order) {}
  void writeStarting() noexcept override { ++starts; }
  void writeSuccess() noexcept override {
    ++successes;
    if (order) {
      order->push_back("success");
    }
  }
  void writeErr(size_t, const AsyncSocketException&) noexcept override { ++errors; }
  std::vector<std::string>* order;
  int starts{0}, successes{0}, errors{0};
};

std::vector<iovec> iovs(const std::string& s, size_t piece) {
  std::vector<iovec> v;
  for (size_t i = 0; i < s.size(); i += piece) {
    v.push_back(iovec{const_cast<char*>(s.data() + i), std::min(piece, s.size() - i)});
  }
  return v;
}

TEST(IoUringSendHandle, LongWritesInOrderWithPartialsThenDoneBeforeSuccess) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = makeIoUringBase();
  TcpPair pair;
  SendCb scb;
  auto h = IoUringSendHandle::create(evb.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &scb);
  ASSERT_TRUE(h);
  std::string a(3000 * 8, '\0');
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>('a' + i % 26);
  }
  std::string b = "tail-of-the-stream";
  auto va = iovs(a, 8); // 3000 iovecs: more than one submission carries
  auto vb = iovs(b, 4);
  WriteCb w1(&scb.order), w2(&scb.order);
  h->write({&w1, false}, va.data(), va.size(), 0, 0, nullptr, WriteFlags::NONE);
  h->write({&w2, false}, vb.data(), vb.size(), 0, 0, nullptr, WriteFlags::NONE);
  h->update(EventHandler::WRITE);
  ASSERT_TRUE(loopUntil(*evb, [&] { return w2.successes == 1; }));
  EXPECT_EQ(pair.drain(a.size() + b.size()), a + b);
  EXPECT_GE(scb.partials, 2) << "3000 iovecs need at least three sends";
  EXPECT_EQ(w1.starts, 1) << "writeStarting once however often resubmitted";
  ASSERT_EQ(scb.order.size(), 3u);
  EXPECT_EQ(scb.order[1], "done");
  EXPECT_EQ(scb.order[2], "success") << "sendDone comes before the last write's success";
  EXPECT_FALSE(h->hasWrites());
}

TEST(IoUringSendHandle, FailAllWritesCancelsTheOneInFlight) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto evb = makeIoUringBase();
  TcpPair pair;
  int small = 4096;
  ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  SendCb scb;
  auto h = IoUringSendHandle::create(evb.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &scb);
  std::string big(8 << 20, 'b');
  iovec v{big.data(), big.size()};
  WriteCb w1, w2;
  h->write({&w1, false}, &v, 1, 0, 0, nullptr, WriteFlags::NONE);
  h->write({&w2, false}, &v, 1, 0, 0, nullptr, WriteFlags::NONE);
  h->update(EventHandler::WRITE);
  evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  h->failAllWrites(AsyncSocketException(AsyncSocketException::UNKNOWN, "gone"));
  EXPECT_EQ(w1.errors + w2.errors, 2) << "reported at once, in-flight one included";
  EXPECT_FALSE(h->hasWrites());
  WriteCb w3;
  iovec small1{const_cast<char*>("x"), 1};
  h->write({&w3, false}, &small1, 1, 0, 0, nullptr, WriteFlags::NONE);
  EXPECT_TRUE(h->hasWrites()) << "a later write starts a fresh list";
  h->failAllWrites(AsyncSocketException(AsyncSocketException::UNKNOWN, "gone"));
  for (int i = 0; i < 20; ++i) {
    evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  }
}

// A send finishes on the old loop after the handle left it; the copy on the
// new loop must take the recorded result, not send the bytes again.
TEST(IoUringSendHandle, ReplayedHeadIsNeverSentTwice) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto oldLoop = makeIoUringBase();
  auto newLoop = makeIoUringBase();
  TcpPair pair;
  SendCb scb;
  auto h = IoUringSendHandle::create(oldLoop.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &scb);
  std::string msg = "exactly-once";
  iovec v{msg.data(), msg.size()};
  WriteCb w1, w2;
  h->write({&w1, false}, &v, 1, 0, 0, nullptr, WriteFlags::NONE);
  std::string second = "+second";
  iovec v2{second.data(), second.size()};
  h->write({&w2, false}, &v2, 1, 0, 0, nullptr, WriteFlags::NONE);
  h->update(EventHandler::WRITE); // the head is submitted
  h->update(0);
  h->detachEventBase();
  // The old loop lets the kernel finish the send: recorded, not delivered.
  for (int i = 0; i < 20; ++i) {
    oldLoop->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(w1.successes, 0);
  auto moved = IoUringSendHandle::clone(newLoop.get(), std::move(h));
  ASSERT_TRUE(moved);
  moved->update(EventHandler::WRITE);
  ASSERT_TRUE(loopUntil(*newLoop, [&] { return w2.successes == 1; }));
  EXPECT_EQ(w1.successes, 1);
  for (int i = 0; i < 10; ++i) {
    newLoop->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  }
  ::shutdown(pair.fds[0], SHUT_WR);
  EXPECT_EQ(pair.drain(1024), msg + second) << "the head went out once";
}

} // namespace
} // namespace zelko

namespace zelko {
namespace {

struct RecvCb : IoUringRecvCallback {
  void recvSuccess(std::unique_ptr<IOBuf> data) noexcept override { got += zelko::testing::flatten(*data); }
  void recvEOF() noexcept override { eof = true; }
  void recvErr(int e, std::unique_ptr<const AsyncSocketException>) noexcept override { err = e; }
  std::string got;
  bool eof{false};
  int err{0};
};

TEST(IoUringRecvHandle, NeedsARingAndDeliversInOrderThroughExhaustion) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  RecvCb cb;
  auto noRing = makeIoUringBase();
  EXPECT_FALSE(IoUringRecvHandle::create(noRing.get(), NetworkSocket(0), SocketAddress(), &cb));
  auto evb = makeIoUringBase(2, 64); // runs dry at once: plain receives fill in
  TcpPair pair;
  auto h = IoUringRecvHandle::create(evb.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &cb);
  ASSERT_TRUE(h);
  h->update(EventHandler::READ);
  h->submit();
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 31 + i / 1000);
  }
  std::thread sender([&] { ::send(pair.fds[1], payload.data(), payload.size(), 0); });
  ASSERT_TRUE(loopUntil(*evb, [&] { return cb.got.size() >= payload.size(); }));
  sender.join();
  EXPECT_TRUE(cb.got == payload);
  ::shutdown(pair.fds[1], SHUT_WR);
  ASSERT_TRUE(loopUntil(*evb, [&] { return cb.eof; }));
  h->cancel();
}

TEST(IoUringRecvHandle, MovesToAnotherLoopOldBytesFirst) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto oldLoop = makeIoUringBase(16, 4096);
  auto newLoop = makeIoUringBase(16, 4096);
  TcpPair pair;
  RecvCb cb;
  auto h = IoUringRecvHandle::create(oldLoop.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &cb);
  h->update(EventHandler::READ);
  h->submit();
  ::send(pair.fds[1], "one;", 4, 0);
  ASSERT_TRUE(loopUntil(*oldLoop, [&] { return cb.got == "one;"; }));
  h->update(0);
  ::send(pair.fds[1], "two;", 4, 0); // queued on the old loop, not delivered
  for (int i = 0; i < 10; ++i) {
    oldLoop->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    std::this_thread::sleep_for(1ms);
  }
  h->detachEventBase();
  ::send(pair.fds[1], "three;", 6, 0); // may land on the old receive before its cancellation
  for (int i = 0; i < 20; ++i) {
    oldLoop->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    std::this_thread::sleep_for(1ms);
  }
  auto moved = IoUringRecvHandle::clone(newLoop.get(), NetworkSocket(pair.fds[0]), SocketAddress(), &cb, std::move(h));
  ASSERT_TRUE(moved);
  moved->update(EventHandler::READ);
  moved->submit();
  ASSERT_TRUE(loopUntil(*newLoop, [&] { return cb.got.size() >= 14; }));
  ::send(pair.fds[1], "four", 4, 0);
  ASSERT_TRUE(loopUntil(*newLoop, [&] { return cb.got.size() >= 18; }));
  EXPECT_EQ(cb.got, "one;two;three;four");
  moved->cancel();
  for (int i = 0; i < 10; ++i) {
    newLoop->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  }
}

} // namespace
} // namespace zelko

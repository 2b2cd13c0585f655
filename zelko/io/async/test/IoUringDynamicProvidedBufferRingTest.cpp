#include <zelko/io/async/IoUringProvidedBufferRing.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <testing/io/IoUringTestSupport.h>
#include <zelko/io/async/AsyncIoUringSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>

namespace zelko {
namespace {

using zelko::testing::TcpPair;

// Runs the loop (waiting, with a tick) until `pred` holds or 10 s pass;
// `each` runs after every pass.
template <class Pred, class Each>
bool loopUntil(EventBase& evb, Pred pred, Each each) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    evb.runAfterDelay([] {}, 2);
    evb.loopOnce();
    each();
  }
  return true;
}

struct Ring {
  Ring() { ok = io_uring_queue_init(8, &ring, 0) == 0; }
  ~Ring() {
    if (ok) {
      io_uring_queue_exit(&ring);
    }
  }
  io_uring ring{};
  bool ok{false};
};

TEST(IoUringDynamicProvidedBufferRing, RefillThresholdFollowsTheCount) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  struct Case {
    uint32_t count;
    uint16_t threshold;
  };
  for (auto c : {Case{2, 1}, Case{256, 128}, Case{512, 256}, Case{4096, 256}}) {
    Ring r;
    ASSERT_TRUE(r.ok);
    auto ring = IoUringDynamicProvidedBufferRing::create(&r.ring, {1, c.count, 64, false});
    EXPECT_EQ(ring->refillThreshold(), c.threshold) << c.count;
    EXPECT_EQ(ring->areaCount(), 2) << "two areas to start with";
    EXPECT_TRUE(ring->available());
  }
  Ring r;
  EXPECT_THROW(IoUringDynamicProvidedBufferRing::create(&r.ring, {1, 0, 64, false}), std::runtime_error);
  EXPECT_THROW(IoUringDynamicProvidedBufferRing::create(&r.ring, {1, 32769, 64, false}), std::runtime_error);
  auto provider = IoUringBufferProvider::create(&r.ring, true, {2, 3, 0, false});
  EXPECT_TRUE(provider->isDynamic());
  EXPECT_EQ(provider->count(), 4u);
  EXPECT_EQ(provider->sizePerBuffer(), 32u);
}

// Received data held by the reader keeps whole areas busy: the ring must
// grow (bounded) instead of running dry, give areas back once they are idle
// and usage is low, and keep every byte intact across many laps.
TEST(IoUringDynamicProvidedBufferRing, GrowsWhileBuffersAreHeldAndShrinksAfter) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  EventBase::Options o;
  o.setBackendFactory([] {
    IoUringOptions opts;
    opts.providedBufferCount = 16;
    opts.providedBufferSize = 1024;
    opts.providedBufferRingKind = IoUringOptions::ProvidedBufferRingKind::DYNAMIC;
    return std::make_unique<IoUringBackend>(std::move(opts));
  });
  EventBase evb(std::move(o));
  auto* backend = dynamic_cast<IoUringBackend*>(evb.getBackend());
  struct Holder : AsyncReader::ReadCallback {
    void getReadBuffer(void**, size_t*) override {}
    void readDataAvailable(size_t) noexcept override {}
    bool isBufferMovable() noexcept override { return true; }
    void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
      got += zelko::testing::flatten(*buf);
      held.push_back(std::move(buf));
    }
    void readEOF() noexcept override {}
    void readErr(const AsyncSocketException&) noexcept override {}
    std::string got;
    std::vector<std::unique_ptr<IOBuf>> held;
  } reader;
  TcpPair pair;
  AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(&evb, NetworkSocket(pair.release()), {}));
  sock->setReadCB(&reader);
  std::string payload(200 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 13 + i / 777);
  }
  std::thread sender([&] { ::send(pair.fds[1], payload.data(), payload.size(), 0); });
  loopUntil(evb, [&] { return reader.got.size() >= payload.size(); }, [] {});
  sender.join();
  ASSERT_EQ(reader.got.size(), payload.size());
  EXPECT_TRUE(reader.got == payload);
  auto* provider = backend->bufferProvider();
  uint16_t grown = provider->areaCount();
  EXPECT_GT(grown, 2) << "held buffers made the ring add areas";
  EXPECT_LE(grown, IoUringDynamicProvidedBufferRing::kMaxAreasByRefill);
  EXPECT_GT(provider->getUtilPct(), 0);
  reader.held.clear();
  // More traffic with nothing held: refills find idle areas and give spare ones back.
  reader.got.clear();
  std::string more(64 * 1024, 'm');
  std::thread sender2([&] { ::send(pair.fds[1], more.data(), more.size(), 0); });
  loopUntil(evb, [&] { return reader.got.size() >= more.size(); }, [&] { reader.held.clear(); });
  sender2.join();
  EXPECT_EQ(reader.got, more);
  EXPECT_LT(provider->areaCount(), grown) << "idle areas were given back";
  sock.reset();
}

// Incremental rings: the kernel fills one buffer over several completions;
// bytes must come out whole and in order for both kinds of ring.
TEST(IoUringDynamicProvidedBufferRing, IncrementalBuffersKeepBytesInOrder) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  for (auto kind : {IoUringOptions::ProvidedBufferRingKind::FIXED, IoUringOptions::ProvidedBufferRingKind::DYNAMIC}) {
    SCOPED_TRACE(kind == IoUringOptions::ProvidedBufferRingKind::FIXED ? "fixed" : "dynamic");
    EventBase::Options o;
    o.setBackendFactory([kind] {
      IoUringOptions opts;
      opts.providedBufferCount = 8;
      opts.providedBufferSize = 8192;
      opts.providedBufferRingKind = kind;
      opts.providedBufferIncremental = true;
      return std::make_unique<IoUringBackend>(std::move(opts));
    });
    EventBase evb(std::move(o));
    struct Sink : AsyncReader::ReadCallback {
      void getReadBuffer(void**, size_t*) override {}
      void readDataAvailable(size_t) noexcept override {}
      bool isBufferMovable() noexcept override { return true; }
      void readBufferAvailable(std::unique_ptr<IOBuf> buf) noexcept override {
        got += zelko::testing::flatten(*buf);
        if (keep++ % 3 == 0) {
          held.push_back(std::move(buf)); // some pieces outlive later ones of the same buffer
        }
      }
      void readEOF() noexcept override {}
      void readErr(const AsyncSocketException&) noexcept override {}
      std::string got;
      std::vector<std::unique_ptr<IOBuf>> held;
      int keep{0};
    } sink;
    TcpPair pair;
    AsyncIoUringSocket::UniquePtr sock(new AsyncIoUringSocket(&evb, NetworkSocket(pair.release()), {}));
    sock->setReadCB(&sink);
    std::string payload;
    for (int i = 0; i < 3000; ++i) {
      payload += "chunk-" + std::to_string(i) + ";";
    }
    for (size_t off = 0; off < payload.size(); off += 100) {
      size_t n = std::min<size_t>(100, payload.size() - off);
      ASSERT_EQ(::send(pair.fds[1], payload.data() + off, n, 0), static_cast<ssize_t>(n));
      evb.loopOnce(EventBaseBackendBase::kLoopNonBlock);
      if (sink.held.size() > 16) {
        sink.held.erase(sink.held.begin(), sink.held.begin() + 8);
      }
    }
    loopUntil(evb, [&] { return sink.got.size() >= payload.size(); }, [&] { sink.held.clear(); });
    EXPECT_TRUE(sink.got == payload) << sink.got.size() << " of " << payload.size();
    sock.reset();
  }
}

TEST(IoUringDynamicProvidedBufferRing, BuffersOutliveTheProvider) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  Ring r;
  ASSERT_TRUE(r.ok);
  auto provider = IoUringBufferProvider::create(&r.ring, true, {3, 8, 128, false});
  // Pretend the kernel filled buffer 0 with 10 bytes.
  auto buf = provider->getIoBuf(0, 10, false);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->length(), 10u);
  provider.reset();
  std::memset(buf->writableData(), 'x', buf->length()); // still mapped
  buf.reset();
}

} // namespace
} // namespace zelko

#include <zelko/io/async/IoUringZeroCopyBufferPool.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IoUringTestSupport.h>
#include <zelko/io/async/AsyncIoUringSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/IoUringBackend.h>

namespace zelko {
namespace {

using Pool = IoUringZeroCopyBufferPool;
const uint32_t kPage = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));

std::unique_ptr<Pool> testPool(size_t buffers, uint32_t size, uint32_t rq) {
  return std::make_unique<Pool>(Pool::Params{nullptr, buffers, size, rq, -1, 0}, Pool::TestTag{});
}

// A completion for buffer `index` of `len` bytes, as the kernel writes it:
// the 16-byte entry followed by the zero-copy half.
struct Cqe32 {
  alignas(16) unsigned char raw[32] = {};
  io_uring_cqe* cqe() { return reinterpret_cast<io_uring_cqe*>(raw); }
  IoUringZcrxCqe* zc() { return reinterpret_cast<IoUringZcrxCqe*>(raw + 16); }
};
Cqe32 completion(uint32_t size, size_t index, int len) {
  Cqe32 c;
  c.cqe()->res = len;
  c.zc()->off = (uint64_t{7} << 48) | (index * size); // area bits above 48 are ignored
  return c;
}

TEST(DynamicRingQueue, RoundsGrowsInOrderAndRefusesHugeCapacities) {
  DynamicRingQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 4u);
  for (int i = 0; i < 3; ++i) {
    q.push(i);
  }
  EXPECT_EQ(q.pop(), 0);
  for (int i = 3; i < 10; ++i) {
    q.push(i); // wraps, then grows twice
  }
  EXPECT_EQ(q.capacity(), 16u);
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(q.pop(), i);
  }
  EXPECT_TRUE(q.empty());
  EXPECT_THROW(DynamicRingQueue<int>((uint64_t{1} << 31) + 1), std::length_error);
}

TEST(IoUringZeroCopyBufferPool, BufferSizesAreCorrected) {
  struct Case {
    uint32_t asked;
    uint32_t expected;
  };
  for (auto c : {Case{0, kPage}, Case{1000, kPage}, Case{kPage, kPage}, Case{2 * kPage, kPage}}) {
    EXPECT_EQ(testPool(4, c.asked, 4)->getBufferSize(), c.expected) << c.asked;
  }
}

TEST(IoUringZeroCopyBufferPool, FullRefillRingParksReturnsAndDrainsThemOldestFirst) {
  auto pool = testPool(8, kPage, 2);
  auto* head = const_cast<std::atomic<uint32_t>*>(pool->getHead());
  std::vector<std::unique_ptr<IOBuf>> bufs;
  for (size_t i = 0; i < 5; ++i) {
    auto c = completion(kPage, i, 100);
    bufs.push_back(pool->getIoBuf(c.cqe(), c.zc()));
    ASSERT_TRUE(bufs.back());
    EXPECT_EQ(bufs.back()->length(), 100u);
  }
  EXPECT_EQ(pool->getRingFreeCount(), 2u);
  bufs[0].reset();
  bufs[1].reset();
  EXPECT_EQ(pool->getRingFreeCount(), 0u);
  bufs[2].reset(); // the ring is full: parked
  bufs[3].reset();
  EXPECT_EQ(pool->getPendingBuffersSize(), 2u);
  head->store(2); // the kernel consumed both entries
  bufs[4].reset(); // its own entry first, then one parked buffer
  EXPECT_EQ(pool->getPendingBuffersSize(), 1u);
  EXPECT_EQ(pool->getRingUsedCount(), 2u);
}

TEST(IoUringZeroCopyBufferPool, CompletionsOutsideTheAreaGiveNothing) {
  auto pool = testPool(4, kPage, 4);
  auto c = completion(kPage, 4, 10); // one past the last buffer
  EXPECT_EQ(pool->getIoBuf(c.cqe(), c.zc()), nullptr);
  auto d = completion(kPage, 3, 3 * static_cast<int>(kPage)); // longer than what is left of the area
  auto buf = pool->getIoBuf(d.cqe(), d.zc());
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->length(), kPage);
}

// A receive submitted with a pool keeps a reference to it: completions that
// arrive after the pool's owner let go still land in mapped memory, and the
// area goes only when the last buffer over it does.
TEST(IoUringZeroCopyBufferPool, SubmissionKeepsThePoolAliveForLateCompletions) {
  auto pool = testPool(4, kPage, 4);
  std::shared_ptr<IoUringZeroCopyBufferPoolImpl> heldBySubmission = pool->impl();
  pool.reset();
  auto c = completion(kPage, 1, 64);
  auto late = heldBySubmission->getIoBuf(c.cqe(), c.zc());
  ASSERT_TRUE(late);
  std::memset(late->writableData(), 'z', late->length());
  heldBySubmission.reset();
  std::memset(late->writableData(), 'y', late->length()); // still mapped
  late.reset();
}

TEST(IoUringZeroCopyBufferPool, StatisticsAreDifferencesAndExportImportNeedTheKernel) {
  auto pool = testPool(4, kPage, 4);
  auto* stats = const_cast<uint64_t*>(static_cast<const uint64_t*>(pool->getNotifStatsPtr()));
  ASSERT_NE(stats, nullptr);
  stats[0] = 5;
  stats[1] = 500;
  EXPECT_EQ(pool->getAndResetCopyFallbackCount(), 5u);
  EXPECT_EQ(pool->getAndResetCopyFallbackBytes(), 500u);
  stats[0] = 7;
  EXPECT_EQ(pool->getAndResetCopyFallbackCount(), 2u);
  EXPECT_EQ(pool->getAndResetCopyFallbackBytes(), 0u);
  pool->incNoBufferCount();
  EXPECT_EQ(pool->getAndResetNoBufferCount(), 1u);
  EXPECT_EQ(pool->getAndResetNoBufferCount(), 0u);
  try {
    pool->exportHandle();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IoUringZeroCopyBufferPool export failed: kernel does not support export");
  }
  Pool::ExportHandle h;
  h.impl = pool->impl();
  try {
    Pool imported(std::move(h), nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IoUringZeroCopyBufferPool import failed: kernel does not support import");
  }
}

TEST(IoUringZeroCopyBufferPool, BackEndWithoutACapableCardFallsBackToProvidedBuffers) {
  ZELKO_SKIP_WITHOUT_IO_URING();
  auto base = zelko::testing::makeIoUringBase(16, 4096);
  EventBase& evb = *base;
  auto* backend = dynamic_cast<IoUringBackend*>(evb.getBackend());
  EXPECT_FALSE(backend->createZcBufferPool()) << "no interface queue here: the kernel refuses";
  EXPECT_EQ(backend->zcBufferPool(), nullptr);
  EXPECT_FALSE(AsyncIoUringSocket::supportsZcRx(&evb));
  EXPECT_TRUE(AsyncIoUringSocket::supports(&evb));
}

} // namespace
} // namespace zelko

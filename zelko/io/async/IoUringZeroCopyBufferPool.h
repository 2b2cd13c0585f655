// The memory area a network card's receive queue writes into for io_uring
// zero-copy receive: the area, the refill ring the application hands
// buffers back through, and the registration. A zero-copy completion becomes
// an IOBuf over the area whose release gives the buffer back; the area lives
// until the last such IOBuf is gone. A registration can be exported to a
// second ring, which imports the same area.
//
//   auto pool = IoUringZeroCopyBufferPool::create({&ring, 4096, 0, 4096, ifindex, queue});
//   auto buf = pool->getIoBuf(cqe, zcqe);
//
// Needs a kernel and a card that support it; kernelZeroCopyRxSupported()
// tells the first. Set-up failures throw std::runtime_error.
#pragma once

#include <liburing.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <zelko/io/IOBuf.h>

namespace zelko {

// A growable ring of elements with free-running indices.
template <class T>
class DynamicRingQueue {
 public:
  static constexpr uint64_t kMaxCapacity = uint64_t{1} << 31;
  // Throws std::length_error "DynamicRingQueue capacity exceeds maximum".
  explicit DynamicRingQueue(uint64_t capacity = 1) {
    if (capacity > kMaxCapacity) {
      throw std::length_error("DynamicRingQueue capacity exceeds maximum");
    }
    uint64_t c = 1;
    while (c < capacity) {
      c <<= 1;
    }
    elems_.assign(c, T{});
    mask_ = static_cast<uint32_t>(c - 1);
  }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  size_t capacity() const { return elems_.size(); }
  void push(T v) {
    if (size() == capacity()) {
      grow();
    }
    elems_[tail_++ & mask_] = v;
  }
  T pop() { return elems_[head_++ & mask_]; }

 private:
  void grow() {
    uint64_t c = elems_.empty() ? 1 : uint64_t{elems_.size()} * 2;
    if (c > kMaxCapacity) {
      throw std::length_error("DynamicRingQueue capacity exceeds maximum");
    }
    std::vector<T> next(c, T{});
    size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      next[i] = elems_[(head_ + i) & mask_];
    }
    elems_.swap(next);
    mask_ = static_cast<uint32_t>(c - 1);
    head_ = 0;
    tail_ = static_cast<uint32_t>(n);
  }
  uint32_t mask_{0};
  std::vector<T> elems_;
  uint32_t head_{0};
  uint32_t tail_{0};
};

// The zero-copy half of a 32-byte completion entry.
struct IoUringZcrxCqe {
  uint64_t off;
  uint64_t pad;
};

class IoUringZeroCopyBufferPoolImpl;

class IoUringZeroCopyBufferPool {
 public:
  struct Params {
    io_uring* ring{nullptr};
    size_t numBuffers{0};
    uint32_t bufferSize{0}; // 0: the page size
    uint32_t rqEntries{0};
    int32_t ifindex{-1};
    uint16_t queueId{0};
  };
  struct TestTag {};
  struct ExportHandle {
    uint32_t napiId{0xFFFFFFFFu};
    uint32_t queueId{0xFFFFFFFFu};
    int fd{-1};
    std::shared_ptr<IoUringZeroCopyBufferPoolImpl> impl;
  };

  static std::unique_ptr<IoUringZeroCopyBufferPool> create(Params params);
  explicit IoUringZeroCopyBufferPool(Params params);
  // The same object without any kernel call (its refill ring is ours).
  IoUringZeroCopyBufferPool(Params params, TestTag);
  // Throws std::runtime_error when the kernel cannot import.
  IoUringZeroCopyBufferPool(ExportHandle handle, io_uring* ring);
  static std::unique_ptr<IoUringZeroCopyBufferPool> importHandle(ExportHandle handle, io_uring* ring);
  ~IoUringZeroCopyBufferPool();

  // Throws std::runtime_error from a pool that did not register the area or
  // when the kernel cannot export.
  ExportHandle exportHandle() const;

  std::unique_ptr<IOBuf> getIoBuf(const io_uring_cqe* cqe, const IoUringZcrxCqe* zcqe);
  void processNotificationCqe(const io_uring_cqe* cqe);
  static bool kernelZeroCopyRxSupported();

  const std::atomic<uint32_t>* getHead() const;
  uint32_t getRingUsedCount() const;
  uint32_t getRingFreeCount() const;
  size_t getPendingBuffersSize() const;
  uint32_t getBufferSize() const;
  uint64_t getAndResetCopyFallbackCount();
  uint64_t getAndResetCopyFallbackBytes();
  uint32_t getAndResetNoBufferCount();
  void incNoBufferCount();
  const void* getNotifStatsPtr() const;
  uint32_t zcrxId() const { return zcrxId_; }
  // Shared with every IOBuf over the area and with submissions that may
  // still complete into it.
  const std::shared_ptr<IoUringZeroCopyBufferPoolImpl>& impl() const { return impl_; }

 private:
  io_uring* ring_;
  std::shared_ptr<IoUringZeroCopyBufferPoolImpl> impl_;
  int exportFd_{-1};
  uint32_t zcrxId_{0xFFFFFFFFu};
};

class IoUringZeroCopyBufferPoolImpl {
 public:
  struct Buffer {
    uint64_t offset{0};
    uint32_t length{0};
    IoUringZeroCopyBufferPoolImpl* impl{nullptr};
  };

  IoUringZeroCopyBufferPoolImpl(IoUringZeroCopyBufferPool::Params params, bool testMode);
  std::unique_ptr<IOBuf> getIoBuf(const io_uring_cqe* cqe, const IoUringZcrxCqe* zcqe);
  // The IOBuf free path (any thread).
  void returnBuffer(Buffer* buf) noexcept;
  // Writes one refill entry without publishing it.
  void refillBuffer(Buffer* buf) noexcept;
  void flushRefillQueue();
  // Deferred: gone once the last IOBuf over the area is.
  void destroy() noexcept;
  uint32_t getNotifStatSize() const { return notifStatSize_; }

 private:
  friend class IoUringZeroCopyBufferPool;
  ~IoUringZeroCopyBufferPoolImpl();
  void checkZcRxFeatures();
  void mapArea();
  void registerQueue(IoUringZeroCopyBufferPool::Params params);
  void writeRefill(Buffer* buf) noexcept;
  uint32_t kernelHead() const;

  io_uring* ring_;
  uint32_t bufferSize_;
  uint32_t rqEntries_;
  char* areaBase_{nullptr};
  size_t areaLen_{0};
  size_t numBuffers_;
  std::vector<Buffer> buffers_;
  char* regionBase_{nullptr};
  size_t regionSize_{0};
  size_t mapLength_{0};
  std::atomic<uint32_t>* rqHead_{nullptr};
  std::atomic<uint32_t>* rqTail_{nullptr};
  struct Rqe {
    uint64_t off;
    uint32_t len;
    uint32_t pad;
  };
  Rqe* rqes_{nullptr};
  uint64_t areaToken_{0};
  uint32_t localTail_{0};
  uint32_t rqMask_{0};
  uint32_t zcrxId_{0xFFFFFFFFu};
  std::atomic<uint32_t> handedOut_{0};
  std::mutex mutex_;
  bool destroyed_{false};
  uint32_t outstanding_{0};
  DynamicRingQueue<Buffer*> pending_;
  bool importSupported_{false};
  bool exportSupported_{false};
  bool largeBufferSupported_{false};
  bool flushSupported_{false};
  bool notifSupported_{false};
  uint64_t notifKinds_{0};
  uint32_t notifStatSize_{0};
  const uint64_t* notifStats_{nullptr};
  uint32_t noBufferCount_{0};
  uint64_t lastCopyFallbackCount_{0};
  uint64_t lastCopyFallbackBytes_{0};
};

} // namespace zelko

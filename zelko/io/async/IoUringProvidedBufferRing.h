// Kernel provided-buffer rings for io_uring receives. A receive that selects
// its buffer from a group names the group id; its completion carries the
// buffer id and byte count, which getIoBuf turns into an IOBuf whose release
// hands the buffer back to the ring:
//
//   auto provider = IoUringBufferProvider::create(&ring, false, {gid, 256, 4096, false});
//   auto buf = provider->getIoBuf(cqe);  // after a buffer-select receive completed
//
// IOBufs handed out stay valid after the provider is gone.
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

// The fixed ring: one mapping holds the descriptor ring and every buffer; a
// buffer goes back into the ring as soon as the last IOBuf over it is freed.
class alignas(64) IoUringProvidedBufferRing {
 public:
  class LibUringCallError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Options {
    uint16_t gid{0};
    uint32_t bufferCount{0};
    uint32_t bufferSize{0};
    bool useIncrementalBuffers{false};
  };

  struct Deleter {
    void operator()(IoUringProvidedBufferRing* ring) const { ring->destroy(); }
  };
  using UniquePtr = std::unique_ptr<IoUringProvidedBufferRing, Deleter>;

  // Throws std::runtime_error for bad counts, a ring of 4 GiB or more or a
  // failed mapping, LibUringCallError when the kernel refuses the ring.
  static UniquePtr create(io_uring* ring, Options options);

  std::unique_ptr<IOBuf> getIoBuf(uint16_t bufferId, size_t length, bool hasMore);
  std::unique_ptr<IOBuf> getIoBuf(const io_uring_cqe* cqe);
  // Gives buffer `bufferId` back to the kernel without an IOBuf.
  void returnBuffer(uint16_t bufferId);

  void enobuf() noexcept;
  uint32_t getAndResetEnobufCount() noexcept { return enobufCount_.exchange(0); }
  bool available() const noexcept { return !enobufSeen_.load(std::memory_order_relaxed); }
  uint32_t count() const noexcept { return bufferCount_; }
  uint32_t sizePerBuffer() const noexcept { return sizePerBuf_; }
  uint16_t gid() const noexcept { return gid_; }
  uint16_t areaCount() const noexcept { return 1; }
  // Share of the buffers not in the ring, in percent; negative on a failed
  // kernel query.
  int getUtilPct() const;

  // Unregisters the group; memory goes when the last IOBuf is freed.
  void destroy() noexcept;

  static void bufFreeFn(void* data, void* userData) noexcept;

 private:
  struct BufferState {
    uint16_t id{0};
    std::atomic<uint32_t> refs{1};
    uint32_t consumed{0};
    IoUringProvidedBufferRing* owner{nullptr};
  };

  IoUringProvidedBufferRing(io_uring* ring, Options options);
  ~IoUringProvidedBufferRing();
  void decBufferState(BufferState* state) noexcept;
  void returnBufferLocked(uint16_t id) noexcept;
  std::unique_ptr<IOBuf> makeOne(uint16_t id, size_t length, bool hasMore, bool finishesData);
  char* bufferAt(uint16_t id) const { return bufferBase_ + static_cast<size_t>(id) * sizePerBuf_; }

  std::unique_ptr<BufferState[]> states_;
  io_uring_buf_ring* ring_{nullptr};
  char* bufferBase_{nullptr};
  std::mutex mutex_;
  uint32_t sizePerBuf_;
  uint32_t handedOut_{0};
  uint32_t tail_{0};
  uint32_t returned_{0};
  uint32_t bufferCount_;
  bool incremental_;
  // Set by the loop thread, cleared by whichever thread returns a buffer.
  std::atomic<bool> enobufSeen_{false};
  bool destroyed_{false};
  std::atomic<uint32_t> enobufCount_{0};
  io_uring* ioRing_;
  uint32_t outstanding_{0};
  uint16_t gid_;
  void* mapBase_{nullptr};
  size_t mapLength_{0};
};

// The dynamic ring: the kernel allocates the descriptor ring; buffers live
// in areas of one ring-full each. The ring is refilled from whole idle areas
// in batches, areas are added while all are busy and idle ones given back
// when usage is low. Buffers go back into the ring only through refills, so
// freeing an IOBuf (any thread) touches nothing but counters.
class alignas(64) IoUringDynamicProvidedBufferRing {
 public:
  class LibUringCallError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  using Options = IoUringProvidedBufferRing::Options;
  struct Deleter {
    void operator()(IoUringDynamicProvidedBufferRing* ring) const { ring->destroy(); }
  };
  using UniquePtr = std::unique_ptr<IoUringDynamicProvidedBufferRing, Deleter>;
  static constexpr uint16_t kMaxAreasByRefill = 64;

  // Throws std::runtime_error for bad counts or failed mappings,
  // LibUringCallError when the kernel refuses the ring.
  static UniquePtr create(io_uring* ring, Options options);

  std::unique_ptr<IOBuf> getIoBuf(uint16_t bufferId, size_t length, bool hasMore);
  std::unique_ptr<IOBuf> getIoBuf(const io_uring_cqe* cqe);
  void enobuf() noexcept;
  uint32_t getAndResetEnobufCount() noexcept { return enobufCount_.exchange(0); }
  bool available() const noexcept { return !enobufSeen_; }
  uint32_t count() const noexcept { return bufferCount_; }
  uint32_t sizePerBuffer() const noexcept { return sizePerBuf_; }
  uint16_t gid() const noexcept { return gid_; }
  uint16_t areaCount() const noexcept { return areaCount_; }
  uint16_t refillThreshold() const noexcept { return refillThreshold_; }
  int getUtilPct() const;
  // Refills when at least the threshold of slots is free.
  void ringMaybeRefill();
  void destroy() noexcept;
  static void bufFreeFn(void* data, void* userData) noexcept;

 private:
  struct BufferArea;
  struct BufferState {
    uint16_t id{0};
    BufferArea* area{nullptr};
    std::atomic<uint32_t> refs{1};
    uint32_t consumed{0};
    IoUringDynamicProvidedBufferRing* owner{nullptr};
  };
  struct BufferArea {
    char* base{nullptr};
    std::unique_ptr<BufferState[]> states;
    std::atomic<uint32_t> inUse{0};
    size_t length{0};
    ~BufferArea();
  };

  IoUringDynamicProvidedBufferRing(io_uring* ring, Options options);
  ~IoUringDynamicProvidedBufferRing();
  std::unique_ptr<BufferArea> makeArea();
  bool addArea();
  bool newRefillArea();
  void reclaimArea();
  void ringRefill();
  void decBufferState(BufferState* st) noexcept;
  std::unique_ptr<IOBuf> makeOne(uint16_t id, size_t length, bool hasMore, bool finishesData);
  void advanceConsumer(uint16_t id);
  uint16_t freeSlots() const { return static_cast<uint16_t>(head_ + bufferCount_ - tail_); }

  std::vector<std::unique_ptr<BufferArea>> areas_;
  io_uring_buf_ring* ring_{nullptr};
  std::mutex mutex_;
  uint32_t sizePerBuf_;
  uint32_t bufferCount_;
  uint16_t tail_{0};
  uint16_t head_{0};
  uint16_t areaCount_{0};
  uint16_t gid_;
  uint32_t handedOut_{0};
  std::atomic<uint32_t> returned_{0};
  io_uring* ioRing_;
  uint32_t outstanding_{0};
  std::atomic<uint32_t> enobufCount_{0};
  BufferArea* consumeArea_{nullptr};
  BufferArea* refillArea_{nullptr};
  bool incremental_;
  bool enobufSeen_{false};
  uint16_t refillThreshold_;
  bool destroyed_{false};
  size_t ringMapLength_{0};
};

// Front over one provided-buffer ring, fixed or dynamic.
class IoUringBufferProvider {
 public:
  using Options = IoUringProvidedBufferRing::Options;
  class LibUringCallError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // `dynamic` picks the area-based ring. Ring errors: see the rings; their
  // LibUringCallError comes out as this class's.
  static std::unique_ptr<IoUringBufferProvider> create(io_uring* ring, bool dynamic, Options options);

  std::unique_ptr<IOBuf> getIoBuf(uint16_t bufferId, size_t length, bool hasMore) {
    return fixed_ ? fixed_->getIoBuf(bufferId, length, hasMore) : dynamic_->getIoBuf(bufferId, length, hasMore);
  }
  std::unique_ptr<IOBuf> getIoBuf(const io_uring_cqe* cqe) {
    return fixed_ ? fixed_->getIoBuf(cqe) : dynamic_->getIoBuf(cqe);
  }
  void enobuf() noexcept { fixed_ ? fixed_->enobuf() : dynamic_->enobuf(); }
  uint32_t getAndResetEnobufCount() noexcept {
    return fixed_ ? fixed_->getAndResetEnobufCount() : dynamic_->getAndResetEnobufCount();
  }
  uint32_t count() const noexcept { return fixed_ ? fixed_->count() : dynamic_->count(); }
  bool available() const noexcept { return fixed_ ? fixed_->available() : dynamic_->available(); }
  uint32_t sizePerBuffer() const noexcept { return fixed_ ? fixed_->sizePerBuffer() : dynamic_->sizePerBuffer(); }
  uint16_t gid() const noexcept { return fixed_ ? fixed_->gid() : dynamic_->gid(); }
  int getUtilPct() const { return fixed_ ? fixed_->getUtilPct() : dynamic_->getUtilPct(); }
  uint16_t areaCount() const noexcept { return fixed_ ? fixed_->areaCount() : dynamic_->areaCount(); }
  bool isDynamic() const noexcept { return dynamic_ != nullptr; }

 private:
  explicit IoUringBufferProvider(IoUringProvidedBufferRing::UniquePtr ring) : fixed_(std::move(ring)) {}
  explicit IoUringBufferProvider(IoUringDynamicProvidedBufferRing::UniquePtr ring) : dynamic_(std::move(ring)) {}
  IoUringProvidedBufferRing::UniquePtr fixed_;
  IoUringDynamicProvidedBufferRing::UniquePtr dynamic_;
};

} // namespace zelko

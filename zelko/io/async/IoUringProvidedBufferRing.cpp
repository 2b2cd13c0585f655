#include <zelko/io/async/IoUringProvidedBufferRing.h>

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>
#include <zelko/io/async/detail/IoUringCompat.h>

namespace zelko {

namespace {

constexpr uint64_t kHugePage = 2u << 20;
constexpr uint64_t kMaxMapping = uint64_t{1} << 32;

} // namespace

namespace detail {
uint32_t normaliseBufferCount(uint32_t count) {
  if (count > 32768) {
    throw std::runtime_error("bufferCount cannot be larger than 32768");
  }
  if (count == 1) {
    LOG(WARNING) << "Buffer count is too small, adjusting to 2";
    count = 2;
  }
  if (count == 0) {
    throw std::runtime_error("bufferCount cannot be 0");
  }
  if (count & (count - 1)) {
    uint32_t next = 1;
    while (next < count) {
      next <<= 1;
    }
    LOG(WARNING) << "Buffer count isn't a power of 2: " << count << ", adjusting to: " << next;
    count = next;
  }
  return count;
}
} // namespace detail

namespace {
using detail::normaliseBufferCount;
} // namespace

IoUringProvidedBufferRing::UniquePtr IoUringProvidedBufferRing::create(io_uring* ring, Options options) {
  return UniquePtr(new IoUringProvidedBufferRing(ring, options));
}

IoUringProvidedBufferRing::IoUringProvidedBufferRing(io_uring* ring, Options options)
    : sizePerBuf_(options.bufferSize < 32 ? 32 : options.bufferSize),
      bufferCount_(normaliseBufferCount(options.bufferCount)),
      incremental_(options.useIncrementalBuffers),
      ioRing_(ring),
      gid_(options.gid) {
  // Sized in 64 bits: the ring layout keeps offsets in 32 bits, so a mapping
  // of 4 GiB or more would wrap and overlap buffers.
  uint64_t ringBytes = (uint64_t{bufferCount_} * sizeof(io_uring_buf) + 31) & ~uint64_t{31};
  uint64_t total = ringBytes + uint64_t{bufferCount_} * sizePerBuf_;
  total = (total + kHugePage - 1) / kHugePage * kHugePage;
  if (total >= kMaxMapping) {
    throw std::runtime_error("provided buffer ring of " + std::to_string(total) +
                             " bytes is too large: it must stay below 4 GiB");
  }
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (base == MAP_FAILED) {
    int err = errno;
    throw std::runtime_error("unable to allocate pages of size " + std::to_string(total) +
                             " pages=" + std::to_string(total / kHugePage) + ": " + errnoStr(err));
  }
  mapBase_ = base;
  mapLength_ = total;
  if (::madvise(base, total, MADV_HUGEPAGE) != 0) {
    PLOG(ERROR) << "cannot enable huge pages";
  }
  ring_ = static_cast<io_uring_buf_ring*>(base);
  bufferBase_ = static_cast<char*>(base) + ringBytes;

  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(ring_);
  reg.ring_entries = bufferCount_;
  reg.bgid = gid_;
  // The installed library ignores its flags argument: the kernel reads the
  // ring flags from the registration record itself.
  reg.pad = incremental_ ? IOU_PBUF_RING_INC : 0;
  int r = io_uring_register_buf_ring(ring, &reg, 0);
  if (r != 0) {
    LOG(ERROR) << "unable to register provided buffer ring " << -r << ": " << errnoStr(-r)
               << "buffer ring buffer count: " << bufferCount_ << ", size per buf: " << sizePerBuf_
               << ", bgid: " << gid_;
    ::munmap(mapBase_, mapLength_);
    throw LibUringCallError("unable to register provided buffer ring");
  }
  states_ = std::make_unique<BufferState[]>(bufferCount_);
  std::lock_guard<std::mutex> g(mutex_);
  for (uint32_t i = 0; i < bufferCount_; ++i) {
    states_[i].id = static_cast<uint16_t>(i);
    states_[i].owner = this;
    returnBufferLocked(static_cast<uint16_t>(i));
  }
}

IoUringProvidedBufferRing::~IoUringProvidedBufferRing() {
  if (mapBase_) {
    ::munmap(mapBase_, mapLength_);
  }
}

void IoUringProvidedBufferRing::returnBufferLocked(uint16_t id) noexcept {
  if (incremental_) {
    states_[id].consumed = 0;
    states_[id].refs.store(1);
  }
  uint16_t oldTail = static_cast<uint16_t>(tail_);
  io_uring_buf* entry = &ring_->bufs[tail_ & (bufferCount_ - 1)];
  entry->addr = reinterpret_cast<uint64_t>(bufferAt(id));
  entry->len = sizePerBuf_;
  entry->bid = id;
  ++tail_;
  // The kernel reads entries up to the tail: publish the index only after
  // the entry is complete, in one step.
  uint16_t expected = oldTail;
  if (__atomic_compare_exchange_n(&ring_->tail, &expected, static_cast<uint16_t>(tail_), false, __ATOMIC_RELEASE,
                                  __ATOMIC_RELAXED)) {
    enobufSeen_.store(false, std::memory_order_relaxed);
  }
}

void IoUringProvidedBufferRing::returnBuffer(uint16_t bufferId) {
  std::lock_guard<std::mutex> g(mutex_);
  returnBufferLocked(bufferId);
}

std::unique_ptr<IOBuf> IoUringProvidedBufferRing::makeOne(uint16_t id, size_t length, bool hasMore,
                                                          bool finishesData) {
  BufferState& st = states_[id];
  uint32_t offset = incremental_ ? st.consumed : 0;
  size_t capacity = incremental_ ? length : sizePerBuf_;
  auto buf = IOBuf::takeOwnershipImpl(bufferAt(id) + offset, capacity, 0, length, &IoUringProvidedBufferRing::bufFreeFn,
                                      &st, true);
  buf->markExternallyShared();
  ++handedOut_;
  if (finishesData && hasMore && incremental_) {
    st.refs.fetch_add(1);
    st.consumed += static_cast<uint32_t>(length);
  }
  return buf;
}

std::unique_ptr<IOBuf> IoUringProvidedBufferRing::getIoBuf(uint16_t bufferId, size_t length, bool hasMore) {
  bufferId &= static_cast<uint16_t>(bufferCount_ - 1);
  auto room = [&](uint16_t id) -> size_t { return sizePerBuf_ - (incremental_ ? states_[id].consumed : 0); };
  if (room(bufferId) >= length) {
    return makeOne(bufferId, length, hasMore, true);
  }
  // One completion that filled several consecutive buffers.
  return detail::chainAcrossBuffers(bufferId, length, bufferCount_, room, [&](uint16_t id, size_t piece, bool finishes) {
    return makeOne(id, piece, hasMore, finishes);
  });
}

std::unique_ptr<IOBuf> IoUringProvidedBufferRing::getIoBuf(const io_uring_cqe* cqe) {
  return getIoBuf(static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT), static_cast<size_t>(cqe->res),
                  (cqe->flags & IORING_CQE_F_BUF_MORE) != 0);
}

void IoUringProvidedBufferRing::bufFreeFn(void* /* data */, void* userData) noexcept {
  auto* st = static_cast<BufferState*>(userData);
  st->owner->decBufferState(st);
}

void IoUringProvidedBufferRing::decBufferState(BufferState* st) noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  ++returned_;
  if (destroyed_) {
    if (--outstanding_ == 0) {
      g.unlock();
      delete this;
    }
    return;
  }
  if (incremental_ && st->refs.fetch_sub(1) != 1) {
    return;
  }
  returnBufferLocked(st->id);
}

void IoUringProvidedBufferRing::enobuf() noexcept {
  enobufSeen_.store(true, std::memory_order_relaxed);
  enobufCount_.fetch_add(1);
}

int IoUringProvidedBufferRing::getUtilPct() const {
  uint16_t head = 0;
  int r = detail::ioUringBufRingHead(ioRing_, gid_, &head);
  if (r < 0) {
    return r;
  }
  uint16_t tail = __atomic_load_n(&ring_->tail, __ATOMIC_ACQUIRE);
  int inRing = static_cast<uint16_t>(tail - head);
  int lent = static_cast<int>(bufferCount_) - inRing;
  if (lent < 0) {
    lent = 0;
  }
  return lent * 100 / static_cast<int>(bufferCount_);
}

void IoUringProvidedBufferRing::destroy() noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  io_uring_unregister_buf_ring(ioRing_, gid_);
  outstanding_ = handedOut_ - returned_;
  destroyed_ = true;
  if (outstanding_ == 0) {
    g.unlock();
    delete this;
  }
}

std::unique_ptr<IoUringBufferProvider> IoUringBufferProvider::create(io_uring* ring, bool dynamic, Options options) {
  try {
    if (dynamic) {
      return std::unique_ptr<IoUringBufferProvider>(
          new IoUringBufferProvider(IoUringDynamicProvidedBufferRing::create(ring, options)));
    }
    return std::unique_ptr<IoUringBufferProvider>(
        new IoUringBufferProvider(IoUringProvidedBufferRing::create(ring, options)));
  } catch (const IoUringProvidedBufferRing::LibUringCallError& e) {
    throw LibUringCallError(e.what());
  } catch (const IoUringDynamicProvidedBufferRing::LibUringCallError& e) {
    throw LibUringCallError(e.what());
  }
}

} // namespace zelko

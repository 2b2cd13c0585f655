// The area-based provided-buffer ring (declared with the fixed ring).
#include <zelko/io/async/IoUringProvidedBufferRing.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/detail/IoUringBufferUtil.h>
#include <zelko/io/async/detail/IoUringCompat.h>

namespace zelko {

namespace detail {
uint32_t normaliseBufferCount(uint32_t count);
} // namespace detail

namespace {
constexpr size_t kHugePage = 2u << 20;
constexpr uint16_t kMaxAreas = 65535;
} // namespace

IoUringDynamicProvidedBufferRing::BufferArea::~BufferArea() {
  if (base) {
    ::munmap(base, length);
  }
}

IoUringDynamicProvidedBufferRing::UniquePtr IoUringDynamicProvidedBufferRing::create(io_uring* ring,
                                                                                     Options options) {
  return UniquePtr(new IoUringDynamicProvidedBufferRing(ring, options));
}

IoUringDynamicProvidedBufferRing::IoUringDynamicProvidedBufferRing(io_uring* ring, Options options)
    : sizePerBuf_(options.bufferSize < 32 ? 32 : options.bufferSize),
      bufferCount_(detail::normaliseBufferCount(options.bufferCount)), gid_(options.gid), ioRing_(ring),
      incremental_(options.useIncrementalBuffers),
      refillThreshold_(static_cast<uint16_t>(bufferCount_ <= 256 ? bufferCount_ / 2 : 256)) {
  areas_.reserve(kMaxAreasByRefill);
  io_uring_buf_reg reg{};
  reg.ring_addr = 0;
  reg.ring_entries = bufferCount_;
  reg.bgid = gid_;
  reg.pad = static_cast<uint16_t>(IOU_PBUF_RING_MMAP | (incremental_ ? IOU_PBUF_RING_INC : 0));
  int r = io_uring_register_buf_ring(ring, &reg, 0);
  if (r != 0) {
    LOG(ERROR) << "unable to register provided buffer ring " << -r << ": " << errnoStr(-r)
               << "buffer ring buffer count: " << bufferCount_ << ", size per buf: " << sizePerBuf_
               << ", bgid: " << gid_;
    throw LibUringCallError("unable to register provided buffer ring");
  }
  ringMapLength_ = size_t{bufferCount_} * sizeof(io_uring_buf);
  off_t off = static_cast<off_t>(IORING_OFF_PBUF_RING | (uint64_t{gid_} << IORING_OFF_PBUF_SHIFT));
  void* p = ::mmap(nullptr, ringMapLength_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring->ring_fd, off);
  if (p == MAP_FAILED) {
    int err = errno;
    io_uring_unregister_buf_ring(ring, gid_);
    throw std::runtime_error("unable to map ring memory of size " + std::to_string(ringMapLength_) + ": " +
                             errnoStr(err));
  }
  ring_ = static_cast<io_uring_buf_ring*>(p);
  if (!addArea() || !addArea()) {
    ::munmap(ring_, ringMapLength_);
    io_uring_unregister_buf_ring(ring, gid_);
    throw std::runtime_error("unable to allocate initial provided buffer areas");
  }
  consumeArea_ = refillArea_ = areas_.front().get();
  ringRefill();
}

IoUringDynamicProvidedBufferRing::~IoUringDynamicProvidedBufferRing() {
  if (ring_) {
    ::munmap(ring_, ringMapLength_);
  }
}

std::unique_ptr<IoUringDynamicProvidedBufferRing::BufferArea> IoUringDynamicProvidedBufferRing::makeArea() {
  size_t length = (size_t{sizePerBuf_} * bufferCount_ + kHugePage - 1) / kHugePage * kHugePage;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (base == MAP_FAILED) {
    PLOG(ERROR) << "unable to allocate area block of size " << length;
    return nullptr;
  }
  if (::madvise(base, length, MADV_HUGEPAGE) != 0) {
    PLOG(ERROR) << "cannot enable huge pages";
  }
  try {
    auto area = std::make_unique<BufferArea>();
    area->base = static_cast<char*>(base);
    area->length = length;
    area->states = std::make_unique<BufferState[]>(bufferCount_);
    for (uint32_t i = 0; i < bufferCount_; ++i) {
      area->states[i].id = static_cast<uint16_t>(i);
      area->states[i].area = area.get();
      area->states[i].owner = this;
    }
    return area;
  } catch (const std::exception& e) {
    ::munmap(base, length);
    LOG(ERROR) << "unable to allocate area metadata: " << e.what();
    return nullptr;
  }
}

bool IoUringDynamicProvidedBufferRing::addArea() {
  if (areaCount_ == kMaxAreas) {
    LOG(ERROR) << "cannot add area: areaCount_ would exceed " << kMaxAreas;
    return false;
  }
  auto area = makeArea();
  if (!area) {
    return false;
  }
  areas_.push_back(std::move(area));
  ++areaCount_;
  return true;
}

bool IoUringDynamicProvidedBufferRing::newRefillArea() {
  auto it = std::find_if(areas_.begin(), areas_.end(), [](const auto& a) { return a->inUse.load() == 0; });
  if (it == areas_.end()) {
    if (areaCount_ >= kMaxAreasByRefill || !addArea()) {
      return false;
    }
    refillArea_ = areas_.back().get();
    return true;
  }
  refillArea_ = it->get();
  // The chosen area goes last; the others keep their order.
  std::rotate(it, it + 1, areas_.end());
  reclaimArea();
  return true;
}

void IoUringDynamicProvidedBufferRing::reclaimArea() {
  if (areaCount_ < 3) {
    return;
  }
  uint64_t used = 0;
  for (const auto& a : areas_) {
    used += a->inUse.load();
  }
  if (used > uint64_t{areaCount_} * bufferCount_ / 2) {
    return;
  }
  for (auto it = areas_.begin(); it != areas_.end(); ++it) {
    BufferArea* a = it->get();
    if (a->inUse.load() == 0 && a != consumeArea_ && a != refillArea_) {
      areas_.erase(it);
      --areaCount_;
      return;
    }
  }
}

void IoUringDynamicProvidedBufferRing::ringRefill() {
  const uint16_t mask = static_cast<uint16_t>(bufferCount_ - 1);
  uint16_t oldTail = tail_;
  if ((tail_ & mask) == 0 && refillArea_->inUse.load() != 0) {
    if (!newRefillArea()) {
      return;
    }
  }
  if (tail_ == head_) {
    consumeArea_ = refillArea_;
  }
  uint16_t free = freeSlots();
  uint32_t counted = 0;
  for (uint16_t i = 0; i < free; ++i) {
    uint16_t slot = static_cast<uint16_t>(tail_ & mask);
    if (incremental_) {
      refillArea_->states[slot].consumed = 0;
      refillArea_->states[slot].refs.store(1);
    }
    io_uring_buf* e = &ring_->bufs[slot];
    e->addr = reinterpret_cast<uint64_t>(refillArea_->base + size_t{slot} * sizePerBuf_);
    e->len = sizePerBuf_;
    e->bid = slot;
    ++tail_;
    ++counted;
    if ((tail_ & mask) == 0) {
      refillArea_->inUse.fetch_add(counted);
      counted = 0;
      if (i + 1 == free || !newRefillArea()) {
        break;
      }
    }
  }
  if (counted) {
    refillArea_->inUse.fetch_add(counted);
  }
  if (tail_ != oldTail) {
    uint16_t expected = oldTail;
    if (__atomic_compare_exchange_n(&ring_->tail, &expected, tail_, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
      enobufSeen_ = false;
    }
  }
}

void IoUringDynamicProvidedBufferRing::ringMaybeRefill() {
  if (freeSlots() >= refillThreshold_) {
    ringRefill();
  }
}

std::unique_ptr<IOBuf> IoUringDynamicProvidedBufferRing::makeOne(uint16_t id, size_t length, bool hasMore,
                                                                 bool finishesData) {
  BufferState& st = consumeArea_->states[id];
  uint32_t offset = incremental_ ? st.consumed : 0;
  size_t capacity = incremental_ ? length : sizePerBuf_;
  auto buf = IOBuf::takeOwnershipImpl(consumeArea_->base + size_t{id} * sizePerBuf_ + offset, capacity, 0, length,
                                      &IoUringDynamicProvidedBufferRing::bufFreeFn, &st, true);
  buf->markExternallyShared();
  ++handedOut_;
  if (finishesData && hasMore && incremental_) {
    st.refs.fetch_add(1);
    st.consumed += static_cast<uint32_t>(length);
  }
  return buf;
}

void IoUringDynamicProvidedBufferRing::advanceConsumer(uint16_t id) {
  ++head_;
  if (id == bufferCount_ - 1) {
    consumeArea_ = refillArea_;
  }
}

std::unique_ptr<IOBuf> IoUringDynamicProvidedBufferRing::getIoBuf(uint16_t bufferId, size_t length, bool hasMore) {
  const uint16_t mask = static_cast<uint16_t>(bufferCount_ - 1);
  bufferId &= mask;
  auto room = [&](uint16_t id) -> size_t {
    return sizePerBuf_ - (incremental_ ? consumeArea_->states[id].consumed : 0);
  };
  std::unique_ptr<IOBuf> head;
  if (room(bufferId) >= length) {
    head = makeOne(bufferId, length, hasMore, true);
    if (!(hasMore && incremental_)) {
      advanceConsumer(bufferId);
    }
  } else {
    head = detail::chainAcrossBuffers(bufferId, length, bufferCount_, room,
                                      [&](uint16_t id, size_t piece, bool finishes) {
                                        auto one = makeOne(id, piece, hasMore, finishes);
                                        if (!(finishes && hasMore && incremental_)) {
                                          advanceConsumer(id);
                                        }
                                        return one;
                                      });
  }
  ringMaybeRefill();
  return head;
}

std::unique_ptr<IOBuf> IoUringDynamicProvidedBufferRing::getIoBuf(const io_uring_cqe* cqe) {
  return getIoBuf(static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT), static_cast<size_t>(cqe->res),
                  (cqe->flags & IORING_CQE_F_BUF_MORE) != 0);
}

void IoUringDynamicProvidedBufferRing::bufFreeFn(void* /* data */, void* userData) noexcept {
  auto* st = static_cast<BufferState*>(userData);
  st->owner->decBufferState(st);
}

void IoUringDynamicProvidedBufferRing::decBufferState(BufferState* st) noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  returned_.fetch_add(1);
  if (destroyed_) {
    if (--outstanding_ == 0) {
      g.unlock();
      delete this;
    }
    return;
  }
  if (!incremental_ || st->refs.fetch_sub(1) == 1) {
    st->area->inUse.fetch_sub(1);
  }
}

void IoUringDynamicProvidedBufferRing::enobuf() noexcept {
  ringRefill();
  if (tail_ == head_ && !enobufSeen_) {
    enobufSeen_ = true;
    enobufCount_.fetch_add(1);
  }
}

int IoUringDynamicProvidedBufferRing::getUtilPct() const {
  int64_t used = 0;
  for (const auto& a : areas_) {
    used += a->inUse.load();
  }
  int64_t lent = std::max<int64_t>(0, used - static_cast<uint16_t>(tail_ - head_));
  int64_t capacity = int64_t{bufferCount_} * areaCount_;
  if (capacity == 0) {
    return 0;
  }
  return static_cast<int>(std::min(lent, capacity) * 100 / capacity);
}

void IoUringDynamicProvidedBufferRing::destroy() noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  io_uring_unregister_buf_ring(ioRing_, gid_);
  outstanding_ = handedOut_ - returned_.load();
  destroyed_ = true;
  if (outstanding_ == 0) {
    g.unlock();
    delete this;
  }
}

} // namespace zelko

#include <zelko/io/async/IoUringZeroCopyBufferPool.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <glog/logging.h>

#include <zelko/String.h>

namespace zelko {

namespace {

constexpr size_t kHugePage = 2u << 20;
constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;
constexpr unsigned kRegisterZcrxIfq = 32;
constexpr unsigned kRegisterQuery = 35;
constexpr unsigned kRegisterZcrxCtrl = 36;
constexpr uint32_t kZcrxRegImport = 1;
constexpr uint32_t kRegionTypeUser = 1;

// The kernel's registration records (published io_uring interface), newer
// than the installed headers.
struct RegionDesc {
  uint64_t userAddr;
  uint64_t size;
  uint32_t flags;
  uint32_t id;
  uint64_t mmapOffset;
  uint64_t resv[4];
};
struct AreaReg {
  uint64_t addr;
  uint64_t len;
  uint64_t rqAreaToken;
  uint32_t flags;
  uint32_t dmabufFd;
  uint64_t resv[2];
};
struct ZcrxOffsets {
  uint32_t head;
  uint32_t tail;
  uint32_t rqes;
  uint32_t resv2;
  uint64_t resv[2];
};
struct IfqReg {
  uint32_t ifIdx;
  uint32_t ifRxq;
  uint32_t rqEntries;
  uint32_t flags;
  uint64_t areaPtr;
  uint64_t regionPtr;
  ZcrxOffsets offsets;
  uint32_t zcrxId;
  uint32_t rxBufLen;
  uint64_t resv[3];
};
struct QueryHdr {
  uint64_t nextEntry;
  uint64_t queryData;
  uint32_t queryOp;
  uint32_t size;
  int32_t result;
  uint32_t resv[3];
};
struct ZcrxCtrl {
  uint32_t zcrxId;
  uint32_t op;
  uint64_t resv[2];
  uint64_t arg[5]; // operation data starts at byte 24
};

int ioUringRegister(int fd, unsigned op, void* arg, unsigned nr) {
  int r = static_cast<int>(::syscall(__NR_io_uring_register, fd, op, arg, nr));
  return r < 0 ? -errno : r;
}

size_t roundUp(size_t v, size_t to) {
  return (v + to - 1) / to * to;
}

bool isPowerOfTwo(uint64_t v) {
  return v && !(v & (v - 1));
}

uint32_t nextPowerOfTwo(uint32_t v) {
  uint32_t c = 1;
  while (c < v) {
    c <<= 1;
  }
  return c;
}

std::once_flag invalidSizeOnce, largeSizeOnce, rearmOnce;

} // namespace

// ---- implementation --------------------------------------------------------------

IoUringZeroCopyBufferPoolImpl::IoUringZeroCopyBufferPoolImpl(IoUringZeroCopyBufferPool::Params params,
                                                             bool testMode)
    : ring_(params.ring), bufferSize_(params.bufferSize), rqEntries_(params.rqEntries),
      numBuffers_(params.numBuffers) {
  const uint32_t page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  if (bufferSize_ == 0) {
    bufferSize_ = page;
  } else if (bufferSize_ < page || !isPowerOfTwo(bufferSize_)) {
    uint32_t asked = bufferSize_;
    std::call_once(invalidSizeOnce, [&] {
      LOG(WARNING) << "IoUringZeroCopyBufferPool: invalid requested buffer size " << asked << ", adjusting to "
                   << page;
    });
    bufferSize_ = page;
  }
  if (testMode) {
    notifSupported_ = true;
    notifStatSize_ = 16;
    rqEntries_ = nextPowerOfTwo(std::max<uint32_t>(rqEntries_, 1));
  } else {
    checkZcRxFeatures();
  }
  if (bufferSize_ > page && !largeBufferSupported_) {
    std::call_once(largeSizeOnce, [&] {
      LOG(WARNING) << "IoUringZeroCopyBufferPool: zcrx does not support buffer size, adjusting size to " << page;
    });
    bufferSize_ = page;
  }
  regionSize_ = roundUp(page + 16 * size_t{rqEntries_}, page) + roundUp(notifStatSize_, page);
  areaLen_ = numBuffers_ * bufferSize_;
  mapArea();
  size_t pendingCapacity = std::max<size_t>(1, size_t{bufferSize_ / 4096} * numBuffers_);
  pending_ = DynamicRingQueue<Buffer*>(pendingCapacity);
  if (testMode) {
    rqHead_ = reinterpret_cast<std::atomic<uint32_t>*>(regionBase_);
    rqTail_ = reinterpret_cast<std::atomic<uint32_t>*>(regionBase_ + 4);
    rqes_ = reinterpret_cast<Rqe*>(regionBase_ + 8);
    rqMask_ = rqEntries_ - 1;
    notifStats_ = reinterpret_cast<const uint64_t*>(regionBase_ + roundUp(page + 16 * size_t{rqEntries_}, page));
  } else {
    registerQueue(params);
  }
  buffers_.resize(numBuffers_);
  for (size_t i = 0; i < numBuffers_; ++i) {
    buffers_[i] = Buffer{i * bufferSize_, bufferSize_, this};
  }
}

IoUringZeroCopyBufferPoolImpl::~IoUringZeroCopyBufferPoolImpl() {
  if (areaBase_) {
    ::munmap(areaBase_, mapLength_);
  }
}

void IoUringZeroCopyBufferPoolImpl::mapArea() {
  mapLength_ = roundUp(areaLen_ + regionSize_, kHugePage);
  void* p = ::mmap(nullptr, mapLength_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (p == MAP_FAILED) {
    throw std::runtime_error("IoUringZeroCopyBufferPool failed to mmap size " + std::to_string(mapLength_));
  }
  if (::madvise(p, mapLength_, MADV_HUGEPAGE) != 0) {
    LOG(WARNING) << "madvise(MADV_HUGEPAGE) failed: " << errnoStr(errno);
  }
  areaBase_ = static_cast<char*>(p);
  regionBase_ = areaBase_ + areaLen_;
}

void IoUringZeroCopyBufferPoolImpl::checkZcRxFeatures() {
  uint8_t answer[40] = {};
  QueryHdr hdr{};
  hdr.queryData = reinterpret_cast<uint64_t>(answer);
  hdr.queryOp = 1;
  hdr.size = sizeof(answer);
  if (ioUringRegister(-1, kRegisterQuery, &hdr, 0) < 0 || hdr.result != 0) {
    return;
  }
  uint64_t regFlags;
  uint32_t ctrlOps, features;
  std::memcpy(&regFlags, answer, 8);
  std::memcpy(&ctrlOps, answer + 16, 4);
  std::memcpy(&features, answer + 20, 4);
  importSupported_ = regFlags & 1;
  flushSupported_ = ctrlOps >= 1;
  exportSupported_ = ctrlOps >= 2;
  largeBufferSupported_ = features & 1;
  notifSupported_ = features & 2;
  if (notifSupported_) {
    uint8_t notif[48] = {};
    QueryHdr h2{};
    h2.queryData = reinterpret_cast<uint64_t>(notif);
    h2.queryOp = 3;
    h2.size = sizeof(notif);
    if (ioUringRegister(-1, kRegisterQuery, &h2, 0) >= 0 && h2.result == 0) {
      std::memcpy(&notifKinds_, notif, 8);
      std::memcpy(&notifStatSize_, notif + 8, 4);
    }
  }
}

void IoUringZeroCopyBufferPoolImpl::registerQueue(IoUringZeroCopyBufferPool::Params params) {
  const uint32_t page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  // Notification set-up is left off: its record layout is newer than any
  // header this build can check it against.
  notifSupported_ = false;
  notifStatSize_ = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    RegionDesc region{};
    region.userAddr = reinterpret_cast<uint64_t>(regionBase_);
    region.size = regionSize_;
    region.flags = kRegionTypeUser;
    AreaReg area{};
    area.addr = reinterpret_cast<uint64_t>(areaBase_);
    area.len = areaLen_;
    IfqReg reg{};
    reg.ifIdx = static_cast<uint32_t>(params.ifindex);
    reg.ifRxq = params.queueId;
    reg.rqEntries = rqEntries_;
    reg.areaPtr = reinterpret_cast<uint64_t>(&area);
    reg.regionPtr = reinterpret_cast<uint64_t>(&region);
    if (bufferSize_ > page) {
      reg.rxBufLen = bufferSize_;
    }
    int r = ioUringRegister(ring_->ring_fd, kRegisterZcrxIfq, &reg, 1);
    if (r < 0 && bufferSize_ > page && (r == -EINVAL || r == -ERANGE) && attempt == 0) {
      LOG(WARNING) << "IoUringZeroCopyBufferPool failed io_uring_register_ifq with rx_buf_len size " << bufferSize_
                   << ", falling back to default page size";
      ::munmap(areaBase_, mapLength_);
      areaBase_ = nullptr;
      bufferSize_ = page;
      areaLen_ = size_t{page} * numBuffers_;
      mapArea();
      continue;
    }
    if (r < 0) {
      ::munmap(areaBase_, mapLength_);
      areaBase_ = nullptr;
      throw std::runtime_error("IoUringZeroCopyBufferPool failed io_uring_register_ifq: " + std::to_string(r) + " " +
                               errnoStr(-r));
    }
    rqHead_ = reinterpret_cast<std::atomic<uint32_t>*>(regionBase_ + reg.offsets.head);
    rqTail_ = reinterpret_cast<std::atomic<uint32_t>*>(regionBase_ + reg.offsets.tail);
    rqes_ = reinterpret_cast<Rqe*>(regionBase_ + reg.offsets.rqes);
    localTail_ = 0;
    rqEntries_ = reg.rqEntries;
    rqMask_ = rqEntries_ - 1;
    areaToken_ = area.rqAreaToken;
    zcrxId_ = reg.zcrxId;
    return;
  }
}

uint32_t IoUringZeroCopyBufferPoolImpl::kernelHead() const {
  return rqHead_->load(std::memory_order_acquire);
}

std::unique_ptr<IOBuf> IoUringZeroCopyBufferPoolImpl::getIoBuf(const io_uring_cqe* cqe, const IoUringZcrxCqe* zcqe) {
  uint64_t offset = zcqe->off & kOffsetMask;
  size_t index = static_cast<size_t>(offset / bufferSize_);
  if (index >= buffers_.size() || cqe->res < 0) {
    return nullptr; // not ours to hand out: never read outside the area
  }
  size_t length = std::min<size_t>(static_cast<size_t>(cqe->res), areaLen_ - static_cast<size_t>(offset));
  Buffer* b = &buffers_[index];
  auto buf = IOBuf::takeOwnershipImpl(areaBase_ + offset, length, 0, length,
                                      [](void*, void* ud) noexcept {
                                        auto* buffer = static_cast<Buffer*>(ud);
                                        buffer->impl->returnBuffer(buffer);
                                      },
                                      b, true);
  buf->markExternallyShared();
  handedOut_.fetch_add(1);
  return buf;
}

void IoUringZeroCopyBufferPoolImpl::writeRefill(Buffer* buf) noexcept {
  Rqe& e = rqes_[localTail_ & rqMask_];
  e.off = areaToken_ | (buf->offset & kOffsetMask);
  e.len = buf->length;
  e.pad = 0;
  ++localTail_;
}

void IoUringZeroCopyBufferPoolImpl::refillBuffer(Buffer* buf) noexcept {
  writeRefill(buf);
}

void IoUringZeroCopyBufferPoolImpl::returnBuffer(Buffer* buf) noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  if (destroyed_) {
    if (--outstanding_ == 0) {
      g.unlock();
      delete this;
    }
    return;
  }
  uint32_t free = rqEntries_ + kernelHead() - localTail_;
  if (free > 0) {
    uint32_t before = localTail_;
    writeRefill(buf);
    while (free > 1 && !pending_.empty()) {
      writeRefill(pending_.pop());
      --free;
    }
    if (localTail_ != before) {
      rqTail_->store(localTail_, std::memory_order_release);
    }
    return;
  }
  try {
    pending_.push(buf);
  } catch (const std::exception& e) {
    LOG(ERROR) << "IoUringZeroCopyBufferPool: cannot park a returned buffer: " << e.what();
  }
  g.unlock();
  if (flushSupported_) {
    flushRefillQueue();
  }
}

void IoUringZeroCopyBufferPoolImpl::flushRefillQueue() {
  ZcrxCtrl ctrl{};
  ctrl.zcrxId = zcrxId_;
  ctrl.op = 0;
  (void)ioUringRegister(ring_->ring_fd, kRegisterZcrxCtrl, &ctrl, 0);
}

void IoUringZeroCopyBufferPoolImpl::destroy() noexcept {
  std::unique_lock<std::mutex> g(mutex_);
  outstanding_ = handedOut_.load() - (localTail_ + static_cast<uint32_t>(pending_.size()));
  destroyed_ = true;
  if (outstanding_ == 0) {
    g.unlock();
    delete this;
  }
}

// ---- the pool handle -------------------------------------------------------------

namespace {
struct ImplDeleter {
  void operator()(IoUringZeroCopyBufferPoolImpl* impl) const { impl->destroy(); }
};
} // namespace

std::unique_ptr<IoUringZeroCopyBufferPool> IoUringZeroCopyBufferPool::create(Params params) {
  return std::make_unique<IoUringZeroCopyBufferPool>(params);
}

IoUringZeroCopyBufferPool::IoUringZeroCopyBufferPool(Params params)
    : ring_(params.ring), impl_(new IoUringZeroCopyBufferPoolImpl(params, false), ImplDeleter()) {
  zcrxId_ = impl_->zcrxId_;
}

IoUringZeroCopyBufferPool::IoUringZeroCopyBufferPool(Params params, TestTag)
    : ring_(params.ring), impl_(new IoUringZeroCopyBufferPoolImpl(params, true), ImplDeleter()) {}

IoUringZeroCopyBufferPool::IoUringZeroCopyBufferPool(ExportHandle handle, io_uring* ring) : ring_(ring) {
  if (!handle.impl || !handle.impl->importSupported_) {
    throw std::runtime_error("IoUringZeroCopyBufferPool import failed: kernel does not support import");
  }
  IfqReg reg{};
  reg.ifIdx = static_cast<uint32_t>(handle.fd);
  reg.flags = kZcrxRegImport;
  int r = ioUringRegister(ring->ring_fd, kRegisterZcrxIfq, &reg, 1);
  if (r < 0) {
    throw std::runtime_error("IoUringZeroCopyBufferPool failed io_uring_register_ifq: " + std::to_string(r) + " " +
                             errnoStr(-r));
  }
  zcrxId_ = reg.zcrxId;
  exportFd_ = handle.fd;
  impl_ = std::move(handle.impl);
}

std::unique_ptr<IoUringZeroCopyBufferPool> IoUringZeroCopyBufferPool::importHandle(ExportHandle handle,
                                                                                   io_uring* ring) {
  return std::make_unique<IoUringZeroCopyBufferPool>(std::move(handle), ring);
}

IoUringZeroCopyBufferPool::~IoUringZeroCopyBufferPool() {
  if (exportFd_ != -1) {
    ::close(exportFd_);
  }
}

IoUringZeroCopyBufferPool::ExportHandle IoUringZeroCopyBufferPool::exportHandle() const {
  if (ring_ != impl_->ring_ || exportFd_ != -1) {
    throw std::runtime_error("Cannot export a handle from a non-owning IoUringZeroCopyBufferPool");
  }
  if (!impl_->exportSupported_) {
    throw std::runtime_error("IoUringZeroCopyBufferPool export failed: kernel does not support export");
  }
  ZcrxCtrl ctrl{};
  ctrl.zcrxId = zcrxId_;
  ctrl.op = 1;
  int r = ioUringRegister(ring_->ring_fd, kRegisterZcrxCtrl, &ctrl, 0);
  if (r < 0) {
    throw std::runtime_error("IoUringZeroCopyBufferPool export failed io_uring_register: " + std::to_string(r) + " " +
                             errnoStr(-r));
  }
  ExportHandle h;
  h.fd = static_cast<int>(ctrl.arg[0]);
  h.impl = impl_;
  return h;
}

std::unique_ptr<IOBuf> IoUringZeroCopyBufferPool::getIoBuf(const io_uring_cqe* cqe, const IoUringZcrxCqe* zcqe) {
  return impl_->getIoBuf(cqe, zcqe);
}

void IoUringZeroCopyBufferPool::processNotificationCqe(const io_uring_cqe* cqe) {
  if (cqe->res == 0) {
    ++impl_->noBufferCount_;
  }
  ZcrxCtrl ctrl{};
  ctrl.zcrxId = impl_->zcrxId_;
  ctrl.op = 2;
  ctrl.arg[0] = static_cast<uint64_t>(static_cast<uint32_t>(cqe->res));
  int r = ioUringRegister(ring_->ring_fd, kRegisterZcrxCtrl, &ctrl, 0);
  if (r < 0) {
    std::call_once(rearmOnce, [&] {
      LOG(WARNING) << "IoUringZeroCopyBufferPool failed to re-arm ZCRX notification: " << r << " " << errnoStr(-r);
    });
  }
}

bool IoUringZeroCopyBufferPool::kernelZeroCopyRxSupported() {
  uint8_t answer[40] = {};
  QueryHdr hdr{};
  hdr.queryData = reinterpret_cast<uint64_t>(answer);
  hdr.queryOp = 1;
  hdr.size = sizeof(answer);
  return ioUringRegister(-1, kRegisterQuery, &hdr, 0) >= 0 && hdr.result == 0;
}

const std::atomic<uint32_t>* IoUringZeroCopyBufferPool::getHead() const {
  return impl_->rqHead_;
}
uint32_t IoUringZeroCopyBufferPool::getRingUsedCount() const {
  return impl_->localTail_ - impl_->kernelHead();
}
uint32_t IoUringZeroCopyBufferPool::getRingFreeCount() const {
  return impl_->rqEntries_ + impl_->kernelHead() - impl_->localTail_;
}
size_t IoUringZeroCopyBufferPool::getPendingBuffersSize() const {
  return impl_->pending_.size();
}
uint32_t IoUringZeroCopyBufferPool::getBufferSize() const {
  return impl_->bufferSize_;
}
uint64_t IoUringZeroCopyBufferPool::getAndResetCopyFallbackCount() {
  if (!impl_->notifStats_) {
    return 0;
  }
  uint64_t now = impl_->notifStats_[0];
  uint64_t d = now - impl_->lastCopyFallbackCount_;
  impl_->lastCopyFallbackCount_ = now;
  return d;
}
uint64_t IoUringZeroCopyBufferPool::getAndResetCopyFallbackBytes() {
  if (!impl_->notifStats_) {
    return 0;
  }
  uint64_t now = impl_->notifStats_[1];
  uint64_t d = now - impl_->lastCopyFallbackBytes_;
  impl_->lastCopyFallbackBytes_ = now;
  return d;
}
uint32_t IoUringZeroCopyBufferPool::getAndResetNoBufferCount() {
  uint32_t v = impl_->noBufferCount_;
  impl_->noBufferCount_ = 0;
  return v;
}
void IoUringZeroCopyBufferPool::incNoBufferCount() {
  ++impl_->noBufferCount_;
}
const void* IoUringZeroCopyBufferPool::getNotifStatsPtr() const {
  return impl_->notifStats_;
}

} // namespace zelko

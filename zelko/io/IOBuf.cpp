#include <zelko/io/IOBuf.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include <zelko/ZqString.h>
#include <zelko/hash/SpookyHashV2.h>
#include <zelko/lang/SafeAssert.h>
#include <zelko/memory/Malloc.h>

// Optional hooks of the embedding program; absent unless it defines them.
extern "C" {
void io_buf_alloc_cb(void* ptr, std::size_t size) noexcept __attribute__((__weak__));
void io_buf_free_cb(void* ptr, std::size_t size) noexcept __attribute__((__weak__));
void sdallocx(void*, std::size_t, int) __attribute__((__weak__));
}

namespace zelko {

struct IOBuf::HeapPrefix {
  static constexpr std::uint16_t kHeapMagic = 0xA5A5;
  std::uint16_t magic;
  std::atomic<std::uint8_t> useCount;
  std::uint8_t fromMemResource;
  std::uint32_t size;
};

// A heap block: the prefix, then the parts laid out at the offsets below.
struct IOBuf::HeapStorage {
  HeapPrefix prefix;
};

struct IOBuf::HeapFullStorage {
  HeapStorage hs;
};

namespace {

using HeapPrefix = IOBuf::HeapPrefix;
using HeapStorage = IOBuf::HeapStorage;
using SharedInfo = IOBuf::SharedInfo;

constexpr std::size_t round8(std::size_t n) noexcept {
  return (n + 7) & ~std::size_t(7);
}
constexpr std::size_t round16(std::size_t n) noexcept {
  return (n + 15) & ~std::size_t(15);
}

static_assert(sizeof(HeapPrefix) == 8, "the header follows an 8-byte prefix");
static_assert(alignof(IOBuf) <= 8 && alignof(SharedInfo) <= 8);

constexpr std::size_t kHeaderOffset = sizeof(HeapPrefix);
constexpr std::size_t kHeapStorageSize = kHeaderOffset + sizeof(IOBuf);
constexpr std::size_t kInfoOffset = kHeapStorageSize;
// F: prefix, header and record, rounded so that combined data is 16-aligned.
constexpr std::size_t kFullSize = round16(kInfoOffset + sizeof(SharedInfo));
constexpr std::size_t kKeeperOffset = kFullSize;
constexpr std::size_t kSplitTailSize = round16(kKeeperOffset + sizeof(IOBuf));
constexpr std::size_t R = sizeof(SharedInfo);
constexpr std::size_t kMaxSize = std::size_t(1) << 63;

std::uint8_t* blockBytes(HeapStorage* s) noexcept {
  return reinterpret_cast<std::uint8_t*>(s);
}
IOBuf* headerOf(HeapStorage* s) noexcept {
  return reinterpret_cast<IOBuf*>(blockBytes(s) + kHeaderOffset);
}
HeapStorage* storageOfHeader(void* header) noexcept {
  return reinterpret_cast<HeapStorage*>(static_cast<std::uint8_t*>(header) - kHeaderOffset);
}
HeapStorage* storageOfInfo(SharedInfo* info) noexcept {
  return reinterpret_cast<HeapStorage*>(reinterpret_cast<std::uint8_t*>(info) - kInfoOffset);
}

void tellAlloc(void* p, std::size_t n) noexcept {
  if (io_buf_alloc_cb != nullptr) {
    io_buf_alloc_cb(p, n);
  }
}
void tellFree(void* p, std::size_t n) noexcept {
  if (io_buf_free_cb != nullptr) {
    io_buf_free_cb(p, n);
  }
}

void sizedFree(void* p, std::size_t n) noexcept {
  if (sdallocx != nullptr && detail::usingJEMallocOrTCMalloc()) {
    sdallocx(p, n, 0);
  } else {
    std::free(p);
  }
}

[[noreturn]] void throwBadAlloc() {
  throw std::bad_alloc();
}

std::size_t checkedAdd(std::size_t a, std::size_t b) {
  if (a >= kMaxSize || b >= kMaxSize || a + b >= kMaxSize) {
    throwBadAlloc();
  }
  return a + b;
}

// Allocates a heap block of `size` bytes with its prefix written.
HeapStorage* allocBlock(std::size_t size, std::uint8_t useCount) {
  void* p = std::malloc(size);
  if (p == nullptr) {
    throwBadAlloc();
  }
  auto* s = static_cast<HeapStorage*>(p);
  s->prefix.magic = HeapPrefix::kHeapMagic;
  new (&s->prefix.useCount) std::atomic<std::uint8_t>(useCount);
  s->prefix.fromMemResource = 0;
  s->prefix.size = size <= std::numeric_limits<std::uint32_t>::max()
      ? static_cast<std::uint32_t>(size)
      : 0;
  tellAlloc(p, size);
  return s;
}

void noopFree(void*, void*) {}

// Runs `adopt`; when it throws, releases the caller's buffer first if asked.
template <class F>
auto adoptOrRelease(void* buf, IOBuf::FreeFunction freeFn, void* userData, bool freeOnError,
                    std::size_t capacity, std::size_t offset, std::size_t length, F&& adopt) {
  try {
    if (capacity >= kMaxSize || offset > capacity || length > capacity - offset) {
      throwBadAlloc();
    }
    return adopt();
  } catch (...) {
    if (freeOnError) {
      if (freeFn != nullptr) {
        freeFn(buf, userData);
      } else {
        std::free(buf);
      }
    }
    throw;
  }
}

void splitTailFree(void*, void* userData) {
  static_cast<IOBuf*>(userData)->~IOBuf();
}

void deleteString(void*, void* userData) {
  delete static_cast<std::string*>(userData);
}

} // namespace

// ---- blocks ----------------------------------------------------------------

void* IOBuf::operator new(std::size_t size) {
  std::size_t blockSize = size == sizeof(IOBuf) ? kHeapStorageSize
                                                : goodMallocSize(checkedAdd(size, kHeaderOffset));
  return headerOf(allocBlock(blockSize, 1));
}

void IOBuf::operator delete(void* ptr) noexcept {
  if (ptr != nullptr) {
    decrementStorageRefcount(storageOfHeader(ptr));
  }
}

void IOBuf::decrementStorageRefcount(HeapStorage* storage) noexcept {
  ZELKO_SAFE_CHECK(storage->prefix.magic == HeapPrefix::kHeapMagic);
  if (storage->prefix.useCount.load(std::memory_order_acquire) <= 1) {
    freeStorage(storage);
    return;
  }
  if (storage->prefix.useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    freeStorage(storage);
  }
}

void IOBuf::freeStorage(HeapStorage* storage) noexcept {
  storage->prefix.magic = 0;
  std::uint32_t const size = storage->prefix.size;
  if (size != 0) {
    tellFree(storage, size);
    sizedFree(storage, size);
  } else {
    std::free(storage);
  }
}

void IOBuf::SharedInfo::releaseStorage(IOBuf* buf, StorageType type, SharedInfo* info) noexcept {
  switch (type) {
    case StorageType::SEPARATE:
      delete info;
      break;
    case StorageType::HEAP_FULL: {
      HeapStorage* storage = storageOfInfo(info);
      if (headerOf(storage) == buf) {
        // That header still holds the block's other count.
        storage->prefix.useCount.store(1, std::memory_order_relaxed);
      } else {
        decrementStorageRefcount(storage);
      }
      break;
    }
    case StorageType::IN_BUFFER:
      break;
  }
}

// ---- external buffers ------------------------------------------------------

void IOBuf::allocExtBuffer(
    std::size_t minCapacity, std::uint8_t** bufReturn, SharedInfo** infoReturn,
    std::size_t* capacityReturn) {
  std::size_t const size = goodMallocSize(round8(checkedAdd(minCapacity, R)));
  auto* buf = static_cast<std::uint8_t*>(std::malloc(size));
  if (buf == nullptr) {
    throwBadAlloc();
  }
  initExtBuffer(buf, size, infoReturn, capacityReturn);
  (*infoReturn)->userData = reinterpret_cast<void*>(size);
  *bufReturn = buf;
  tellAlloc(buf, size);
}

void IOBuf::initExtBuffer(
    std::uint8_t* buf, std::size_t mallocSize, SharedInfo** infoReturn,
    std::size_t* capacityReturn) noexcept {
  std::uint8_t* infoStart = buf + mallocSize - R;
  *infoReturn = new (infoStart) SharedInfo(nullptr, nullptr, SharedInfo::StorageType::IN_BUFFER);
  *capacityReturn = mallocSize - R;
}

std::size_t IOBuf::goodSize(std::size_t minCapacity, CombinedOption option) {
  if (option == CombinedOption::COMBINED ||
      (option == CombinedOption::DEFAULT && minCapacity <= 1024)) {
    return goodMallocSize(checkedAdd(minCapacity, kFullSize)) - kFullSize;
  }
  return goodMallocSize(checkedAdd(round8(minCapacity), R)) - R;
}

std::size_t IOBuf::goodExtBufferSize(std::size_t minCapacity) {
  return goodMallocSize(round8(checkedAdd(minCapacity, R)));
}

// ---- creation --------------------------------------------------------------

std::unique_ptr<IOBuf> IOBuf::create(std::size_t capacity) {
  if (capacity <= 1024) {
    return createCombined(capacity);
  }
  if (detail::usingJEMallocOrTCMalloc()) {
    std::size_t const g = goodMallocSize(capacity);
    if (g < round8(checkedAdd(capacity, 0)) + R) {
      // The size class has no room for a trailing record: keep it apart.
      void* buf = checkedMalloc(g);
      return takeOwnershipImpl(
          buf, g, 0, 0, nullptr, reinterpret_cast<void*>(g), true, TakeOwnershipOption::STORE_SIZE);
    }
  }
  return createSeparate(capacity);
}

std::unique_ptr<IOBuf> IOBuf::createCombined(std::size_t capacity) {
  std::size_t const blockSize =
      capacity == 0 ? kFullSize : goodMallocSize(checkedAdd(capacity, kFullSize));
  HeapStorage* s = allocBlock(blockSize, 2);
  auto* info = new (blockBytes(s) + kInfoOffset)
      SharedInfo(noopFree, nullptr, SharedInfo::StorageType::HEAP_FULL);
  std::uint8_t* data = blockBytes(s) + kFullSize;
  auto* hdr = new (headerOf(s)) IOBuf(INTERNAL, info, data, blockSize - kFullSize, data, 0);
  return std::unique_ptr<IOBuf>(hdr);
}

std::unique_ptr<IOBuf> IOBuf::createSeparate(std::size_t capacity) {
  return std::unique_ptr<IOBuf>(new IOBuf(CREATE, capacity));
}

std::unique_ptr<IOBuf> IOBuf::createChain(std::size_t totalCapacity, std::size_t maxBufCapacity) {
  if (maxBufCapacity == 0 && totalCapacity > 0) {
    throw std::invalid_argument("IOBuf::createChain: maximum buffer capacity is 0");
  }
  auto out = create(std::min(totalCapacity, maxBufCapacity));
  std::size_t sum = out->capacity();
  while (sum < totalCapacity) {
    auto next = create(std::min(maxBufCapacity, totalCapacity - sum));
    sum += next->capacity();
    out->appendToChain(std::move(next));
  }
  return out;
}

IOBuf::IOBuf(CreateOp, std::size_t capacity) {
  allocExtBuffer(capacity, &buf_, &sharedInfo_, &capacity_);
  data_ = buf_;
}

IOBuf::IOBuf(CopyBufferOp, void const* buf, std::size_t size, std::size_t headroom,
             std::size_t minTailroom)
    : IOBuf(CREATE, checkedAdd(checkedAdd(headroom, size), minTailroom)) {
  data_ += headroom;
  if (size > 0) {
    std::memcpy(data_, buf, size);
  }
  length_ = size;
}

std::unique_ptr<IOBuf> IOBuf::takeOwnershipImpl(
    void* buf, std::size_t capacity, std::size_t offset, std::size_t length, FreeFunction freeFn,
    void* userData, bool freeOnError, TakeOwnershipOption option) {
  HeapStorage* s = adoptOrRelease(buf, freeFn, userData, freeOnError, capacity, offset, length,
                                  [] { return allocBlock(kFullSize, 2); });
  auto* info = new (blockBytes(s) + kInfoOffset)
      SharedInfo(freeFn, userData, SharedInfo::StorageType::HEAP_FULL);
  auto* b = static_cast<std::uint8_t*>(buf);
  auto* hdr = new (headerOf(s)) IOBuf(INTERNAL, info, b, capacity, b + offset, length);
  if (option == TakeOwnershipOption::STORE_SIZE && freeFn == nullptr && userData != nullptr) {
    tellAlloc(buf, capacity);
  }
  return std::unique_ptr<IOBuf>(hdr);
}

IOBuf::IOBuf(TakeOwnershipOp, void* buf, std::size_t capacity, std::size_t offset,
             std::size_t length, FreeFunction freeFn, void* userData, bool freeOnError)
    : length_(length),
      data_(static_cast<std::uint8_t*>(buf) + offset),
      capacity_(capacity),
      buf_(static_cast<std::uint8_t*>(buf)) {
  sharedInfo_ = adoptOrRelease(buf, freeFn, userData, freeOnError, capacity, offset, length,
                               [&] { return new SharedInfo(freeFn, userData); });
}

IOBuf::IOBuf(TakeOwnershipOp, SizedFree, void* buf, std::size_t capacity, std::size_t offset,
             std::size_t length, bool freeOnError)
    : length_(length),
      data_(static_cast<std::uint8_t*>(buf) + offset),
      capacity_(capacity),
      buf_(static_cast<std::uint8_t*>(buf)) {
  sharedInfo_ = adoptOrRelease(
      buf, nullptr, nullptr, freeOnError, capacity, offset, length,
      [&] { return new SharedInfo(nullptr, reinterpret_cast<void*>(capacity)); });
  if (capacity != 0) {
    tellAlloc(buf, capacity);
  }
}

std::unique_ptr<IOBuf> IOBuf::takeOwnershipIov(
    iovec const* vec, std::size_t count, FreeFunction freeFn, void* userData, bool freeOnError) {
  std::unique_ptr<IOBuf> result;
  for (std::size_t i = 0; i < count; ++i) {
    if (vec[i].iov_len == 0) {
      continue;
    }
    auto e = takeOwnershipImpl(
        vec[i].iov_base, vec[i].iov_len, 0, vec[i].iov_len, freeFn, userData, freeOnError);
    if (result) {
      result->appendToChain(std::move(e));
    } else {
      result = std::move(e);
    }
  }
  return result ? std::move(result) : createCombined(0);
}

std::unique_ptr<IOBuf> IOBuf::fromString(std::unique_ptr<std::string> s) {
  std::string* raw = s.release();
  std::size_t const size = raw->size();
  return takeOwnershipImpl(raw->data(), size, 0, size, deleteString, raw, true);
}

IOBuf::IOBuf(WrapBufferOp, void const* buf, std::size_t size) noexcept
    : length_(size),
      data_(static_cast<std::uint8_t*>(const_cast<void*>(buf))),
      capacity_(size),
      buf_(data_) {}

std::unique_ptr<IOBuf> IOBuf::wrapBuffer(void const* buf, std::size_t size) {
  return std::unique_ptr<IOBuf>(new IOBuf(WRAP_BUFFER, buf, size));
}

std::unique_ptr<IOBuf> IOBuf::wrapIov(iovec const* vec, std::size_t count) {
  std::unique_ptr<IOBuf> result;
  for (std::size_t i = 0; i < count; ++i) {
    if (vec[i].iov_len == 0) {
      continue;
    }
    auto e = wrapBuffer(vec[i].iov_base, vec[i].iov_len);
    if (result) {
      result->appendToChain(std::move(e));
    } else {
      result = std::move(e);
    }
  }
  return result ? std::move(result) : createCombined(0);
}

// ---- lifetime --------------------------------------------------------------

void IOBuf::takeFields(IOBuf& other) noexcept {
  length_ = std::exchange(other.length_, 0);
  data_ = std::exchange(other.data_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
  buf_ = std::exchange(other.buf_, nullptr);
  sharedInfo_ = std::exchange(other.sharedInfo_, nullptr);
  if (other.next_ != &other) {
    next_ = other.next_;
    prev_ = other.prev_;
    next_->prev_ = this;
    prev_->next_ = this;
    other.next_ = &other;
    other.prev_ = &other;
  } else {
    next_ = this;
    prev_ = this;
  }
}

IOBuf::IOBuf(IOBuf&& other) noexcept {
  takeFields(other);
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
  if (this != &other) {
    destroyChainTail();
    decrementRefcount();
    takeFields(other);
  }
  return *this;
}

IOBuf::IOBuf(IOBuf const& other) : IOBuf(other.cloneAsValue()) {}

IOBuf& IOBuf::operator=(IOBuf const& other) {
  if (this != &other) {
    *this = other.cloneAsValue();
  }
  return *this;
}

IOBuf::~IOBuf() {
  destroyChainTail();
  decrementRefcount();
}

void IOBuf::destroyChainTail() noexcept {
  while (next_ != this) {
    delete next_->unlink().release();
  }
}

void IOBuf::decrementRefcount() noexcept {
  SharedInfo* info = sharedInfo_;
  if (info == nullptr) {
    return;
  }
  if (info->refcount.load(std::memory_order_acquire) > 1 &&
      info->refcount.fetch_sub(1, std::memory_order_acq_rel) > 1) {
    return;
  }
  auto const type = info->storageType;
  freeExtBuffer();
  SharedInfo::releaseStorage(this, type, info);
}

void IOBuf::freeExtBuffer() noexcept {
  SharedInfo* info = sharedInfo_;
  SharedInfoObserverEntryBase* observers = std::exchange(info->observerListHead, nullptr);
  if (info->freeFn != nullptr) {
    info->freeFn(buf_, info->userData);
  } else if (info->userData != nullptr) {
    auto const size = reinterpret_cast<std::size_t>(info->userData);
    tellFree(buf_, size);
    sizedFree(buf_, size);
  } else {
    std::free(buf_);
  }
  SharedInfo::invokeAndDeleteEachObserver(
      observers, [](SharedInfoObserverEntryBase& e) { e.afterFreeExtBuffer(); });
}

// ---- chains ----------------------------------------------------------------

void IOBuf::appendToChain(std::unique_ptr<IOBuf>&& chain) noexcept {
  IOBuf* otherHead = chain.release();
  if (otherHead == nullptr) {
    return;
  }
  IOBuf* otherTail = otherHead->prev_;
  IOBuf* myPrev = prev_;
  myPrev->next_ = otherHead;
  otherHead->prev_ = myPrev;
  otherTail->next_ = this;
  prev_ = otherTail;
}

void IOBuf::insertAfterThisOne(std::unique_ptr<IOBuf>&& chain) noexcept {
  next_->appendToChain(std::move(chain));
}

std::unique_ptr<IOBuf> IOBuf::unlink() noexcept {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  next_ = this;
  prev_ = this;
  return std::unique_ptr<IOBuf>(this);
}

std::unique_ptr<IOBuf> IOBuf::pop() noexcept {
  IOBuf* rest = next_;
  if (rest == this) {
    return nullptr;
  }
  prev_->next_ = next_;
  next_->prev_ = prev_;
  next_ = this;
  prev_ = this;
  return std::unique_ptr<IOBuf>(rest);
}

std::unique_ptr<IOBuf> IOBuf::separateChain(IOBuf* head, IOBuf* tail) noexcept {
  head->prev_->next_ = tail->next_;
  tail->next_->prev_ = head->prev_;
  head->prev_ = tail;
  tail->next_ = head;
  return std::unique_ptr<IOBuf>(head);
}

std::size_t IOBuf::countChainElements() const noexcept {
  std::size_t n = 1;
  for (IOBuf const* c = next_; c != this; c = c->next_) {
    ++n;
  }
  return n;
}

std::size_t IOBuf::computeChainDataLength() const noexcept {
  std::size_t n = length_;
  for (IOBuf const* c = next_; c != this; c = c->next_) {
    n += c->length_;
  }
  return n;
}

std::size_t IOBuf::computeChainCapacity() const noexcept {
  std::size_t n = capacity_;
  for (IOBuf const* c = next_; c != this; c = c->next_) {
    n += c->capacity_;
  }
  return n;
}

namespace {

template <class Pred>
bool anyElement(IOBuf const* head, Pred pred) noexcept {
  IOBuf const* c = head;
  do {
    if (pred(*c)) {
      return true;
    }
    c = c->next();
  } while (c != head);
  return false;
}

} // namespace

bool IOBuf::empty() const noexcept {
  return !anyElement(this, [](IOBuf const& e) { return e.length() != 0; });
}

bool IOBuf::isShared() const noexcept {
  return anyElement(this, [](IOBuf const& e) { return e.isSharedOne(); });
}

bool IOBuf::isManaged() const noexcept {
  return !anyElement(this, [](IOBuf const& e) { return !e.isManagedOne(); });
}

void IOBuf::markExternallyShared() noexcept {
  IOBuf* c = this;
  do {
    if (c->sharedInfo_ != nullptr) {
      c->sharedInfo_->externallyShared = true;
    }
    c = c->next_;
  } while (c != this);
}

// ---- clones ----------------------------------------------------------------

IOBuf IOBuf::cloneOneAsValue() const {
  if (sharedInfo_ != nullptr) {
    sharedInfo_->refcount.fetch_add(1, std::memory_order_acq_rel);
  }
  return IOBuf(INTERNAL, sharedInfo_, buf_, capacity_, data_, length_);
}

std::unique_ptr<IOBuf> IOBuf::cloneOneImpl() const {
  return std::unique_ptr<IOBuf>(new IOBuf(cloneOneAsValue()));
}

std::unique_ptr<IOBuf> IOBuf::cloneImpl() const {
  auto head = cloneOneImpl();
  for (IOBuf const* c = next_; c != this; c = c->next_) {
    head->appendToChain(c->cloneOneImpl());
  }
  return head;
}

IOBuf IOBuf::cloneAsValue() const {
  IOBuf head = cloneOneAsValue();
  for (IOBuf const* c = next_; c != this; c = c->next_) {
    head.appendToChain(c->cloneOneImpl());
  }
  return head;
}

// ---- reshaping -------------------------------------------------------------

IOBuf IOBuf::cloneCoalescedAsValueWithHeadroomTailroom(
    std::size_t newHeadroom, std::size_t newTailroom) const {
  if (!isChained() && headroom() == newHeadroom) {
    std::size_t const tr = tailroom();
    if (tr == newTailroom) {
      return cloneOneAsValue();
    }
    if (tr > newTailroom) {
      std::size_t const fresh =
          goodMallocSize(round8(checkedAdd(checkedAdd(newHeadroom, length_), checkedAdd(newTailroom, R)))) -
          newHeadroom - length_ - R;
      if (tr <= fresh) {
        return cloneOneAsValue();
      }
    }
  }
  std::size_t const total = computeChainDataLength();
  IOBuf out(CREATE, checkedAdd(checkedAdd(newHeadroom, total), newTailroom));
  out.data_ += newHeadroom;
  for (ByteRange r : *this) {
    if (!r.empty()) {
      std::memcpy(out.data_ + out.length_, r.data(), r.size());
      out.length_ += r.size();
    }
  }
  return out;
}

IOBuf IOBuf::cloneCoalescedAsValue() const {
  return cloneCoalescedAsValueWithHeadroomTailroom(headroom(), prev_->tailroom());
}

std::unique_ptr<IOBuf> IOBuf::cloneCoalescedWithHeadroomTailroom(
    std::size_t newHeadroom, std::size_t newTailroom) const {
  return std::unique_ptr<IOBuf>(
      new IOBuf(cloneCoalescedAsValueWithHeadroomTailroom(newHeadroom, newTailroom)));
}

std::unique_ptr<IOBuf> IOBuf::cloneCoalesced() const {
  return std::unique_ptr<IOBuf>(new IOBuf(cloneCoalescedAsValue()));
}

void IOBuf::unshareOneSlow() {
  std::uint8_t* buf = nullptr;
  SharedInfo* info = nullptr;
  std::size_t actualCapacity = 0;
  allocExtBuffer(capacity_, &buf, &info, &actualCapacity);
  std::size_t const hr = headroom();
  if (length_ > 0) {
    std::memcpy(buf + hr, data_, length_);
  }
  decrementRefcount();
  sharedInfo_ = info;
  buf_ = buf;
  data_ = buf + hr;
}

void IOBuf::unshareChained() {
  if (isShared()) {
    coalesceSlow();
  }
}

void IOBuf::makeManagedChained() {
  IOBuf* c = this;
  do {
    if (!c->isManagedOne()) {
      c->unshareOneSlow();
    }
    c = c->next_;
  } while (c != this);
}

std::unique_ptr<IOBuf> IOBuf::maybeSplitTail() {
  if (isSharedOne()) {
    return nullptr;
  }
  IOBuf const* owner = this;
  if (sharedInfo_->freeFn == splitTailFree) {
    owner = static_cast<IOBuf const*>(sharedInfo_->userData);
  }
  HeapStorage* s = allocBlock(kSplitTailSize, 2);
  auto* keeper = new (blockBytes(s) + kKeeperOffset) IOBuf(owner->cloneOneAsValue());
  auto* info = new (blockBytes(s) + kInfoOffset)
      SharedInfo(splitTailFree, keeper, SharedInfo::StorageType::HEAP_FULL);
  std::size_t const tr = tailroom();
  std::uint8_t* tailBuf = writableTail();
  capacity_ -= tr;
  auto* hdr = new (headerOf(s)) IOBuf(INTERNAL, info, tailBuf, tr, tailBuf, 0);
  return std::unique_ptr<IOBuf>(hdr);
}

void IOBuf::coalesceSlow() {
  coalesceAndReallocate(headroom(), computeChainDataLength(), this, prev_->tailroom());
}

void IOBuf::coalesceSlow(std::size_t maxLength) {
  std::size_t newLength = 0;
  IOBuf* end = this;
  do {
    newLength += end->length_;
    end = end->next_;
  } while (newLength < maxLength && end != this);
  if (newLength < maxLength) {
    throw std::overflow_error("attempted to coalesce more data than available");
  }
  coalesceAndReallocate(headroom(), newLength, end, end->prev_->tailroom());
}

void IOBuf::coalesceAndReallocate(
    std::size_t newHeadroom, std::size_t newLength, IOBuf* end, std::size_t newTailroom) {
  std::uint8_t* buf = nullptr;
  SharedInfo* info = nullptr;
  std::size_t actualCapacity = 0;
  allocExtBuffer(
      checkedAdd(checkedAdd(newHeadroom, newLength), newTailroom), &buf, &info, &actualCapacity);
  std::uint8_t* p = buf + newHeadroom;
  IOBuf* c = this;
  do {
    if (c->length_ > 0) {
      std::memcpy(p, c->data_, c->length_);
      p += c->length_;
    }
    c = c->next_;
  } while (c != end);
  decrementRefcount();
  sharedInfo_ = info;
  buf_ = buf;
  capacity_ = actualCapacity;
  data_ = buf + newHeadroom;
  length_ = newLength;
  if (next_ != end) {
    separateChain(next_, end->prev_);  // the returned chain is destroyed here
  }
}

void IOBuf::reserveSlow(std::size_t minHeadroom, std::size_t minTailroom) {
  std::size_t const needed = checkedAdd(checkedAdd(length_, minHeadroom), minTailroom);
  if (capacity_ - length_ >= minHeadroom + minTailroom) {
    if (length_ > 0) {
      std::memmove(buf_ + minHeadroom, data_, length_);
    }
    data_ = buf_ + minHeadroom;
    return;
  }

  SharedInfo* const oldInfo = sharedInfo_;
  std::size_t const oldHeadroom = headroom();
  std::uint8_t* newBuffer = nullptr;
  std::size_t newAllocated = 0;
  std::size_t newHeadroom = 0;

  if (oldInfo != nullptr && oldInfo->freeFn == nullptr && oldHeadroom >= minHeadroom &&
      length_ > 0) {
    std::size_t const headSlack = oldHeadroom - minHeadroom;
    std::size_t const g = goodMallocSize(round8(checkedAdd(checkedAdd(headSlack, needed), R)));
    if (usingJEMalloc()) {
      if (4 * headSlack <= needed && capacity_ + R >= 4096) {
        std::size_t const oldSize = reinterpret_cast<std::size_t>(oldInfo->userData);
        if (detail::xallocx(buf_, g, 0) == g) {
          if (oldSize != 0) {
            tellFree(buf_, oldSize);
          }
          tellAlloc(buf_, g);
          newBuffer = buf_;
          newAllocated = g;
          newHeadroom = oldHeadroom;
        }
      }
    } else if (length_ >= 2 * (capacity_ - length_)) {
      auto const type = oldInfo->storageType;
      std::size_t const oldSize = reinterpret_cast<std::size_t>(oldInfo->userData);
      void* p = std::realloc(buf_, g);
      if (p == nullptr) {
        throwBadAlloc();
      }
      if (oldSize != 0) {
        tellFree(buf_, oldSize);
      }
      // The old record went with the old block when it lived inside it.
      if (type != SharedInfo::StorageType::IN_BUFFER) {
        SharedInfo::releaseStorage(this, type, oldInfo);
      }
      newBuffer = static_cast<std::uint8_t*>(p);
      newAllocated = g;
      newHeadroom = oldHeadroom;
      sharedInfo_ = nullptr;
    }
  }

  if (newBuffer == nullptr) {
    std::size_t const g = goodMallocSize(round8(checkedAdd(needed, R)));
    newBuffer = static_cast<std::uint8_t*>(checkedMalloc(g));
    if (length_ > 0) {
      std::memcpy(newBuffer + minHeadroom, data_, length_);
    }
    if (oldInfo != nullptr) {
      auto const type = oldInfo->storageType;
      freeExtBuffer();
      SharedInfo::releaseStorage(this, type, oldInfo);
    }
    newAllocated = g;
    newHeadroom = minHeadroom;
  } else if (newBuffer == buf_ && sharedInfo_ != nullptr) {
    // Grown in place: the old record is left behind inside the block.
    auto const type = oldInfo->storageType;
    if (type != SharedInfo::StorageType::IN_BUFFER) {
      SharedInfo::releaseStorage(this, type, oldInfo);
    }
  }

  SharedInfo* info = nullptr;
  std::size_t cap = 0;
  initExtBuffer(newBuffer, newAllocated, &info, &cap);
  sharedInfo_ = info;
  capacity_ = cap;
  buf_ = newBuffer;
  data_ = newBuffer + newHeadroom;
}

zqstring IOBuf::moveToZqString() {
  zqstring out;
  out.reserve(computeChainDataLength());
  for (ByteRange r : *this) {
    out.append(reinterpret_cast<char const*>(r.data()), r.size());
  }
  destroyChainTail();
  decrementRefcount();
  sharedInfo_ = nullptr;
  buf_ = nullptr;
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  return out;
}

// ---- export ----------------------------------------------------------------

void IOBuf::appendToIov(std::vector<iovec>* iov) const {
  IOBuf const* c = this;
  do {
    if (c->length_ > 0) {
      iov->push_back({const_cast<std::uint8_t*>(c->data_), c->length_});
    }
    c = c->next_;
  } while (c != this);
}

std::vector<iovec> IOBuf::getIov() const {
  std::vector<iovec> iov;
  iov.reserve(countChainElements());
  appendToIov(&iov);
  return iov;
}

IOBuf::FillIovResult IOBuf::fillIov(iovec* iov, std::size_t len) const noexcept {
  IOBuf const* c = this;
  std::size_t used = 0;
  std::size_t total = 0;
  while (used < len) {
    if (c->length_ > 0) {
      iov[used].iov_base = const_cast<std::uint8_t*>(c->data_);
      iov[used].iov_len = c->length_;
      total += c->length_;
      ++used;
    }
    c = c->next_;
    if (c == this) {
      return {used, total};
    }
  }
  return {0, 0};
}

// ---- content hash and order ------------------------------------------------

std::size_t IOBufHash::operator()(IOBuf const& buf) const noexcept {
  hash::SpookyHashV2 h;
  h.Init(0, 0);
  for (ByteRange r : buf) {
    if (!r.empty()) {
      h.Update(r.data(), r.size());
    }
  }
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  h.Final(&h1, &h2);
  return static_cast<std::size_t>(h1);
}

int IOBufCompare::impl(IOBuf const& a, IOBuf const& b) noexcept {
  auto ia = a.cbegin();
  auto ib = b.cbegin();
  ByteRange ra = *ia;
  ByteRange rb = *ib;
  for (;;) {
    while (ra.empty() && ia != a.cend()) {
      ++ia;
      ra = ia == a.cend() ? ByteRange() : *ia;
    }
    while (rb.empty() && ib != b.cend()) {
      ++ib;
      rb = ib == b.cend() ? ByteRange() : *ib;
    }
    if (ra.empty() || rb.empty()) {
      return ra.empty() ? (rb.empty() ? 0 : -1) : 1;
    }
    std::size_t const n = std::min(ra.size(), rb.size());
    int const c = std::memcmp(ra.data(), rb.data(), n);
    if (c != 0) {
      return c < 0 ? -1 : 1;
    }
    ra.advance(n);
    rb.advance(n);
  }
}

} // namespace zelko

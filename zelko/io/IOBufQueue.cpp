#include <zelko/io/IOBufQueue.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelko {

namespace {

constexpr std::size_t kPackingBudget = 4096;
constexpr std::size_t kMinAppendAlloc = 2000;
constexpr std::size_t kMaxAppendAlloc = 8000;

bool writable(IOBuf const* b) noexcept {
  return b != nullptr && !b->isSharedOne();
}

// Copies `src` into the tail's free room when it fits the budget and the
// room; false when it does not.
bool packInto(IOBuf* tail, IOBuf const* src, std::size_t& budget) noexcept {
  std::size_t const len = src->length();
  if (len > budget || len > tail->tailroom()) {
    return false;
  }
  if (len > 0) {
    std::memcpy(tail->writableTail(), src->data(), len);
    tail->append(len);
  }
  budget -= len;
  return true;
}

} // namespace

IOBufQueue::IOBufQueue() : IOBufQueue(Options{}) {}

IOBufQueue::IOBufQueue(Options options) : options_(options) {
  localCache_.attached = true;
}

IOBufQueue::IOBufQueue(IOBufQueue&& other) noexcept : options_(other.options_) {
  other.flushCache();
  other.takeBackCache();
  head_ = std::move(other.head_);
  chainLength_ = std::exchange(other.chainLength_, 0);
  tailStart_ = std::exchange(other.tailStart_, nullptr);
  localCache_.cachedBegin = std::exchange(other.localCache_.cachedBegin, nullptr);
  localCache_.cachedEnd = std::exchange(other.localCache_.cachedEnd, nullptr);
  localCache_.attached = true;
}

IOBufQueue& IOBufQueue::operator=(IOBufQueue&& other) noexcept {
  if (this != &other) {
    flushCache();
    takeBackCache();
    other.flushCache();
    other.takeBackCache();
    options_ = other.options_;
    head_ = std::move(other.head_);
    chainLength_ = std::exchange(other.chainLength_, 0);
    tailStart_ = std::exchange(other.tailStart_, nullptr);
    localCache_.cachedBegin = std::exchange(other.localCache_.cachedBegin, nullptr);
    localCache_.cachedEnd = std::exchange(other.localCache_.cachedEnd, nullptr);
  }
  return *this;
}

IOBufQueue::~IOBufQueue() {
  if (cachePtr_ != &localCache_) {
    // A detached appender must never write into buffers freed below.
    cachePtr_->cachedBegin = nullptr;
    cachePtr_->cachedEnd = nullptr;
    cachePtr_->attached = false;
  }
}

void IOBufQueue::takeBackCache() noexcept {
  if (cachePtr_ == &localCache_) {
    return;
  }
  localCache_.cachedBegin = std::exchange(cachePtr_->cachedBegin, nullptr);
  localCache_.cachedEnd = std::exchange(cachePtr_->cachedEnd, nullptr);
  cachePtr_->attached = false;
  localCache_.attached = true;
  cachePtr_ = &localCache_;
}

void IOBufQueue::attachCache(WritableRangeCacheData* cache) noexcept {
  if (cachePtr_ == cache) {
    return;
  }
  cache->cachedBegin = std::exchange(cachePtr_->cachedBegin, nullptr);
  cache->cachedEnd = std::exchange(cachePtr_->cachedEnd, nullptr);
  cachePtr_->attached = false;
  cache->attached = true;
  cachePtr_ = cache;
}

void IOBufQueue::WritableRangeCache::reset(IOBufQueue* queue) noexcept {
  // A queue that died or moved has already detached this range.
  if (queue_ != nullptr && data_.attached) {
    queue_->flushCache();
    queue_->takeBackCache();
  }
  data_ = {};
  queue_ = queue;
}

void IOBufQueue::WritableRangeCache::appendSlow(std::size_t n) noexcept {
  if (queue_ != nullptr) {
    queue_->postallocate(n);
  }
}

void IOBufQueue::flushCache() const noexcept {
  std::uint8_t* const cachedBegin = cachePtr_->cachedBegin;
  if (tailStart_ != cachedBegin) {
    std::size_t const n = std::size_t(cachedBegin - tailStart_);
    head_->prev()->append(n);
    chainLength_ += n;
    tailStart_ = cachedBegin;
  }
}

void IOBufQueue::updateWritableTailCache() noexcept {
  IOBuf* tail = head_ ? head_->prev() : nullptr;
  if (writable(tail)) {
    tailStart_ = tail->writableTail();
    cachePtr_->cachedBegin = tailStart_;
    cachePtr_->cachedEnd = tail->writableBuffer() + tail->capacity();
  } else {
    tailStart_ = nullptr;
    cachePtr_->cachedBegin = nullptr;
    cachePtr_->cachedEnd = nullptr;
  }
}

void IOBufQueue::linkAtEnd(std::unique_ptr<IOBuf>&& buf) noexcept {
  if (head_) {
    head_->appendToChain(std::move(buf));
  } else {
    head_ = std::move(buf);
  }
}

void IOBufQueue::appendToChainWithPacking(
    std::unique_ptr<IOBuf>& dst, std::unique_ptr<IOBuf>&& src, bool pack) noexcept {
  if (!dst) {
    dst = std::move(src);
    return;
  }
  IOBuf* tail = dst->prev();
  if (pack && writable(tail)) {
    std::size_t budget = kPackingBudget;
    while (src && packInto(tail, src.get(), budget)) {
      auto rest = src->pop();
      src = std::move(rest);
    }
  }
  if (src) {
    dst->appendToChain(std::move(src));
  }
}

void IOBufQueue::maybeReuseTail(IOBuf* oldTail) {
  if (!writable(oldTail) || oldTail->tailroom() == 0) {
    return;
  }
  IOBuf* newTail = head_->prev();
  if (newTail == oldTail) {
    return;
  }
  if (writable(newTail) && newTail->tailroom() >= oldTail->tailroom()) {
    return;
  }
  if (oldTail->length() == 0) {
    std::unique_ptr<IOBuf> old;
    if (oldTail == head_.get()) {
      auto rest = head_->pop();
      old = std::move(head_);
      head_ = std::move(rest);
    } else {
      old = oldTail->unlink();
    }
    head_->appendToChain(std::move(old));
  } else if (auto room = oldTail->maybeSplitTail()) {
    head_->appendToChain(std::move(room));
  }
}

void IOBufQueue::append(std::unique_ptr<IOBuf>&& buf, bool pack, bool allowTailReuse) {
  if (!buf) {
    return;
  }
  flushCache();
  CacheUpdater updater{this};
  IOBuf* oldTail = head_ ? head_->prev() : nullptr;
  if (options_.cacheChainLength) {
    chainLength_ += buf->computeChainDataLength();
  }
  appendToChainWithPacking(head_, std::move(buf), pack);
  if (allowTailReuse) {
    maybeReuseTail(oldTail);
  }
}

void IOBufQueue::append(IOBuf const& buf, bool pack, bool allowTailReuse) {
  if (!head_ || !pack) {
    append(buf.clone(), pack, allowTailReuse);
    return;
  }
  flushCache();
  CacheUpdater updater{this};
  IOBuf* oldTail = head_->prev();
  if (options_.cacheChainLength) {
    chainLength_ += buf.computeChainDataLength();
  }
  IOBuf const* src = &buf;
  bool done = false;
  IOBuf* tail = head_->prev();
  if (writable(tail)) {
    std::size_t budget = kPackingBudget;
    while (packInto(tail, src, budget)) {
      src = src->next();
      if (src == &buf) {
        done = true;
        break;
      }
    }
  }
  if (!done) {
    do {
      head_->appendToChain(src->cloneOne());
      src = src->next();
    } while (src != &buf);
  }
  if (allowTailReuse) {
    maybeReuseTail(oldTail);
  }
}

void IOBufQueue::append(IOBuf&& buf, bool pack, bool allowTailReuse) {
  append(std::unique_ptr<IOBuf>(new IOBuf(std::move(buf))), pack, allowTailReuse);
}

void IOBufQueue::append(IOBufQueue& other, bool pack, bool allowTailReuse) {
  if (!other.head_ || &other == this) {
    return;
  }
  flushCache();
  other.flushCache();
  CacheUpdater updater{this};
  CacheUpdater otherUpdater{&other};
  if (options_.cacheChainLength) {
    chainLength_ += other.options_.cacheChainLength ? other.chainLength_
                                                    : other.head_->computeChainDataLength();
  }
  IOBuf* oldTail = head_ ? head_->prev() : nullptr;
  appendToChainWithPacking(head_, std::move(other.head_), pack);
  other.chainLength_ = 0;
  if (allowTailReuse) {
    maybeReuseTail(oldTail);
  }
}

void IOBufQueue::append(void const* buf, std::size_t len) {
  flushCache();
  CacheUpdater updater{this};
  auto const* src = static_cast<std::uint8_t const*>(buf);
  while (len > 0) {
    IOBuf* tail = head_ ? head_->prev() : nullptr;
    if (writable(tail) && tail->tailroom() > 0) {
      std::size_t const n = std::min(len, tail->tailroom());
      std::memcpy(tail->writableTail(), src, n);
      tail->append(n);
      chainLength_ += n;
      src += n;
      len -= n;
      continue;
    }
    linkAtEnd(IOBuf::create(std::min(std::max(len, kMinAppendAlloc), kMaxAppendAlloc)));
  }
}

void IOBufQueue::wrapBuffer(void const* buf, std::size_t len, std::size_t blockSize) {
  if (blockSize == 0 && len > 0) {
    throw std::invalid_argument("IOBufQueue::wrapBuffer: block size is 0");
  }
  auto const* p = static_cast<std::uint8_t const*>(buf);
  while (len > 0) {
    std::size_t const n = std::min(len, blockSize);
    append(IOBuf::wrapBuffer(p, n), false, false);
    p += n;
    len -= n;
  }
}

std::pair<void*, std::size_t> IOBufQueue::preallocateSlow(
    std::size_t min, std::size_t newAllocationSize, std::size_t max) {
  flushCache();
  CacheUpdater updater{this};
  linkAtEnd(IOBuf::create(std::max(min, newAllocationSize)));
  updateWritableTailCache();
  std::size_t const room = std::size_t(cachePtr_->cachedEnd - cachePtr_->cachedBegin);
  return {cachePtr_->cachedBegin, std::min(room, max)};
}

std::unique_ptr<IOBuf> IOBufQueue::split(std::size_t n, bool throwOnUnderflow, bool pack) {
  flushCache();
  CacheUpdater updater{this};
  std::unique_ptr<IOBuf> result;
  while (n > 0) {
    if (!head_) {
      if (throwOnUnderflow) {
        throw std::underflow_error("Attempt to remove more bytes than are present in IOBufQueue");
      }
      break;
    }
    std::size_t const len = head_->length();
    if (len <= n) {
      n -= len;
      chainLength_ -= len;
      auto rest = head_->pop();
      appendToChainWithPacking(result, std::move(head_), pack);
      head_ = std::move(rest);
    } else {
      auto clone = head_->cloneOne();
      clone->trimEnd(len - n);
      appendToChainWithPacking(result, std::move(clone), pack);
      head_->trimStart(n);
      chainLength_ -= n;
      break;
    }
  }
  if (!result) {
    return IOBuf::create(0);
  }
  return result;
}

std::size_t IOBufQueue::trimAtMost(std::size_t n, bool fromFront) {
  flushCache();
  CacheUpdater updater{this};
  std::size_t trimmed = 0;
  while (head_) {
    IOBuf* e = fromFront ? head_.get() : head_->prev();
    std::size_t const len = e->length();
    std::size_t const cut = std::min(len, n);
    n -= cut;
    trimmed += cut;
    chainLength_ -= cut;
    if (cut < len) {
      if (fromFront) {
        e->trimStart(cut);
      } else {
        e->trimEnd(cut);
      }
      break;
    }
    // Whole elements go, empty ones included.
    if (e == head_.get()) {
      auto rest = head_->pop();
      head_ = std::move(rest);
    } else {
      e->unlink();  // the returned owner destroys it
    }
  }
  return trimmed;
}

std::size_t IOBufQueue::trimStartAtMost(std::size_t n) {
  return trimAtMost(n, true);
}

void IOBufQueue::trimStart(std::size_t n) {
  if (trimStartAtMost(n) != n) {
    throw std::underflow_error("Attempt to trim more bytes than are present in IOBufQueue");
  }
}

std::size_t IOBufQueue::trimEndAtMost(std::size_t n) {
  return trimAtMost(n, false);
}

void IOBufQueue::trimEnd(std::size_t n) {
  if (trimEndAtMost(n) != n) {
    throw std::underflow_error("Attempt to trim more bytes than are present in IOBufQueue");
  }
}

std::unique_ptr<IOBuf> IOBufQueue::pop_front() {
  flushCache();
  CacheUpdater updater{this};
  if (!head_) {
    return nullptr;
  }
  chainLength_ -= head_->length();
  auto rest = head_->pop();
  auto out = std::move(head_);
  head_ = std::move(rest);
  return out;
}

void IOBufQueue::clearAndTryReuseLargestBuffer() {
  flushCache();
  CacheUpdater updater{this};
  std::unique_ptr<IOBuf> best;
  while (head_) {
    auto rest = head_->pop();
    auto cur = std::move(head_);
    head_ = std::move(rest);
    if (writable(cur.get()) && (!best || cur->capacity() > best->capacity())) {
      best = std::move(cur);
    }
  }
  if (best) {
    best->clear();
    head_ = std::move(best);
  }
  chainLength_ = 0;
}

void IOBufQueue::gather(std::size_t maxLength) {
  flushCache();
  CacheUpdater updater{this};
  if (head_ && head_->isChained() && head_->length() < maxLength) {
    head_->coalesceSlow(maxLength);
  }
}

void IOBufQueue::prepend(void const* buf, std::size_t n) {
  flushCache();
  // Headroom of a shared head may hold bytes another chain still reads
  // (the front of an earlier split), so it is never written.
  if (!head_ || head_->headroom() < n || (n > 0 && head_->isSharedOne())) {
    throw std::overflow_error("Not enough room to prepend");
  }
  if (n > 0) {
    std::memcpy(head_->writableData() - n, buf, n);
  }
  head_->prepend(n);
  chainLength_ += n;
}

void IOBufQueue::markPrepended(std::size_t n) {
  if (n == 0) {
    return;
  }
  flushCache();
  if (!head_ || head_->headroom() < n) {
    throw std::overflow_error("Not enough room to prepend");
  }
  head_->prepend(n);
  chainLength_ += n;
}

std::pair<void*, std::size_t> IOBufQueue::headroom() {
  if (!head_) {
    return {nullptr, 0};
  }
  return {head_->writableBuffer(), head_->headroom()};
}

std::unique_ptr<IOBuf> IOBufQueue::move() {
  flushCache();
  CacheUpdater updater{this};
  chainLength_ = 0;
  return std::move(head_);
}

std::size_t IOBufQueue::chainLength() const {
  if (!options_.cacheChainLength) {
    throw std::invalid_argument("IOBufQueue: chain length not cached");
  }
  return chainLength_ + std::size_t(cachePtr_->cachedBegin - tailStart_);
}

void IOBufQueue::appendToString(std::string& out) const {
  if (!head_) {
    return;
  }
  std::size_t const pending = std::size_t(cachePtr_->cachedBegin - tailStart_);
  std::size_t const len =
      options_.cacheChainLength ? chainLength_ : head_->computeChainDataLength();
  out.reserve(out.size() + len + pending);
  for (ByteRange r : *head_) {
    out.append(reinterpret_cast<char const*>(r.data()), r.size());
  }
  if (pending > 0) {
    out.append(reinterpret_cast<char const*>(tailStart_), pending);
  }
}

} // namespace zelko

// IOBufQueue: a growable byte queue over an IOBuf chain. Writers append at
// the tail (copying small pieces into free room, linking whole chains, or
// writing straight into the tail through a cursor appender); readers take
// bytes from the front by splitting, trimming or popping.
//   zelko::IOBufQueue q(zelko::IOBufQueue::cacheChainLength());
//   q.append("header", 6);
//   auto msg = q.split(4);          // first 4 bytes as their own chain
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <zelko/Portability.h>
#include <zelko/io/IOBuf.h>

namespace zelko {

namespace io {
class QueueAppender;
} // namespace io

class IOBufQueue {
 public:
  struct Options {
    // Keep chainLength() exact for every operation.
    bool cacheChainLength{false};
  };
  static Options cacheChainLength() {
    Options o;
    o.cacheChainLength = true;
    return o;
  }

  // A window on the tail's free room; bytes written between the queue's last
  // synchronisation and cachedBegin are committed lazily.
  struct WritableRangeCacheData {
    std::uint8_t* cachedBegin{nullptr};
    std::uint8_t* cachedEnd{nullptr};
    bool attached{false};
  };

  IOBufQueue();
  explicit IOBufQueue(Options options);

  // A writer's own window on the queue's tail room: write at writableData(),
  // then append(n). It becomes the queue's active cache when it writes, and
  // hands the range back when it dies; bytes count as queued at once.
  class WritableRangeCache {
   public:
    explicit WritableRangeCache(IOBufQueue* queue = nullptr) noexcept : queue_(queue) {}
    WritableRangeCache(WritableRangeCache const&) = delete;
    WritableRangeCache& operator=(WritableRangeCache const&) = delete;
    ~WritableRangeCache() { reset(nullptr); }

    // Binds to another queue (or none), giving the old one its range back.
    void reset(IOBufQueue* queue) noexcept;
    IOBufQueue* queue() const noexcept { return queue_; }

    // The tail's free room, taking the range over first when needed.
    std::uint8_t* writableData() noexcept {
      fillCache();
      return data_.cachedBegin;
    }
    std::size_t length() noexcept {
      fillCache();
      return std::size_t(data_.cachedEnd - data_.cachedBegin);
    }
    // Commits n bytes written at writableData().
    void append(std::size_t n) noexcept {
      if (ZELKO_LIKELY(data_.attached)) {
        data_.cachedBegin += n;
      } else {
        appendSlow(n);
      }
    }
    // Commits n bytes through whichever cache is now the queue's active one.
    void appendSlow(std::size_t n) noexcept;

   private:
    void fillCache() noexcept {
      if (ZELKO_UNLIKELY(!data_.attached) && queue_ != nullptr) {
        queue_->attachCache(&data_);
      }
    }

    WritableRangeCacheData data_;
    IOBufQueue* queue_;
  };
  IOBufQueue(IOBufQueue&& other) noexcept;
  IOBufQueue& operator=(IOBufQueue&& other) noexcept;
  IOBufQueue(IOBufQueue const&) = delete;
  IOBufQueue& operator=(IOBufQueue const&) = delete;
  ~IOBufQueue();

  // Links `buf` at the end; with pack, small leading elements are copied
  // into the tail's free room instead (up to 4096 bytes per call).
  void append(std::unique_ptr<IOBuf>&& buf, bool pack = false, bool allowTailReuse = false);
  // Appends a shared clone of `buf`'s chain.
  void append(IOBuf const& buf, bool pack = false, bool allowTailReuse = false);
  void append(IOBuf&& buf, bool pack = false, bool allowTailReuse = false);
  // Moves every byte of `other` to the end of this queue.
  void append(IOBufQueue& other, bool pack = false, bool allowTailReuse = false);
  void append(IOBufQueue&& other, bool pack = false, bool allowTailReuse = false) {
    append(other, pack, allowTailReuse);
  }
  // Copies bytes into the tail, adding buffers of 2000 to 8000 bytes.
  void append(void const* buf, std::size_t len);
  void append(StringPiece sp) { append(sp.data(), sp.size()); }

  // Appends unmanaged elements of at most blockSize bytes over caller memory.
  void wrapBuffer(void const* buf, std::size_t len, std::size_t blockSize = std::size_t(1) << 31);

  // Free room at the tail of at least `min` bytes (at most `max` reported),
  // adding a buffer of max(min, newAllocationSize) when the tail lacks it.
  std::pair<void*, std::size_t> preallocate(
      std::size_t min, std::size_t newAllocationSize,
      std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::size_t const room = std::size_t(cachePtr_->cachedEnd - cachePtr_->cachedBegin);
    if (head_ && room >= min) {
      return {cachePtr_->cachedBegin, room < max ? room : max};
    }
    return preallocateSlow(min, newAllocationSize, max);
  }
  std::pair<void*, std::size_t> preallocateSlow(
      std::size_t min, std::size_t newAllocationSize, std::size_t max);
  // Commits n bytes written into the room preallocate returned.
  void postallocate(std::size_t n) noexcept { cachePtr_->cachedBegin += n; }

  // Removes the first n bytes and returns them (an empty buffer for 0).
  // Throws std::underflow_error when fewer are queued; the queue is then empty.
  std::unique_ptr<IOBuf> split(std::size_t n, bool pack = false) { return split(n, true, pack); }
  // As split, returning what there is when fewer bytes are queued.
  std::unique_ptr<IOBuf> splitAtMost(std::size_t n, bool pack = false) {
    return split(n, false, pack);
  }
  std::unique_ptr<IOBuf> split(std::size_t n, bool throwOnUnderflow, bool pack);

  // Drop bytes from the front/back; the plain forms throw std::underflow_error
  // when fewer are queued, the AtMost forms return how many were dropped.
  void trimStart(std::size_t n);
  std::size_t trimStartAtMost(std::size_t n);
  void trimEnd(std::size_t n);
  std::size_t trimEndAtMost(std::size_t n);

  // Removes and returns the first element, null when empty.
  std::unique_ptr<IOBuf> pop_front();
  // Empties the queue, keeping its largest writable buffer for later writes.
  void clearAndTryReuseLargestBuffer();
  // Makes the first maxLength bytes contiguous; std::overflow_error when fewer are queued.
  void gather(std::size_t maxLength);

  // Copies bytes into the head's headroom; std::overflow_error when it is
  // too small or the head's bytes are shared.
  void prepend(void const* buf, std::size_t n);
  // Counts n bytes the caller wrote into the head's headroom as data.
  void markPrepended(std::size_t n);
  // The head's headroom (buffer start and size); (null, 0) without head.
  std::pair<void*, std::size_t> headroom();

  // The queued chain, null when empty; valid until the queue changes.
  IOBuf const* front() const {
    flushCache();
    return head_.get();
  }
  // Takes the whole chain out of the queue.
  std::unique_ptr<IOBuf> move();
  bool empty() const {
    return (!head_ || head_->empty()) && cachePtr_->cachedBegin == tailStart_;
  }
  // Queued bytes; std::invalid_argument unless the chain length is cached.
  std::size_t chainLength() const;
  // Appends every queued byte, uncommitted ones included.
  void appendToString(std::string& out) const;

  Options const& options() const noexcept { return options_; }

 private:
  friend class io::QueueAppender;

  // Commits bytes written through the active cache.
  void flushCache() const noexcept;
  // Points the active cache at the tail's free room, or clears it.
  void updateWritableTailCache() noexcept;
  // Hands an external active cache's range back to localCache_.
  void takeBackCache() noexcept;
  // Makes `cache` the active cache, moving the current range into it.
  void attachCache(WritableRangeCacheData* cache) noexcept;
  void appendToChainWithPacking(
      std::unique_ptr<IOBuf>& dst, std::unique_ptr<IOBuf>&& src, bool pack) noexcept;
  void maybeReuseTail(IOBuf* oldTail);
  void linkAtEnd(std::unique_ptr<IOBuf>&& buf) noexcept;
  std::size_t trimAtMost(std::size_t n, bool fromFront);

  struct CacheUpdater {
    IOBufQueue* q;
    ~CacheUpdater() { q->updateWritableTailCache(); }
  };

  Options options_;
  std::unique_ptr<IOBuf> head_;
  mutable std::uint8_t* tailStart_{nullptr};
  WritableRangeCacheData* cachePtr_{&localCache_};
  WritableRangeCacheData localCache_;
  mutable std::size_t chainLength_{0};
};

} // namespace zelko

// Cursors walk an IOBuf chain as one contiguous byte sequence.
//
// Cursor reads typed values, byte runs, peeks and skips, optionally bounded;
// reading past the end (or the bound) throws std::out_of_range("underflow")
// and never touches memory outside the chain's data:
//   zelko::io::Cursor c(buf.get());
//   uint32_t len = c.readBE<uint32_t>();
//   c.pull(out, len);
// QueueAppender writes typed values and byte runs at the tail of an
// IOBufQueue, adding buffers of doubling size when the tail is full.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <zelko/Portability.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/IOBufQueue.h>

namespace zelko::io {

namespace detail {

template <class T>
inline T byteSwap(T v) noexcept {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::make_unsigned_t<std::conditional_t<
        std::is_floating_point_v<T>,
        std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, T>>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    if constexpr (sizeof(T) == 2) {
      u = static_cast<U>(__builtin_bswap16(u));
    } else if constexpr (sizeof(T) == 4) {
      u = __builtin_bswap32(u);
    } else {
      u = __builtin_bswap64(u);
    }
    std::memcpy(&v, &u, sizeof u);
    return v;
  }
}

template <class T>
inline T fromBigEndian(T v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return byteSwap(v);
  } else {
    return v;
  }
}
template <class T>
inline T fromLittleEndian(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    return byteSwap(v);
  } else {
    return v;
  }
}

[[noreturn]] void throwCursorUnderflow();

} // namespace detail

// Shared implementation of the cursors; BufType is IOBuf or const IOBuf.
template <class Derived, class BufType>
class CursorBase {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit CursorBase(BufType* buf) noexcept : crtBuf_(buf), buffer_(buf) {
    if (buf != nullptr) {
      crtBegin_ = crtPos_ = buf->data();
      crtEnd_ = buf->tail();
    }
  }
  // A cursor that may consume at most `len` bytes of the chain.
  CursorBase(BufType* buf, std::size_t len) noexcept : crtBuf_(buf), buffer_(buf) {
    remainingLen_ = len;
    if (buf != nullptr) {
      crtBegin_ = crtPos_ = buf->data();
      crtEnd_ = buf->tail();
      clipToBound();
    } else {
      remainingLen_ = 0;
    }
  }

  // Position within the chain.
  std::size_t getCurrentPosition() const noexcept {
    return absolutePos_ + std::size_t(crtPos_ - crtBegin_);
  }
  // Bytes readable in the current element without moving on.
  std::size_t length() const noexcept { return std::size_t(crtEnd_ - crtPos_); }
  std::uint8_t const* data() const noexcept { return crtPos_; }

  bool isAtEnd() const noexcept {
    if (crtPos_ != crtEnd_) {
      return false;
    }
    if (remainingLen_ == 0 || crtBuf_ == nullptr) {
      return true;
    }
    for (BufType* b = crtBuf_->next(); b != buffer_; b = b->next()) {
      if (b->length() > 0) {
        return false;
      }
    }
    return true;
  }

  template <class T>
  T read() {
    static_assert(std::is_arithmetic_v<T>, "cursors read integers and floating point values");
    if (ZELKO_LIKELY(length() >= sizeof(T))) {
      T v;
      std::memcpy(&v, crtPos_, sizeof(T));
      crtPos_ += sizeof(T);
      return v;
    }
    return readSlow<T>();
  }
  template <class T>
  T readBE() {
    return detail::fromBigEndian(read<T>());
  }
  template <class T>
  T readLE() {
    return detail::fromLittleEndian(read<T>());
  }

  // Copies exactly len bytes; throws std::out_of_range("underflow") when
  // fewer remain (those are consumed).
  void pull(void* buf, std::size_t len) {
    if (ZELKO_LIKELY(length() >= len)) {
      if (len > 0) {
        std::memcpy(buf, crtPos_, len);
        crtPos_ += len;
      }
      return;
    }
    pullSlow(buf, len);
  }
  // Copies up to len bytes; returns how many.
  std::size_t pullAtMost(void* buf, std::size_t len) {
    if (ZELKO_LIKELY(length() > len)) {
      if (len > 0) {
        std::memcpy(buf, crtPos_, len);
        crtPos_ += len;
      }
      return len;
    }
    return pullAtMostSlow(buf, len);
  }
  void skip(std::size_t len) {
    if (ZELKO_LIKELY(length() > len)) {
      crtPos_ += len;
      return;
    }
    skipSlow(len);
  }
  std::size_t skipAtMost(std::size_t len) {
    if (ZELKO_LIKELY(length() > len)) {
      crtPos_ += len;
      return len;
    }
    return skipAtMostSlow(len);
  }
  // The readable bytes of the current element, moving past empty ones;
  // empty only at the end of the chain or of the bound.
  ByteRange peekBytes() {
    if (ZELKO_UNLIKELY(crtPos_ == crtEnd_)) {
      return peekBytesSlow();
    }
    return ByteRange(crtPos_, length());
  }

  template <class T>
  ZELKO_NOINLINE T readSlow() {
    T v{};
    pullSlow(&v, sizeof(T));
    return v;
  }
  void pullSlow(void* buf, std::size_t len) {
    if (pullAtMostSlow(buf, len) != len) {
      detail::throwCursorUnderflow();
    }
  }
  ZELKO_NOINLINE std::size_t pullAtMostSlow(void* buf, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t copied = 0;
    for (;;) {
      std::size_t const avail = length();
      if (avail >= len) {
        if (len > 0) {
          std::memcpy(p, crtPos_, len);
          crtPos_ += len;
        }
        copied += len;
        if (crtPos_ == crtEnd_) {
          tryAdvanceBuffer();
        }
        return copied;
      }
      if (avail > 0) {
        std::memcpy(p, crtPos_, avail);
        p += avail;
        copied += avail;
        len -= avail;
      }
      crtPos_ = crtEnd_;
      if (!tryAdvanceBuffer()) {
        return copied;
      }
    }
  }
  void skipSlow(std::size_t len) {
    if (skipAtMostSlow(len) != len) {
      detail::throwCursorUnderflow();
    }
  }
  ZELKO_NOINLINE std::size_t skipAtMostSlow(std::size_t len) {
    std::size_t avail = length();
    if (len <= avail) {
      crtPos_ += len;
      if (crtPos_ == crtEnd_) {
        tryAdvanceBuffer();
      }
      return len;
    }
    std::size_t skipped = avail;
    len -= avail;
    crtPos_ = crtEnd_;
    while (tryAdvanceBuffer()) {
      avail = length();
      if (len <= avail) {
        crtPos_ += len;
        skipped += len;
        if (crtPos_ == crtEnd_) {
          tryAdvanceBuffer();
        }
        return skipped;
      }
      skipped += avail;
      len -= avail;
      crtPos_ = crtEnd_;
    }
    return skipped;
  }
  ZELKO_NOINLINE ByteRange peekBytesSlow() {
    while (crtPos_ == crtEnd_ && tryAdvanceBuffer()) {
    }
    return ByteRange(crtPos_, length());
  }

 protected:
  // Moves into the next element when the chain and the bound allow.
  bool tryAdvanceBuffer() noexcept {
    if (crtBuf_ == nullptr) {
      return false;
    }
    BufType* next = crtBuf_->next();
    if (next == buffer_ || remainingLen_ == 0) {
      crtPos_ = crtEnd_;
      return false;
    }
    absolutePos_ += std::size_t(crtEnd_ - crtBegin_);
    crtBuf_ = next;
    crtBegin_ = crtPos_ = next->data();
    crtEnd_ = next->tail();
    clipToBound();
    return true;
  }

  void clipToBound() noexcept {
    if (remainingLen_ != kUnbounded) {
      std::size_t const avail = std::size_t(crtEnd_ - crtBegin_);
      if (remainingLen_ < avail) {
        crtEnd_ = crtBegin_ + remainingLen_;
      }
      remainingLen_ -= std::size_t(crtEnd_ - crtBegin_);
    }
  }

  BufType* crtBuf_{nullptr};
  BufType* buffer_{nullptr};
  std::uint8_t const* crtBegin_{nullptr};
  std::uint8_t const* crtEnd_{nullptr};
  std::uint8_t const* crtPos_{nullptr};
  std::size_t absolutePos_{0};
  std::size_t remainingLen_{kUnbounded};
};

// The read-only cursor.
class Cursor : public CursorBase<Cursor, IOBuf const> {
 public:
  explicit Cursor(IOBuf const* buf) noexcept : CursorBase(buf) {}
  Cursor(IOBuf const* buf, std::size_t len) noexcept : CursorBase(buf, len) {}
};

// Appends to an IOBufQueue through the queue's writable-range cache.
class QueueAppender {
 public:
  QueueAppender(IOBufQueue* queue, std::size_t growth,
                std::size_t maxGrowth = std::numeric_limits<std::size_t>::max()) {
    reset(queue, growth, maxGrowth);
  }
  QueueAppender(QueueAppender const&) = delete;
  QueueAppender& operator=(QueueAppender const&) = delete;
  ~QueueAppender() { reset(nullptr, 0, 0); }

  // Binds to `queue` (or none), giving the previous queue its range back.
  void reset(IOBufQueue* queue, std::size_t growth, std::size_t maxGrowth);

  std::uint8_t* writableData() noexcept { return cache_.cachedBegin; }
  std::size_t length() const noexcept { return std::size_t(cache_.cachedEnd - cache_.cachedBegin); }
  // Commits n bytes written at writableData().
  void append(std::size_t n) noexcept { cache_.cachedBegin += n; }

  // Makes at least n writable bytes available at writableData().
  void ensure(std::size_t n) {
    if (ZELKO_UNLIKELY(length() < n || !cache_.attached)) {
      ensureSlowNoinline(n);
    }
  }

  template <class T>
  void write(T value) {
    static_assert(std::is_arithmetic_v<T>, "appenders write integers and floating point values");
    if (ZELKO_UNLIKELY(length() < sizeof(T) || !cache_.attached)) {
      ensureSlowNoinline(sizeof(T));
    }
    std::memcpy(cache_.cachedBegin, &value, sizeof(T));
    cache_.cachedBegin += sizeof(T);
  }
  template <class T>
  void writeBE(T value) {
    write(detail::fromBigEndian(value));
  }
  template <class T>
  void writeLE(T value) {
    write(detail::fromLittleEndian(value));
  }

  void push(void const* buf, std::size_t len) {
    auto const* p = static_cast<std::uint8_t const*>(buf);
    while (len > 0) {
      if (length() == 0 || !cache_.attached) {
        ensureSlowNoinline(1);
      }
      std::size_t const n = len < length() ? len : length();
      std::memcpy(cache_.cachedBegin, p, n);
      cache_.cachedBegin += n;
      p += n;
      len -= n;
    }
  }

  void ensureSlow(std::size_t n);
  ZELKO_NOINLINE void ensureSlowNoinline(std::size_t n);

 private:
  // Makes this appender the queue's active cache, taking the current range.
  void takeOverCache() noexcept;

  IOBufQueue::WritableRangeCacheData cache_;
  IOBufQueue* queue_{nullptr};
  std::size_t growth_{0};
  std::size_t maxGrowth_{0};
};

} // namespace zelko::io

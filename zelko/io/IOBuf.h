// IOBuf: a window into a reference-counted byte buffer, linked into circular
// chains so that a message travels in pieces without copying.
//
// A chain is owned through its head; every other element is heap-allocated.
//   auto buf = zelko::IOBuf::create(4096);      // empty, 4096 bytes of tailroom
//   std::memcpy(buf->writableTail(), "abc", 3); buf->append(3);
//   buf->appendToChain(buf->clone());           // shares the bytes, now 6 long
// Clones share bytes; write only into an element that is not shared
// (unshare() first). Sizes of 2^63 or more are refused with std::bad_alloc.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelko/Portability.h>
#include <zelko/Range.h>

namespace zelko {

template <class Char>
class basic_zqstring;
using zqstring = basic_zqstring<char>;

// Entry of the observer list of a buffer's release: each hook runs once and
// the entry is then deleted.
class SharedInfoObserverEntryBase {
 public:
  virtual ~SharedInfoObserverEntryBase() = default;
  // After the buffer was freed.
  virtual void afterFreeExtBuffer() const noexcept = 0;
  // After the buffer was handed to a string by moveToZqString.
  virtual void afterReleaseExtBuffer() const noexcept = 0;

  SharedInfoObserverEntryBase* prev{this};
  SharedInfoObserverEntryBase* next{this};
};

class IOBuf {
 public:
  using FreeFunction = void (*)(void* buf, void* userData);

  enum class CombinedOption { DEFAULT = 0, COMBINED = 1, SEPARATE = 2 };
  enum class TakeOwnershipOption { DEFAULT = 0, STORE_SIZE = 1 };

  enum CreateOp { CREATE };
  enum CopyBufferOp { COPY_BUFFER };
  enum TakeOwnershipOp { TAKE_OWNERSHIP };
  enum WrapBufferOp { WRAP_BUFFER };
  enum InternalConstructor { INTERNAL };
  enum SizedFree { SIZED_FREE };

  // Reference record of a buffer.
  struct SharedInfo {
    enum class StorageType : std::uint8_t { SEPARATE = 1, HEAP_FULL = 2, IN_BUFFER = 3 };

    SharedInfo() = default;
    SharedInfo(FreeFunction fn, void* arg, StorageType st = StorageType::SEPARATE)
        : freeFn(fn), userData(arg), storageType(st) {}

    // Releases the memory holding `info` itself, according to its type.
    static void releaseStorage(IOBuf* buf, StorageType type, SharedInfo* info) noexcept;
    // Runs `fn` on each entry of the ring starting at `head`, deleting each.
    template <class F>
    static void invokeAndDeleteEachObserver(SharedInfoObserverEntryBase* head, F&& fn) noexcept {
      if (head == nullptr) {
        return;
      }
      head->prev->next = nullptr;  // cut the ring open at its last entry
      while (head != nullptr) {
        auto* next = head->next;
        fn(*head);
        delete head;
        head = next;
      }
    }

    FreeFunction freeFn{nullptr};
    void* userData{nullptr};
    SharedInfoObserverEntryBase* observerListHead{nullptr};
    std::atomic<std::uint32_t> refcount{1};
    bool externallyShared{false};
    StorageType storageType{StorageType::SEPARATE};
    std::uint8_t observerLock{0};
  };

  // ---- creation -----------------------------------------------------------

  // An empty buffer (length 0, headroom 0) with at least `capacity` bytes.
  static std::unique_ptr<IOBuf> create(std::size_t capacity);
  // Header, record and data in one allocation.
  static std::unique_ptr<IOBuf> createCombined(std::size_t capacity);
  // A header block plus an external buffer.
  static std::unique_ptr<IOBuf> createSeparate(std::size_t capacity);
  // Buffers of at most `maxBufCapacity` until their capacities reach `totalCapacity`.
  static std::unique_ptr<IOBuf> createChain(std::size_t totalCapacity, std::size_t maxBufCapacity);
  // The capacity create() would deliver for `minCapacity`.
  static std::size_t goodSize(
      std::size_t minCapacity, CombinedOption option = CombinedOption::DEFAULT);
  // Allocation size of an external buffer for `minCapacity`, record included.
  static std::size_t goodExtBufferSize(std::size_t minCapacity);

  IOBuf(CreateOp, std::size_t capacity);
  // A private copy of `size` bytes with the given headroom and at least `minTailroom`.
  IOBuf(CopyBufferOp, void const* buf, std::size_t size, std::size_t headroom = 0,
        std::size_t minTailroom = 0);
  IOBuf(CopyBufferOp op, ByteRange br, std::size_t headroom = 0, std::size_t minTailroom = 0)
      : IOBuf(op, br.data(), br.size(), headroom, minTailroom) {}

  // Adopts `buf`: freed with freeFn(buf, userData) or, without freeFn, free()
  // (sized by userData when nonzero). With freeOnError the buffer is released
  // if adoption itself fails.
  static std::unique_ptr<IOBuf> takeOwnershipImpl(
      void* buf, std::size_t capacity, std::size_t offset, std::size_t length,
      FreeFunction freeFn = nullptr, void* userData = nullptr, bool freeOnError = true,
      TakeOwnershipOption option = TakeOwnershipOption::DEFAULT);
  static std::unique_ptr<IOBuf> takeOwnership(
      void* buf, std::size_t capacity, FreeFunction freeFn = nullptr, void* userData = nullptr,
      bool freeOnError = true) {
    return takeOwnershipImpl(buf, capacity, 0, capacity, freeFn, userData, freeOnError);
  }
  IOBuf(TakeOwnershipOp, void* buf, std::size_t capacity, std::size_t offset, std::size_t length,
        FreeFunction freeFn = nullptr, void* userData = nullptr, bool freeOnError = true);
  IOBuf(TakeOwnershipOp, SizedFree, void* buf, std::size_t capacity, std::size_t offset,
        std::size_t length, bool freeOnError = true);
  // One element per non-empty iovec; an empty element when there is none.
  static std::unique_ptr<IOBuf> takeOwnershipIov(
      iovec const* vec, std::size_t count, FreeFunction freeFn = nullptr,
      void* userData = nullptr, bool freeOnError = true);
  // Adopts the string's bytes; the string is deleted with the buffer.
  static std::unique_ptr<IOBuf> fromString(std::unique_ptr<std::string> s);

  // Unmanaged elements over caller memory, which must outlive them.
  static std::unique_ptr<IOBuf> wrapBuffer(void const* buf, std::size_t size);
  static std::unique_ptr<IOBuf> wrapBuffer(ByteRange br) { return wrapBuffer(br.data(), br.size()); }
  static IOBuf wrapBufferAsValue(void const* buf, std::size_t size) noexcept {
    return IOBuf(WRAP_BUFFER, buf, size);
  }
  IOBuf(WrapBufferOp, void const* buf, std::size_t size) noexcept;
  IOBuf(WrapBufferOp op, ByteRange br) noexcept : IOBuf(op, br.data(), br.size()) {}
  static std::unique_ptr<IOBuf> wrapIov(iovec const* vec, std::size_t count);

  IOBuf(InternalConstructor, SharedInfo* sharedInfo, std::uint8_t* buf, std::size_t capacity,
        std::uint8_t* data, std::size_t length) noexcept
      : length_(length), data_(data), capacity_(capacity), buf_(buf), sharedInfo_(sharedInfo) {}

  IOBuf() noexcept = default;
  IOBuf(IOBuf&& other) noexcept;
  IOBuf& operator=(IOBuf&& other) noexcept;
  IOBuf(IOBuf const& other);
  IOBuf& operator=(IOBuf const& other);
  ~IOBuf();

  // ---- this element -------------------------------------------------------

  std::uint8_t const* data() const noexcept { return data_; }
  std::uint8_t* writableData() noexcept { return data_; }
  std::uint8_t const* tail() const noexcept { return data_ + length_; }
  std::uint8_t* writableTail() noexcept { return data_ + length_; }
  std::size_t length() const noexcept { return length_; }
  std::uint8_t const* buffer() const noexcept { return buf_; }
  std::uint8_t* writableBuffer() noexcept { return buf_; }
  std::uint8_t const* bufferEnd() const noexcept { return buf_ + capacity_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t headroom() const noexcept { return std::size_t(data_ - buf_); }
  std::size_t tailroom() const noexcept { return std::size_t(bufferEnd() - tail()); }

  // Window moves; the caller keeps them within the buffer.
  void advance(std::size_t amount) noexcept;  // moves data and length towards the end
  void retreat(std::size_t amount) noexcept;  // moves data and length towards the start
  void prepend(std::size_t amount) noexcept { data_ -= amount; length_ += amount; }
  void append(std::size_t amount) noexcept { length_ += amount; }
  void trimStart(std::size_t amount) noexcept { data_ += amount; length_ -= amount; }
  void trimEnd(std::size_t amount) noexcept { length_ -= amount; }
  void clear() noexcept { data_ = buf_; length_ = 0; }

  // Ensures at least this much headroom and tailroom; the element must not be shared.
  void reserve(std::size_t minHeadroom, std::size_t minTailroom) {
    if (ZELKO_LIKELY(headroom() >= minHeadroom && tailroom() >= minTailroom)) {
      return;
    }
    reserveSlow(minHeadroom, minTailroom);
  }

  bool isManagedOne() const noexcept { return sharedInfo_ != nullptr; }
  bool isManaged() const noexcept;
  // True when the bytes must not be written in place.
  bool isSharedOne() const noexcept {
    return sharedInfo_ == nullptr || sharedInfo_->externallyShared ||
        sharedInfo_->refcount.load(std::memory_order_acquire) > 1;
  }
  bool isShared() const noexcept;
  // This element's refcount, 1 when unmanaged.
  std::uint32_t approximateShareCountOne() const noexcept {
    return sharedInfo_ ? sharedInfo_->refcount.load(std::memory_order_acquire) : 1;
  }
  void markExternallyShared() noexcept;

  void unshareOne() {
    if (isSharedOne()) {
      unshareOneSlow();
    }
  }
  void unshare() {
    if (isChained()) {
      unshareChained();
    } else {
      unshareOne();
    }
  }
  void makeManaged() {
    if (isChained()) {
      makeManagedChained();
    } else if (!isManagedOne()) {
      unshareOneSlow();
    }
  }

  // ---- chains -------------------------------------------------------------

  IOBuf* next() noexcept { return next_; }
  IOBuf const* next() const noexcept { return next_; }
  IOBuf* prev() noexcept { return prev_; }
  IOBuf const* prev() const noexcept { return prev_; }
  bool isChained() const noexcept { return next_ != this; }

  // Splices `chain` in immediately before this element; on the head that
  // appends it at the end of the chain.
  void appendToChain(std::unique_ptr<IOBuf>&& chain) noexcept;
  // Splices `chain` in immediately after this element.
  void insertAfterThisOne(std::unique_ptr<IOBuf>&& chain) noexcept;
  // Removes this element from its chain and returns it; the caller owned it
  // through the chain, so this element must not be the head held by value.
  std::unique_ptr<IOBuf> unlink() noexcept;
  // Removes this element (the head) from the chain and returns the rest.
  std::unique_ptr<IOBuf> pop() noexcept;
  // Cuts [head, tail] out of this chain (neither may be this element).
  std::unique_ptr<IOBuf> separateChain(IOBuf* head, IOBuf* tail) noexcept;

  std::size_t countChainElements() const noexcept;
  std::size_t computeChainDataLength() const noexcept;
  std::size_t computeChainCapacity() const noexcept;
  bool empty() const noexcept;

  // Iterates the data ranges of the chain in order, empty ones included.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ByteRange;
    using difference_type = std::ptrdiff_t;
    using pointer = ByteRange const*;
    using reference = ByteRange const&;

    Iterator() noexcept = default;
    Iterator(IOBuf const* pos, IOBuf const* end) noexcept : pos_(pos), end_(end) { set(); }
    reference operator*() const noexcept { return val_; }
    pointer operator->() const noexcept { return &val_; }
    Iterator& operator++() noexcept {
      pos_ = pos_->next();
      if (pos_ == end_) {
        pos_ = end_ = nullptr;
      }
      set();
      return *this;
    }
    bool operator==(Iterator const& o) const noexcept { return pos_ == o.pos_ && end_ == o.end_; }

   private:
    void set() noexcept { val_ = pos_ ? ByteRange(pos_->data(), pos_->length()) : ByteRange(); }
    IOBuf const* pos_{nullptr};
    IOBuf const* end_{nullptr};
    ByteRange val_;
  };
  Iterator cbegin() const noexcept { return Iterator(this, this); }
  Iterator cend() const noexcept { return Iterator(); }
  Iterator begin() const noexcept { return cbegin(); }
  Iterator end() const noexcept { return cend(); }

  // ---- clones -------------------------------------------------------------

  std::unique_ptr<IOBuf> clone() const { return cloneImpl(); }
  std::unique_ptr<IOBuf> cloneOne() const { return cloneOneImpl(); }
  std::unique_ptr<IOBuf> cloneImpl() const;
  std::unique_ptr<IOBuf> cloneOneImpl() const;
  IOBuf cloneAsValue() const;
  IOBuf cloneOneAsValue() const;

  // ---- reshaping and export -----------------------------------------------

  // One element with all bytes, keeping the head's headroom and the last
  // element's tailroom (or the given ones).
  std::unique_ptr<IOBuf> cloneCoalesced() const;
  std::unique_ptr<IOBuf> cloneCoalescedWithHeadroomTailroom(
      std::size_t headroom, std::size_t tailroom) const;
  IOBuf cloneCoalescedAsValue() const;
  IOBuf cloneCoalescedAsValueWithHeadroomTailroom(std::size_t headroom, std::size_t tailroom) const;

  // Merges the whole chain into this element; returns its bytes.
  ByteRange coalesce() {
    if (isChained()) {
      coalesceSlow();
    }
    return ByteRange(data_, length_);
  }
  // Makes at least the first `maxLength` bytes contiguous. Throws
  // std::overflow_error when the chain holds fewer.
  void gather(std::size_t maxLength) {
    if (length_ < maxLength) {
      coalesceSlow(maxLength);
    }
  }

  void unshareOneSlow();
  void unshareChained();
  void makeManagedChained();
  // Hands this element's tailroom out as a new empty element; null when shared.
  std::unique_ptr<IOBuf> maybeSplitTail();
  void coalesceSlow();
  void coalesceSlow(std::size_t maxLength);
  void coalesceAndReallocate(
      std::size_t newHeadroom, std::size_t newLength, IOBuf* end, std::size_t newTailroom);
  void reserveSlow(std::size_t minHeadroom, std::size_t minTailroom);

  // All bytes as a string; this element is left without buffer.
  zqstring moveToZqString();

  std::vector<iovec> getIov() const;
  void appendToIov(std::vector<iovec>* iov) const;
  struct FillIovResult {
    std::size_t numIovecs;
    std::size_t totalLength;
  };
  // (0, 0) when the non-empty elements do not fit in `len` slots.
  FillIovResult fillIov(iovec* iov, std::size_t len) const noexcept;

  // Every heap allocation of an IOBuf header carries the block prefix.
  void* operator new(std::size_t size);
  void* operator new(std::size_t size, void* ptr) noexcept { (void)size; return ptr; }
  void operator delete(void* ptr) noexcept;
  void operator delete(void* ptr, void* placement) noexcept { (void)ptr; (void)placement; }

  // Machinery shared with the out-of-line code; not for callers.
  struct HeapPrefix;
  struct HeapStorage;
  struct HeapFullStorage;

 private:
  void decrementRefcount() noexcept;
  void freeExtBuffer() noexcept;
  static void decrementStorageRefcount(HeapStorage* storage) noexcept;
  static void freeStorage(HeapStorage* storage) noexcept;
  static void allocExtBuffer(
      std::size_t minCapacity, std::uint8_t** bufReturn, SharedInfo** infoReturn,
      std::size_t* capacityReturn);
  static void initExtBuffer(
      std::uint8_t* buf, std::size_t mallocSize, SharedInfo** infoReturn,
      std::size_t* capacityReturn) noexcept;
  void destroyChainTail() noexcept;
  void takeFields(IOBuf& other) noexcept;

  std::size_t length_{0};
  std::uint8_t* data_{nullptr};
  std::size_t capacity_{0};
  std::uint8_t* buf_{nullptr};
  IOBuf* next_{this};
  IOBuf* prev_{this};
  SharedInfo* sharedInfo_{nullptr};
};

inline void IOBuf::advance(std::size_t amount) noexcept {
  if (length_ > 0) {
    std::memmove(data_ + amount, data_, length_);
  }
  data_ += amount;
}

inline void IOBuf::retreat(std::size_t amount) noexcept {
  if (length_ > 0) {
    std::memmove(data_ - amount, data_, length_);
  }
  data_ -= amount;
}

// Content hash of a chain: equal bytes hash equally however they are split.
struct IOBufHash {
  std::size_t operator()(IOBuf const& buf) const noexcept;
  std::size_t operator()(std::unique_ptr<IOBuf> const& buf) const noexcept {
    return buf ? (*this)(*buf) : 0;
  }
};

// Content ordering of chains: -1, 0 or 1.
struct IOBufCompare {
  static int impl(IOBuf const& a, IOBuf const& b) noexcept;
};

struct IOBufEqualTo {
  bool operator()(IOBuf const& a, IOBuf const& b) const noexcept {
    return IOBufCompare::impl(a, b) == 0;
  }
};

} // namespace zelko

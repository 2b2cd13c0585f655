// zqstring: the core library's string type.
//
// Short strings (up to 23 chars) live inside the 24-byte object, medium ones
// (up to 254) in a private heap buffer, long ones in a reference-counted block
// that copies share until one of them writes:
//   zelko::zqstring s = "abc";
//   s += zelko::zqstring(300, 'x');   // now large; copying it is cheap
//   std::string_view v = s;
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>
#include <zelko/Traits.h>
#include <zelko/lang/Exception.h>
#include <zelko/memory/Malloc.h>

namespace zelko {

// Storage engine of basic_zqstring. 24 bytes, little-endian layout:
//   small:         chars[0..22], byte 23 = 23 - size (also the terminator at size 23)
//   medium/large:  data pointer, size, capacity with the category in bits 62-63
template <class Char>
class zqstring_core {
  static_assert(sizeof(Char) == 1, "only byte strings are supported");

 public:
  zqstring_core() noexcept { reset(); }

  zqstring_core(zqstring_core const& rhs) {
    switch (rhs.category()) {
      case Category::isMedium:
        copyMedium(rhs);
        break;
      case Category::isLarge:
        copyLarge(rhs);
        break;
      default:
        copySmall(rhs);
        break;
    }
  }

  zqstring_core(zqstring_core&& goner) noexcept {
    ml_ = goner.ml_;
    goner.reset();
  }

  zqstring_core(Char const* data, std::size_t size, bool disableSSO = false) {
    if (!disableSSO && size <= kMaxSmallSize) {
      initSmall(data, size);
    } else if (size <= kMaxMediumSize) {
      initMedium(data, size);
    } else {
      initLarge(data, size);
    }
  }

  zqstring_core& operator=(zqstring_core const&) = delete;

  ~zqstring_core() noexcept {
    if (category() != Category::isSmall) {
      destroyMediumLarge();
    }
  }

  void swap(zqstring_core& rhs) noexcept {
    auto const t = ml_;
    ml_ = rhs.ml_;
    rhs.ml_ = t;
  }

  Char const* data() const noexcept { return c_str(); }
  Char const* c_str() const noexcept {
    return category() == Category::isSmall ? small_ : ml_.data_;
  }

  // Pointer for writing; a shared large string gets its own block first.
  Char* mutableData() {
    switch (category()) {
      case Category::isSmall:
        return small_;
      case Category::isMedium:
        return ml_.data_;
      case Category::isLarge:
        if (RefCounted::refs(ml_.data_) > 1) {
          unshare();
        }
        return ml_.data_;
    }
    return nullptr;
  }

  std::size_t size() const noexcept {
    return category() == Category::isSmall ? smallSize() : ml_.size_;
  }

  // 23 for small strings; the size for a shared large string (it must copy
  // before any change); the stored capacity otherwise.
  std::size_t capacity() const noexcept {
    switch (category()) {
      case Category::isSmall:
        return kMaxSmallSize;
      case Category::isLarge:
        if (RefCounted::refs(ml_.data_) > 1) {
          return ml_.size_;
        }
        break;
      case Category::isMedium:
        break;
    }
    return ml_.capacity();
  }

  bool isShared() const noexcept {
    return category() == Category::isLarge && RefCounted::refs(ml_.data_) > 1;
  }

  // Removes `delta` characters from the end.
  void shrink(std::size_t delta) {
    assert(delta <= size());
    switch (category()) {
      case Category::isSmall:
        setSmallSize(smallSize() - delta);
        break;
      case Category::isMedium:
        ml_.data_[ml_.size_ -= delta] = '\0';
        break;
      case Category::isLarge:
        if (RefCounted::refs(ml_.data_) > 1) {
          // Rebuild a private copy of the shorter text; never write into a
          // shared block.
          zqstring_core(ml_.data_, ml_.size_ - delta).swap(*this);
        } else {
          ml_.data_[ml_.size_ -= delta] = '\0';
        }
        break;
    }
  }

  // Makes room for at least minCapacity characters; contents unchanged.
  void reserve(std::size_t minCapacity, bool disableSSO = false) {
    switch (category()) {
      case Category::isSmall:
        reserveSmall(minCapacity, disableSSO);
        break;
      case Category::isMedium:
        reserveMedium(minCapacity);
        break;
      case Category::isLarge:
        reserveLarge(minCapacity);
        break;
    }
  }

  // Grows the size by delta and returns where the new (unwritten)
  // characters start.
  Char* expandNoinit(std::size_t delta, bool expGrowth = false, bool disableSSO = false) {
    std::size_t sz;
    std::size_t newSz;
    if (category() == Category::isSmall) {
      sz = smallSize();
      newSz = sz + delta;
      if (!disableSSO && ZELKO_LIKELY(newSz <= kMaxSmallSize)) {
        setSmallSize(newSz);
        return small_ + sz;
      }
      reserveSmall(expGrowth ? std::max(newSz, 2 * kMaxSmallSize) : newSz, disableSSO);
    } else {
      sz = ml_.size_;
      newSz = sz + delta;
      if (ZELKO_UNLIKELY(newSz < sz)) {
        throw_exception(std::length_error(""));
      }
      if (ZELKO_UNLIKELY(!hasRoomInPlace(delta))) {
        reserve(expGrowth ? std::max(newSz, 1 + capacity() * 3 / 2) : newSz);
      }
    }
    ml_.size_ = newSz;
    ml_.data_[newSz] = '\0';
    return ml_.data_ + sz;
  }

  // Grows the size by delta when that needs no allocation and no unsharing;
  // returns where the new characters go, or null.
  ZELKO_ALWAYS_INLINE Char* tryExpandInPlace(std::size_t delta) noexcept {
    if (category() == Category::isSmall) {
      std::size_t const sz = smallSize();
      if (delta <= kMaxSmallSize - sz) {
        setSmallSize(sz + delta);
        return small_ + sz;
      }
      return nullptr;
    }
    // The three words are read once, before the count's acquire load, and
    // the size is stored before any character (which may alias anything),
    // so a caller's loop keeps them in registers.
    Char* const d = ml_.data_;
    std::size_t const sz = ml_.size_;
    if (!writableInPlace(d, sz, ml_.capacity_, delta)) {
      return nullptr;
    }
    ml_.size_ = sz + delta;
    d[sz + delta] = '\0';
    return d + sz;
  }

  ZELKO_ALWAYS_INLINE void push_back(Char c) {
    if (category() == Category::isSmall) {
      std::size_t const sz = smallSize();
      if (ZELKO_LIKELY(sz < kMaxSmallSize)) {
        small_[sz] = c;
        setSmallSize(sz + 1);
        return;
      }
    } else {
      Char* const d = ml_.data_;
      std::size_t const sz = ml_.size_;
      if (ZELKO_LIKELY(writableInPlace(d, sz, ml_.capacity_, 1))) {
        ml_.size_ = sz + 1;
        d[sz] = c;
        d[sz + 1] = '\0';
        return;
      }
    }
    *expandNoinit(1, /*expGrowth=*/true) = c;
  }

  static constexpr std::size_t kMaxSmallSize = 23;
  static constexpr std::size_t kMaxMediumSize = 254;

 private:
  enum class Category : std::uint8_t {
    isSmall = 0,
    isMedium = 0x80,
    isLarge = 0x40,
  };

  static constexpr std::size_t kLastChar = 23;
  static constexpr std::uint8_t kCategoryExtractMask = 0xC0;
  static constexpr std::size_t kCategoryShift = (sizeof(std::size_t) - 1) * 8;
  static constexpr std::size_t kCapacityExtractMask = ~(std::size_t(kCategoryExtractMask)
                                                        << kCategoryShift);
  static constexpr std::size_t kMediumFlag = std::size_t(Category::isMedium) << kCategoryShift;

  struct MediumLarge {
    Char* data_;
    std::size_t size_;
    std::size_t capacity_;

    std::size_t capacity() const noexcept { return capacity_ & kCapacityExtractMask; }
    void setCapacity(std::size_t cap, Category cat) noexcept {
      capacity_ = cap | (static_cast<std::size_t>(cat) << kCategoryShift);
    }
  };

  // Header of a large block; the characters follow the count.
  struct RefCounted {
    std::atomic<std::size_t> refCount_;
    Char data_[1];

    static constexpr std::size_t getDataOffset() noexcept { return offsetof(RefCounted, data_); }
    static RefCounted* fromData(Char* p) noexcept {
      return static_cast<RefCounted*>(
          static_cast<void*>(reinterpret_cast<unsigned char*>(p) - getDataOffset()));
    }
    static std::size_t refs(Char* p) noexcept {
      return fromData(p)->refCount_.load(std::memory_order_acquire);
    }
    static void incrementRefs(Char* p) noexcept {
      fromData(p)->refCount_.fetch_add(1, std::memory_order_acq_rel);
    }
    static void decrementRefs(Char* p) noexcept {
      auto const dis = fromData(p);
      std::size_t const oldcnt = dis->refCount_.fetch_sub(1, std::memory_order_acq_rel);
      assert(oldcnt > 0);
      if (oldcnt == 1) {
        std::free(dis);
      }
    }

    // Allocates a block for at least *capacity characters and stores back
    // the capacity actually obtained.
    static RefCounted* create(std::size_t* capacity) {
      std::size_t const capacityBytes = checkedCapacityBytes(*capacity);
      std::size_t const allocSize = goodMallocSize(capacityBytes);
      auto result = static_cast<RefCounted*>(checkedMalloc(allocSize));
      new (&result->refCount_) std::atomic<std::size_t>(1);
      *capacity = allocSize - getDataOffset() - 1;
      return result;
    }
    static RefCounted* create(Char const* data, std::size_t* size) {
      std::size_t const effectiveSize = *size;
      auto result = create(size);
      if (ZELKO_LIKELY(effectiveSize > 0)) {
        std::memcpy(result->data_, data, effectiveSize);
      }
      return result;
    }
    static RefCounted* reallocate(
        Char* data, std::size_t currentSize, std::size_t currentCapacity, std::size_t* newCapacity) {
      assert(*newCapacity > 0 && *newCapacity > currentSize);
      std::size_t const capacityBytes = checkedCapacityBytes(*newCapacity);
      auto const dis = fromData(data);
      assert(dis->refCount_.load(std::memory_order_acquire) == 1);
      std::size_t const allocNewCapacity = goodMallocSize(capacityBytes);
      auto result = static_cast<RefCounted*>(smartRealloc(
          dis,
          getDataOffset() + (currentSize + 1),
          getDataOffset() + (currentCapacity + 1),
          allocNewCapacity));
      assert(result->refCount_.load(std::memory_order_acquire) == 1);
      *newCapacity = allocNewCapacity - getDataOffset() - 1;
      return result;
    }
    static std::size_t checkedCapacityBytes(std::size_t capacity) {
      if (ZELKO_UNLIKELY(capacity > std::numeric_limits<std::size_t>::max() - getDataOffset() - 1 ||
                         capacity > kCapacityExtractMask)) {
        throw_exception(std::length_error(""));
      }
      return getDataOffset() + capacity + 1;
    }
  };

  // Medium or large: delta more characters fit without reallocating and
  // the block is ours alone to write.
  bool hasRoomInPlace(std::size_t delta) const noexcept {
    return ml_.capacity() - ml_.size_ >= delta &&
        (category() == Category::isMedium || RefCounted::refs(ml_.data_) == 1);
  }

  // hasRoomInPlace for a medium or large string whose data pointer, size
  // and capacity word the caller has already read.
  ZELKO_ALWAYS_INLINE static bool writableInPlace(
      Char* d, std::size_t sz, std::size_t capacityWord, std::size_t delta) noexcept {
    if (ZELKO_UNLIKELY((capacityWord & kCapacityExtractMask) - sz < delta)) {
      return false;
    }
    // Medium is the only category with the top bit set; a large block may
    // be written only while this string holds it alone.
    return capacityWord >= kMediumFlag || ZELKO_LIKELY(RefCounted::refs(d) == 1);
  }

  // Byte 23: the top byte of the capacity word (little-endian), the same
  // storage in both forms. Read as a byte, so that it is forwarded straight
  // from the byte store of setSmallSize.
  std::uint8_t lastByte() const noexcept { return bytes_[kLastChar]; }
  Category category() const noexcept {
    return static_cast<Category>(lastByte() & kCategoryExtractMask);
  }
  std::size_t smallSize() const noexcept {
    assert(category() == Category::isSmall);
    return kMaxSmallSize - static_cast<std::size_t>(lastByte());
  }
  void setSmallSize(std::size_t s) noexcept {
    assert(s <= kMaxSmallSize);
    bytes_[kLastChar] = static_cast<std::uint8_t>(kMaxSmallSize - s);
    small_[s] = '\0';
  }
  // The empty small string, all 24 bytes written.
  void reset() noexcept {
    ml_.data_ = nullptr;
    ml_.size_ = 0;
    ml_.capacity_ = kMaxSmallSize << kCategoryShift;
  }

  void initSmall(Char const* data, std::size_t size) noexcept {
    if (size != 0) {
      std::memcpy(small_, data, size);
    }
    setSmallSize(size);
  }

  void initMedium(Char const* data, std::size_t size) {
    std::size_t const allocSize = goodMallocSize(size + 1);
    ml_.data_ = static_cast<Char*>(checkedMalloc(allocSize));
    if (ZELKO_LIKELY(size > 0)) {
      std::memcpy(ml_.data_, data, size);
    }
    ml_.size_ = size;
    ml_.setCapacity(allocSize - 1, Category::isMedium);
    ml_.data_[size] = '\0';
  }

  void initLarge(Char const* data, std::size_t size) {
    std::size_t effectiveCapacity = size;
    auto const newRC = RefCounted::create(data, &effectiveCapacity);
    ml_.data_ = newRC->data_;
    ml_.size_ = size;
    ml_.setCapacity(effectiveCapacity, Category::isLarge);
    ml_.data_[size] = '\0';
  }

  void copySmall(zqstring_core const& rhs) noexcept { ml_ = rhs.ml_; }

  void copyMedium(zqstring_core const& rhs) {
    std::size_t const allocSize = goodMallocSize(rhs.ml_.size_ + 1);
    ml_.data_ = static_cast<Char*>(checkedMalloc(allocSize));
    std::memcpy(ml_.data_, rhs.ml_.data_, rhs.ml_.size_ + 1);
    ml_.size_ = rhs.ml_.size_;
    ml_.setCapacity(allocSize - 1, Category::isMedium);
  }

  void copyLarge(zqstring_core const& rhs) noexcept {
    ml_ = rhs.ml_;
    RefCounted::incrementRefs(ml_.data_);
  }

  void destroyMediumLarge() noexcept {
    if (category() == Category::isMedium) {
      std::free(ml_.data_);
    } else {
      RefCounted::decrementRefs(ml_.data_);
    }
  }

  void unshare(std::size_t minCapacity = 0) {
    std::size_t effectiveCapacity = std::max(minCapacity, ml_.capacity());
    auto const newRC = RefCounted::create(&effectiveCapacity);
    std::memcpy(newRC->data_, ml_.data_, ml_.size_ + 1);
    RefCounted::decrementRefs(ml_.data_);
    ml_.data_ = newRC->data_;
    ml_.setCapacity(effectiveCapacity, Category::isLarge);
  }

  void reserveSmall(std::size_t minCapacity, bool disableSSO) {
    if (!disableSSO && minCapacity <= kMaxSmallSize) {
      return;
    }
    std::size_t const size = smallSize();
    if (minCapacity <= kMaxMediumSize) {
      std::size_t const allocSizeBytes = goodMallocSize(minCapacity + 1);
      auto const pData = static_cast<Char*>(checkedMalloc(allocSizeBytes));
      std::memcpy(pData, small_, size + 1);
      ml_.data_ = pData;
      ml_.size_ = size;
      ml_.setCapacity(allocSizeBytes - 1, Category::isMedium);
    } else {
      auto const newRC = RefCounted::create(&minCapacity);
      std::memcpy(newRC->data_, small_, size + 1);
      ml_.data_ = newRC->data_;
      ml_.size_ = size;
      ml_.setCapacity(minCapacity, Category::isLarge);
    }
  }

  void reserveMedium(std::size_t minCapacity) {
    if (minCapacity <= ml_.capacity()) {
      return;
    }
    if (minCapacity <= kMaxMediumSize) {
      std::size_t const capacityBytes = goodMallocSize(minCapacity + 1);
      ml_.data_ = static_cast<Char*>(
          smartRealloc(ml_.data_, ml_.size_ + 1, ml_.capacity() + 1, capacityBytes));
      ml_.setCapacity(capacityBytes - 1, Category::isMedium);
    } else {
      zqstring_core nascent;
      nascent.reserve(minCapacity);
      nascent.ml_.size_ = ml_.size_;
      std::memcpy(nascent.ml_.data_, ml_.data_, ml_.size_ + 1);
      nascent.swap(*this);
    }
  }

  void reserveLarge(std::size_t minCapacity) {
    if (RefCounted::refs(ml_.data_) > 1) {
      unshare(minCapacity);
    } else if (minCapacity > ml_.capacity()) {
      auto const newRC =
          RefCounted::reallocate(ml_.data_, ml_.size_, ml_.capacity(), &minCapacity);
      ml_.data_ = newRC->data_;
      ml_.setCapacity(minCapacity, Category::isLarge);
    }
  }

  union {
    std::uint8_t bytes_[sizeof(MediumLarge)];
    Char small_[sizeof(MediumLarge) / sizeof(Char)];
    MediumLarge ml_;
  };
};

static_assert(sizeof(zqstring_core<char>) == 24);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "layout assumes little-endian");

template <class Char>
class basic_zqstring {
  using Core = zqstring_core<Char>;

 public:
  using traits_type = std::char_traits<Char>;
  using value_type = Char;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Char&;
  using const_reference = Char const&;
  using pointer = Char*;
  using const_pointer = Char const*;
  using iterator = Char*;
  using const_iterator = Char const*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_type npos = size_type(-1);

  basic_zqstring() noexcept = default;
  basic_zqstring(basic_zqstring const&) = default;
  basic_zqstring(basic_zqstring&& goner) noexcept : store_(std::move(goner.store_)) {}

  // Throws std::logic_error for a null pointer.
  basic_zqstring(Char const* s) : store_(s, traitsLength(s)) {}
  basic_zqstring(Char const* s, size_type n) : store_(s, n) {}
  basic_zqstring(size_type n, Char c) {
    auto const p = store_.expandNoinit(n);
    std::memset(p, c, n);
  }
  basic_zqstring(std::nullptr_t) = delete;
  template <class InIt>
    requires(!std::is_integral_v<InIt>)
  basic_zqstring(InIt b, InIt e) {
    append(b, e);
  }
  basic_zqstring(std::initializer_list<Char> il) : store_(il.begin(), il.size()) {}
  explicit basic_zqstring(std::string const& s) : store_(s.data(), s.size()) {}
  explicit basic_zqstring(std::string_view s) : store_(s.data(), s.size()) {}
  basic_zqstring(basic_zqstring const& str, size_type pos, size_type n = npos) {
    assign(str, pos, n);
  }

  basic_zqstring& operator=(basic_zqstring const& lhs) {
    if (ZELKO_UNLIKELY(&lhs == this)) {
      return *this;
    }
    return assign(lhs.data(), lhs.size());
  }
  basic_zqstring& operator=(basic_zqstring&& goner) noexcept {
    if (ZELKO_UNLIKELY(&goner == this)) {
      return *this;
    }
    this->~basic_zqstring();
    new (&store_) Core(std::move(goner.store_));
    return *this;
  }
  basic_zqstring& operator=(Char const* s) { return assign(s); }
  basic_zqstring& operator=(Char c) {
    resize(0);
    push_back(c);
    return *this;
  }
  basic_zqstring& operator=(std::string_view s) { return assign(s.data(), s.size()); }
  basic_zqstring& operator=(std::nullptr_t) = delete;

  std::string toStdString() const { return std::string(data(), size()); }
  operator std::string_view() const noexcept { return std::string_view(data(), size()); }

  iterator begin() { return store_.mutableData(); }
  const_iterator begin() const noexcept { return store_.data(); }
  const_iterator cbegin() const noexcept { return begin(); }
  iterator end() { return store_.mutableData() + store_.size(); }
  const_iterator end() const noexcept { return store_.data() + store_.size(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  Char const& front() const { return *begin(); }
  Char const& back() const {
    assert(!empty());
    return *(end() - 1);
  }
  Char& front() { return *begin(); }
  Char& back() {
    assert(!empty());
    return *(end() - 1);
  }
  void pop_back() {
    assert(!empty());
    store_.shrink(1);
  }

  size_type size() const noexcept { return store_.size(); }
  size_type length() const noexcept { return size(); }
  size_type max_size() const noexcept { return std::numeric_limits<size_type>::max() >> 2; }
  size_type capacity() const noexcept { return store_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  bool isShared() const noexcept { return store_.isShared(); }

  void resize(size_type n, Char c = Char()) {
    auto const sz = size();
    if (n <= sz) {
      store_.shrink(sz - n);
    } else {
      auto const delta = n - sz;
      auto pData = store_.expandNoinit(delta);
      std::memset(pData, c, delta);
    }
  }
  void reserve(size_type resArg = 0) {
    if (resArg > max_size()) {
      throw_exception<std::length_error>("");
    }
    store_.reserve(resArg);
  }
  void shrink_to_fit() {
    if (capacity() < size() * 3 / 2) {
      return;
    }
    basic_zqstring(cbegin(), cend()).swap(*this);
  }
  void clear() { resize(0); }

  Char const& operator[](size_type pos) const { return *(begin() + pos); }
  Char& operator[](size_type pos) { return *(begin() + pos); }
  Char const& at(size_type n) const {
    if (n >= size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return (*this)[n];
  }
  Char& at(size_type n) {
    if (n >= size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return (*this)[n];
  }

  basic_zqstring& operator+=(basic_zqstring const& str) { return append(str); }
  basic_zqstring& operator+=(Char const* s) { return append(s); }
  basic_zqstring& operator+=(Char c) {
    push_back(c);
    return *this;
  }
  basic_zqstring& operator+=(std::string_view s) { return append(s.data(), s.size()); }
  basic_zqstring& operator+=(std::initializer_list<Char> il) { return append(il.begin(), il.size()); }

  basic_zqstring& append(basic_zqstring const& str) { return append(str.data(), str.size()); }
  basic_zqstring& append(basic_zqstring const& str, size_type pos, size_type n) {
    auto const sz = str.size();
    if (pos > sz) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return append(str.data() + pos, std::min(n, sz - pos));
  }
  // Appends n characters; `s` may point into this string.
  basic_zqstring& append(Char const* s, size_type n) {
    if (ZELKO_UNLIKELY(!n)) {
      return *this;
    }
    if (Char* const room = store_.tryExpandInPlace(n)) {
      // No reallocation: a source inside this string stays where it was and
      // cannot overlap the new tail.
      std::memcpy(room, s, n);
      return *this;
    }
    auto const oldSize = size();
    // Read-only: the writable accessor would unshare a shared block at its
    // old capacity before expandNoinit grows it.
    Char const* const oldData = store_.data();
    auto pData = store_.expandNoinit(n, /*expGrowth=*/true);
    // The source may be our own text, which expandNoinit may have moved.
    std::less_equal<Char const*> le;
    if (ZELKO_UNLIKELY(le(oldData, s) && !le(oldData + oldSize, s))) {
      assert(le(s + n, oldData + oldSize));
      s = data() + (s - oldData);
      std::memmove(pData, s, n);
    } else {
      std::memcpy(pData, s, n);
    }
    return *this;
  }
  basic_zqstring& append(Char const* s) { return append(s, traitsLength(s)); }
  basic_zqstring& append(size_type n, Char c) {
    auto pData = store_.expandNoinit(n, /*expGrowth=*/true);
    std::memset(pData, c, n);
    return *this;
  }
  basic_zqstring& append(std::string_view s) { return append(s.data(), s.size()); }
  template <class InIt>
    requires(!std::is_integral_v<InIt>)
  basic_zqstring& append(InIt first, InIt last) {
    if constexpr (std::is_convertible_v<InIt, Char const*>) {
      return append(static_cast<Char const*>(first), static_cast<size_type>(last - first));
    } else {
      for (; first != last; ++first) {
        push_back(*first);
      }
      return *this;
    }
  }
  void push_back(Char c) { store_.push_back(c); }

  basic_zqstring& assign(basic_zqstring const& str) {
    if (&str == this) {
      return *this;
    }
    return assign(str.data(), str.size());
  }
  basic_zqstring& assign(basic_zqstring&& str) { return *this = std::move(str); }
  basic_zqstring& assign(basic_zqstring const& str, size_type pos, size_type n) {
    auto const sz = str.size();
    if (pos > sz) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return assign(str.data() + pos, std::min(n, sz - pos));
  }
  basic_zqstring& assign(Char const* s, size_type n) {
    if (n == 0) {
      resize(0);
    } else if (size() >= n) {
      // s may alias our buffer; memmove handles the overlap.
      std::memmove(store_.mutableData(), s, n);
      store_.shrink(size() - n);
    } else {
      // Build aside first: s may point into this string.
      basic_zqstring(s, n).swap(*this);
    }
    return *this;
  }
  basic_zqstring& assign(Char const* s) { return assign(s, traitsLength(s)); }
  basic_zqstring& assign(size_type n, Char c) {
    clear();
    return append(n, c);
  }

  basic_zqstring& insert(size_type pos, basic_zqstring const& str) {
    return insert(pos, str.data(), str.size());
  }
  basic_zqstring& insert(size_type pos, Char const* s, size_type n) {
    if (pos > size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    basic_zqstring tmp;
    tmp.reserve(size() + n);
    tmp.append(data(), pos).append(s, n).append(data() + pos, size() - pos);
    swap(tmp);
    return *this;
  }
  basic_zqstring& insert(size_type pos, Char const* s) { return insert(pos, s, traitsLength(s)); }
  basic_zqstring& insert(size_type pos, size_type n, Char c) {
    return insert(pos, basic_zqstring(n, c));
  }

  basic_zqstring& erase(size_type pos = 0, size_type n = npos) {
    if (pos > size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    n = std::min(n, size() - pos);
    auto p = store_.mutableData();
    std::memmove(p + pos, p + pos + n, size() - pos - n);
    store_.shrink(n);
    return *this;
  }
  iterator erase(iterator position) {
    auto const pos = static_cast<size_type>(position - begin());
    erase(pos, 1);
    return begin() + pos;
  }

  basic_zqstring& replace(size_type pos, size_type n1, std::string_view s) {
    if (pos > size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    n1 = std::min(n1, size() - pos);
    basic_zqstring tmp;
    tmp.reserve(size() - n1 + s.size());
    tmp.append(data(), pos).append(s.data(), s.size()).append(data() + pos + n1, size() - pos - n1);
    swap(tmp);
    return *this;
  }

  void swap(basic_zqstring& rhs) noexcept { store_.swap(rhs.store_); }

  Char const* c_str() const noexcept { return store_.c_str(); }
  Char const* data() const noexcept { return c_str(); }
  Char* data() { return store_.mutableData(); }

  size_type find(std::string_view s, size_type pos = 0) const noexcept { return view().find(s, pos); }
  size_type find(Char const* s, size_type pos = 0) const noexcept { return view().find(s, pos); }
  size_type find(Char c, size_type pos = 0) const noexcept { return view().find(c, pos); }
  size_type rfind(std::string_view s, size_type pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  size_type rfind(Char c, size_type pos = npos) const noexcept { return view().rfind(c, pos); }
  size_type find_first_of(std::string_view s, size_type pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  size_type find_last_of(std::string_view s, size_type pos = npos) const noexcept {
    return view().find_last_of(s, pos);
  }
  size_type find_first_not_of(std::string_view s, size_type pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }

  basic_zqstring substr(size_type pos = 0, size_type n = npos) const& {
    if (pos > size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return basic_zqstring(data() + pos, std::min(n, size() - pos));
  }

  int compare(basic_zqstring const& str) const noexcept { return view().compare(str.view()); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }
  int compare(Char const* s) const noexcept { return view().compare(s); }

 private:
  std::string_view view() const noexcept { return std::string_view(data(), size()); }

  // Length of a terminated text; a null pointer is a caller error.
  static size_type traitsLength(Char const* s) {
    if (ZELKO_UNLIKELY(!s)) {
      throw_exception<std::logic_error>("basic_zqstring: null pointer initializer not valid");
    }
    return traits_type::length(s);
  }

  Core store_;
};

using zqstring = basic_zqstring<char>;

template <class C>
inline bool operator==(basic_zqstring<C> const& a, basic_zqstring<C> const& b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}
template <class C>
inline bool operator==(basic_zqstring<C> const& a, std::string_view b) noexcept {
  return std::string_view(a) == b;
}
template <class C>
inline bool operator==(basic_zqstring<C> const& a, C const* b) noexcept {
  return std::string_view(a) == std::string_view(b);
}
template <class C>
inline std::strong_ordering operator<=>(
    basic_zqstring<C> const& a, basic_zqstring<C> const& b) noexcept {
  return std::string_view(a) <=> std::string_view(b);
}
template <class C>
inline std::strong_ordering operator<=>(basic_zqstring<C> const& a, std::string_view b) noexcept {
  return std::string_view(a) <=> b;
}

template <class C>
basic_zqstring<C> operator+(basic_zqstring<C> const& a, basic_zqstring<C> const& b) {
  basic_zqstring<C> r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}
template <class C>
basic_zqstring<C> operator+(basic_zqstring<C>&& a, basic_zqstring<C> const& b) {
  return std::move(a.append(b));
}
template <class C>
basic_zqstring<C> operator+(basic_zqstring<C> const& a, C const* b) {
  basic_zqstring<C> r(a);
  r.append(b);
  return r;
}
template <class C>
basic_zqstring<C> operator+(basic_zqstring<C>&& a, C const* b) {
  return std::move(a.append(b));
}
template <class C>
basic_zqstring<C> operator+(C const* a, basic_zqstring<C> const& b) {
  basic_zqstring<C> r(a);
  r.append(b);
  return r;
}
template <class C>
basic_zqstring<C> operator+(basic_zqstring<C> const& a, C b) {
  basic_zqstring<C> r(a);
  r.push_back(b);
  return r;
}

// Writes the characters (size of them, no terminator) to the stream.
std::ostream& operator<<(std::ostream& os, basic_zqstring<char> const& s);

template <>
struct IsSomeString<basic_zqstring<char>> : std::true_type {};

} // namespace zelko

template <>
struct std::hash<zelko::basic_zqstring<char>> {
  std::size_t operator()(zelko::basic_zqstring<char> const& s) const noexcept {
    return std::hash<std::string_view>()(std::string_view(s.data(), s.size()));
  }
};

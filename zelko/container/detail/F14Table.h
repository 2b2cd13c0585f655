// Open-addressing hash table behind the F14 maps and sets. Not for direct
// use: include <zelko/container/F14Map.h> or <zelko/container/F14Set.h>.
//
// Items are grouped in chunks of 14 slots (12 for 32-bit index slots); each
// slot has an 8-bit tag from the key's hash, so one 16-byte vector compare
// finds a chunk's candidates. Chunks that overflowed count it, so lookups of
// absent keys usually stop at their home chunk.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zelko {

// A hasher may declare `using is_avalanching = std::true_type;` when every
// bit of its result depends on every bit of the key; other hashers' results
// are mixed with CRC-32C first.
template <typename Hasher, typename Key>
struct IsAvalanchingHasher
    : std::bool_constant<requires { typename Hasher::is_avalanching; }> {};
template <typename Key>
  requires(!std::is_integral_v<Key> && !std::is_pointer_v<Key> && !std::is_enum_v<Key>)
struct IsAvalanchingHasher<std::hash<Key>, Key> : std::true_type {};

namespace f14 {

namespace detail {

inline std::uint64_t mulFold(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A well-mixed 64-bit hash of a byte range: 16 bytes per folded multiply,
// short tails read as overlapping words. Every output bit depends on every
// input bit, so its top byte serves as the tag directly.
inline std::uint64_t hashBytes(const char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
  constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
  std::uint64_t h = k0 ^ (n * k1);
  std::uint64_t a;
  std::uint64_t b;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
          (std::uint64_t(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      h = mulFold(load64(p) ^ k1, load64(p + 8) ^ h);
      p += 16;
      i -= 16;
    }
    a = load64(p + i - 16);
    b = load64(p + i - 8);
  }
  return mulFold(k1 ^ n, mulFold(a ^ k1, b ^ h ^ k2));
}

} // namespace detail

// Default hasher of the F14 family: a fast byte hash for text keys (with
// lookup by any text type), std::hash for everything else.
template <typename K>
struct DefaultHasher : std::hash<K> {};

struct StringHasher {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::size_t operator()(std::string_view s) const noexcept {
    return detail::hashBytes(s.data(), s.size());
  }
};
template <>
struct DefaultHasher<std::string> : StringHasher {};
template <>
struct DefaultHasher<std::string_view> : StringHasher {};

template <typename K>
struct DefaultKeyEqual : std::equal_to<K> {};
struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <>
struct DefaultKeyEqual<std::string> : StringEqual {};
template <>
struct DefaultKeyEqual<std::string_view> : StringEqual {};

} // namespace f14

namespace f14::detail {

// Debugging aids of the family (called by nothing in the library).
bool tlsPendingSafeInserts(std::ptrdiff_t delta = 0);
std::size_t tlsMinstdRand(std::size_t n);
template <int N>
struct F14LinkCheck {
  static void check() noexcept;
};

// Read-only, all-zero chunk shared by every empty table.
alignas(64) extern const unsigned char kEmptyChunkStorage[1024];

[[noreturn]] void throwLengthError();
// Asks for huge pages behind a large chunk array: probes of big tables land
// on random pages, and page walks dominate their cost otherwise.
void adviseHugePages(void* p, std::size_t bytes) noexcept;
constexpr std::size_t kHugePageAdviceBytes = std::size_t(4) << 20;
[[noreturn]] void f14Fatal(const char* what) noexcept;

inline std::uint32_t crc32c(std::uint64_t v) {
  std::uint64_t c = 0;
  // Assembled directly so that no target flag is needed to inline it.
  asm("crc32q %1, %0" : "+r"(c) : "rm"(v));
  return static_cast<std::uint32_t>(c);
}

struct HashPair {
  std::size_t index;
  std::uint8_t tag;
};

template <bool Avalanching>
inline HashPair splitHash(std::size_t h) {
  if constexpr (Avalanching) {
    std::uint8_t tag = static_cast<std::uint8_t>(h >> 56);
    return {h, tag == 0 ? std::uint8_t(1) : tag};
  } else {
    auto c = crc32c(h);
    std::uint8_t tag = static_cast<std::uint8_t>(c >> 24);
    return {h + c, tag == 0 ? std::uint8_t(1) : tag};
  }
}

// Chunks start on cache lines, so the tag header shares its line with the
// first slots: a hit in one of those costs one line, not two.
template <typename Slot>
struct alignas(64) F14Chunk {
  static constexpr unsigned kCapacity = sizeof(Slot) == 4 ? 12 : 14;
  static constexpr unsigned kFullMask = (1u << kCapacity) - 1;
  static constexpr std::size_t kAlign = alignof(Slot) > 16 ? alignof(Slot) : 16;

  alignas(kAlign) std::uint8_t header_[16];
  alignas(Slot) unsigned char slots_[kCapacity * sizeof(Slot)];

  Slot* slot(unsigned i) { return std::launder(reinterpret_cast<Slot*>(slots_ + i * sizeof(Slot))); }
  void* rawSlot(unsigned i) { return slots_ + i * sizeof(Slot); }

  // Byte offset of slot i from the chunk start.
  static constexpr std::size_t slotOffset(unsigned i) { return offsetof(F14Chunk, slots_) + i * sizeof(Slot); }

  std::uint8_t tag(unsigned i) const { return header_[i]; }
  void setTag(unsigned i, std::uint8_t t) { header_[i] = t; }
  void clearTag(unsigned i) { header_[i] = 0; }

  __m128i tagVector() const { return _mm_load_si128(reinterpret_cast<const __m128i*>(header_)); }
  unsigned tagMatch(std::uint8_t t) const {
    auto m = _mm_cmpeq_epi8(tagVector(), _mm_set1_epi8(static_cast<char>(t)));
    return static_cast<unsigned>(_mm_movemask_epi8(m)) & kFullMask;
  }
  unsigned occupiedMask() const {
    auto m = _mm_cmpeq_epi8(tagVector(), _mm_setzero_si128());
    return ~static_cast<unsigned>(_mm_movemask_epi8(m)) & kFullMask;
  }

  std::size_t capacityScale() const {
    if constexpr (kCapacity == 12) {
      return header_[12] | (std::size_t(header_[13]) << 8);
    } else {
      return header_[14] & 0xf;
    }
  }
  void setCapacityScale(std::size_t scale) {
    if constexpr (kCapacity == 12) {
      header_[12] = static_cast<std::uint8_t>(scale);
      header_[13] = static_cast<std::uint8_t>(scale >> 8);
    } else {
      header_[14] = static_cast<std::uint8_t>((header_[14] & 0xf0) | scale);
    }
  }
  // Only chunk 0 carries the scale: iteration stops there.
  bool isFirstChunk() const { return capacityScale() != 0; }

  unsigned hostedOverflowCount() const { return header_[14] >> 4; }
  void incrHostedOverflowCount() { header_[14] += 0x10; }
  void decrHostedOverflowCount() { header_[14] -= 0x10; }

  unsigned outboundOverflowCount() const { return header_[15]; }
  void incrOutboundOverflowCount() {
    if (header_[15] != 254) {
      ++header_[15];
    }
  }
  void decrOutboundOverflowCount() {
    if (header_[15] != 254) {
      --header_[15];
    }
  }
};

enum class Storage { Value, Node, Vector };

template <typename K, typename M>
struct ItemTypes {
  using value_type = std::pair<const K, M>;
  static const K& keyOf(const value_type& v) { return v.first; }
};
template <typename K>
struct ItemTypes<K, void> {
  using value_type = K;
  static const K& keyOf(const value_type& v) { return v; }
};

// The table. Mapped = void makes a set.
template <typename Key, typename Mapped, typename Hasher, typename KeyEqual, typename Alloc, Storage S>
class F14Table : private ItemTypes<Key, Mapped> {
  using Types = ItemTypes<Key, Mapped>;

 public:
  using key_type = Key;
  using value_type = typename Types::value_type;
  using hasher = Hasher;
  using key_equal = KeyEqual;
  using allocator_type = Alloc;
  using size_type = std::size_t;
  using Item = value_type;
  using Slot = std::conditional_t<
      S == Storage::Value, Item, std::conditional_t<S == Storage::Node, Item*, std::uint32_t>>;
  using Chunk = F14Chunk<Slot>;
  static constexpr unsigned kSlots = Chunk::kCapacity;
  static constexpr bool kAvalanching = IsAvalanchingHasher<Hasher, Key>::value;
  static constexpr bool kTransparent =
      requires { typename Hasher::is_transparent; typename KeyEqual::is_transparent; };

  class iterator;
  using const_iterator = iterator;

  F14Table() noexcept { resetEmpty(); }
  explicit F14Table(std::size_t n, Hasher const& h = Hasher(), KeyEqual const& e = KeyEqual(),
                    Alloc const& a = Alloc())
      : hasher_(h), keyEqual_(e), alloc_(a) {
    resetEmpty();
    if (n > 0) {
      reserve(n);
    }
  }
  F14Table(F14Table const& that)
      : hasher_(that.hasher_), keyEqual_(that.keyEqual_),
        alloc_(std::allocator_traits<Alloc>::select_on_container_copy_construction(that.alloc_)) {
    resetEmpty();
    try {
      copyFrom(that);
    } catch (...) {
      // No destructor runs for a half-built object.
      clearAndFree();
      throw;
    }
  }
  F14Table(F14Table&& that) noexcept
      : hasher_(std::move(that.hasher_)), keyEqual_(std::move(that.keyEqual_)), alloc_(std::move(that.alloc_)) {
    resetEmpty();
    swapContents(that);
  }
  F14Table& operator=(F14Table const& that) {
    if (this != &that) {
      F14Table tmp(that);
      swap(tmp);
    }
    return *this;
  }
  F14Table& operator=(F14Table&& that) noexcept {
    if (this != &that) {
      clearAndFree();
      hasher_ = std::move(that.hasher_);
      keyEqual_ = std::move(that.keyEqual_);
      alloc_ = std::move(that.alloc_);
      swapContents(that);
    }
    return *this;
  }
  ~F14Table() {
    // Value and vector storage move items when they rehash (vector storage
    // also when it erases); a move that throws halfway would leave an item
    // in neither place, or in both.
    static_assert(S == Storage::Node || nothrowRelocate(),
                  "F14 value and vector storage: items must be nothrow-movable (use node storage)");
    clearAndFree();
  }

  void swap(F14Table& that) noexcept {
    using std::swap;
    swap(hasher_, that.hasher_);
    swap(keyEqual_, that.keyEqual_);
    swap(alloc_, that.alloc_);
    swapContents(that);
  }

  std::size_t size() const noexcept { return sizeAndChunkShift_ >> 8; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t max_size() const noexcept { return (std::size_t(1) << 56) - 1; }
  std::size_t chunkCount() const noexcept { return std::size_t(1) << chunkShift(); }
  std::size_t bucket_count() const noexcept { return capacity(); }
  hasher hash_function() const { return hasher_; }
  key_equal key_eq() const { return keyEqual_; }
  allocator_type get_allocator() const { return alloc_; }

  // Capacity of the current storage (0 for the shared empty chunk).
  std::size_t capacity() const noexcept {
    return computeCapacity(chunkCount(), chunks_[0].capacityScale());
  }

  // ---- iteration ----
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = F14Table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type*;
    using reference = value_type&;

    iterator() = default;
    reference operator*() const { return *ptr_; }
    pointer operator->() const { return ptr_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      auto copy = *this;
      advance();
      return copy;
    }
    friend bool operator==(iterator const& a, iterator const& b) { return a.ptr_ == b.ptr_; }

   private:
    friend class F14Table;
    void advance() {
      if constexpr (S == Storage::Vector) {
        ptr_ = ptr_ == vectorBegin_ ? nullptr : ptr_ - 1;
      } else {
        while (true) {
          unsigned below = chunk_->occupiedMask() & ((1u << index_) - 1);
          if (below != 0) {
            index_ = 31 - __builtin_clz(below);
            ptr_ = itemAt(chunk_, index_);
            return;
          }
          if (chunk_->isFirstChunk()) {
            ptr_ = nullptr;
            return;
          }
          --chunk_;
          index_ = kSlots;
        }
      }
    }
    Item* ptr_ = nullptr;
    Chunk* chunk_ = nullptr;
    unsigned index_ = 0;
    Item* vectorBegin_ = nullptr;
  };

  iterator begin() const noexcept {
    iterator it;
    if (empty()) {
      return it;
    }
    if constexpr (S == Storage::Vector) {
      it.vectorBegin_ = values_;
      it.ptr_ = values_ + size() - 1;
    } else {
      it.chunk_ = reinterpret_cast<Chunk*>(packedBegin_ & ~std::uintptr_t(15));
      it.index_ = static_cast<unsigned>(packedBegin_ & 15);
      it.ptr_ = itemAt(it.chunk_, it.index_);
    }
    return it;
  }
  iterator end() const noexcept { return iterator(); }

  // ---- lookup ----
  template <typename K>
  iterator find(K const& key) const {
    if (empty()) {
      return end();
    }
    return findWithHash(key, splitHash<kAvalanching>(hasher_(key)));
  }

  // ---- insert ----
  template <typename K, typename... Args>
  std::pair<iterator, bool> tryEmplace(K&& key, Args&&... args) {
    auto hp = splitHash<kAvalanching>(hasher_(key));
    if (!empty()) {
      auto it = findWithHash(key, hp);
      if (it != end()) {
        return {it, false};
      }
    }
    if (size() >= capacity()) {
      reserveForInsert();
    }
    return {insertAtBlank(hp, std::forward<K>(key), std::forward<Args>(args)...), true};
  }

  // Inserts a fully built value (sets, or maps given a pair).
  template <typename... Args>
  std::pair<iterator, bool> emplaceValue(Args&&... args) {
    // Build once to learn the key, then move it into place.
    alignas(Item) unsigned char buf[sizeof(Item)];
    Item* tmp = ::new (buf) Item(std::forward<Args>(args)...);
    struct Destroy {
      Item* p;
      ~Destroy() { p->~Item(); }
    } guard{tmp};
    auto const& key = Types::keyOf(*tmp);
    auto hp = splitHash<kAvalanching>(hasher_(key));
    if (!empty()) {
      auto it = findWithHash(key, hp);
      if (it != end()) {
        return {it, false};
      }
    }
    if (size() >= capacity()) {
      reserveForInsert();
    }
    return {insertItemAtBlank(hp, std::move(*tmp)), true};
  }

  // ---- erase ----
  void erase(iterator pos) { eraseItem(locate(pos)); }

  template <typename K>
  std::size_t eraseKey(K const& key) {
    if (empty()) {
      return 0;
    }
    auto hp = splitHash<kAvalanching>(hasher_(key));
    Location loc;
    if (!findLocation(key, hp, loc)) {
      return 0;
    }
    eraseAt(loc, hp);
    return 1;
  }

  void clear() noexcept {
    if (empty()) {
      return;
    }
    destroyItems();
    std::size_t n = chunkCount();
    std::size_t scale = chunks_[0].capacityScale();
    for (std::size_t i = 0; i < n; ++i) {
      std::memset(chunks_[i].header_, 0, 16);
    }
    chunks_[0].setCapacityScale(scale);
    sizeAndChunkShift_ &= 0xff;
    packedBegin_ = 0;
  }

  // Storage for max(n, size()) items; reserve(0) on an empty table frees it.
  void reserve(std::size_t n) {
    std::size_t m = std::max(n, size());
    if (m == 0) {
      clearAndFree();
      return;
    }
    std::size_t cap = capacity();
    std::size_t chunkCount;
    std::size_t scale;
    if (m > kSlots) {
      geometryFor(m, chunkCount, scale);
    } else {
      chunkCount = 1;
      if (m > cap && cap + (cap + 7) / 8 >= m) {
        scale = m < 3 ? 2 : m < 7 ? 6 : kSlots;
      } else {
        scale = m;
      }
    }
    if (computeCapacity(chunkCount, scale) != cap || chunkCount != this->chunkCount()) {
      rehashTo(chunkCount, scale);
    }
  }

  // ---- introspection for tests and diagnostics ----
  unsigned chunkOutboundOverflowForTesting(std::size_t i) const { return chunks_[i].outboundOverflowCount(); }
  unsigned chunkHostedOverflowForTesting(std::size_t i) const { return chunks_[i].hostedOverflowCount(); }
  unsigned chunkOccupiedForTesting(std::size_t i) const { return __builtin_popcount(chunks_[i].occupiedMask()); }
  std::size_t chunkScaleForTesting() const { return chunks_[0].capacityScale(); }
  bool ownsStorageForTesting() const { return static_cast<const void*>(chunks_) != kEmptyChunkStorage; }
  // Home chunk of a key in the current geometry.
  template <typename K>
  std::size_t homeChunkForTesting(K const& key) const {
    return splitHash<kAvalanching>(hasher_(key)).index & (chunkCount() - 1);
  }
  static void setOutboundOverflowForTesting(F14Table& t, std::size_t i, std::uint8_t v) {
    t.chunks_[i].header_[15] = v;
  }

 protected:
  // Stateless functors and allocators take no room: a table is four words,
  // which keeps values that embed one (dynamic objects) small.
  [[no_unique_address]] Hasher hasher_{};
  [[no_unique_address]] KeyEqual keyEqual_{};
  [[no_unique_address]] Alloc alloc_{};

 private:
  struct Location {
    Chunk* chunk;
    unsigned index;
  };

  struct alignas(64) CacheLine {
    unsigned char bytes[64];
  };
  using ByteAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<CacheLine>;
  using NodeAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Item>;

  std::size_t chunkShift() const noexcept { return sizeAndChunkShift_ & 0xff; }
  void setSize(std::size_t n) { sizeAndChunkShift_ = (n << 8) | chunkShift(); }

  static std::size_t computeCapacity(std::size_t chunkCount, std::size_t scale) {
    if (chunkCount <= 1) {
      return scale;
    }
    if constexpr (kSlots == 12) {
      return scale * ((chunkCount - 1) / 4096 + 1);
    } else {
      return scale * chunkCount;
    }
  }

  static void geometryFor(std::size_t wanted, std::size_t& chunkCount, std::size_t& scale) {
    constexpr std::size_t kDesired = kSlots == 12 ? 10 : 12;
    std::size_t minChunks = (wanted - 1) / kDesired;
    chunkCount = 1;
    while (chunkCount <= minChunks) {
      chunkCount <<= 1;
      if (chunkCount == 0) {
        throwLengthError();
      }
    }
    if constexpr (kSlots == 12) {
      if (chunkCount * 10 > 0xffffffffu) {
        throwLengthError();
      }
      scale = std::min<std::size_t>(10 * chunkCount, 40960);
    } else {
      if (chunkCount >= (std::size_t(1) << 56) / 12) {
        throwLengthError();
      }
      scale = 12;
    }
  }

  void resetEmpty() noexcept {
    chunks_ = reinterpret_cast<Chunk*>(const_cast<unsigned char*>(kEmptyChunkStorage));
    sizeAndChunkShift_ = 0;
    packedBegin_ = 0;
    values_ = nullptr;
  }

  static Item* itemAt(Chunk* chunk, unsigned i) {
    if constexpr (S == Storage::Value) {
      return chunk->slot(i);
    } else if constexpr (S == Storage::Node) {
      return *chunk->slot(i);
    } else {
      return nullptr; // vector items are reached through values_
    }
  }

  Item* itemOf(Chunk* chunk, unsigned i) const {
    if constexpr (S == Storage::Vector) {
      return values_ + *chunk->slot(i);
    } else {
      return itemAt(chunk, i);
    }
  }

  iterator makeIter(Chunk* chunk, unsigned i) const {
    iterator it;
    it.ptr_ = itemOf(chunk, i);
    if constexpr (S == Storage::Vector) {
      it.vectorBegin_ = values_;
    } else {
      it.chunk_ = chunk;
      it.index_ = i;
    }
    return it;
  }

  template <typename K>
  bool findLocation(K const& key, HashPair hp, Location& out) const {
    const std::size_t mask = chunkCount() - 1;
    std::size_t index = hp.index;
    const std::size_t step = 2 * std::size_t(hp.tag) + 1;
    for (std::size_t tries = 0; tries <= mask; ++tries) {
      Chunk* chunk = chunks_ + (index & mask);
      if constexpr (S != Storage::Value) {
        __builtin_prefetch(chunk->slots_);
      }
      unsigned hits = chunk->tagMatch(hp.tag);
      while (hits != 0) {
        unsigned i = __builtin_ctz(hits);
        hits &= hits - 1;
        if (keyEqual_(key, Types::keyOf(*itemOf(chunk, i)))) {
          out = {chunk, i};
          return true;
        }
      }
      if (chunk->outboundOverflowCount() == 0) {
        return false;
      }
      index += step;
    }
    return false;
  }

  template <typename K>
  iterator findWithHash(K const& key, HashPair hp) const {
    Location loc;
    return findLocation(key, hp, loc) ? makeIter(loc.chunk, loc.index) : end();
  }

  Location locate(iterator pos) {
    if constexpr (S == Storage::Vector) {
      auto hp = splitHash<kAvalanching>(hasher_(Types::keyOf(*pos)));
      Location loc;
      if (!findLocationOfIndex(static_cast<std::uint32_t>(pos.ptr_ - values_), hp, loc)) {
        f14Fatal("iterator does not belong to this table");
      }
      return loc;
    } else {
      return {pos.chunk_, pos.index_};
    }
  }

  bool findLocationOfIndex(std::uint32_t vi, HashPair hp, Location& out) const {
    const std::size_t mask = chunkCount() - 1;
    std::size_t index = hp.index;
    for (std::size_t tries = 0; tries <= mask; ++tries) {
      Chunk* chunk = chunks_ + (index & mask);
      unsigned hits = chunk->tagMatch(hp.tag);
      while (hits != 0) {
        unsigned i = __builtin_ctz(hits);
        hits &= hits - 1;
        if (*chunk->slot(i) == vi) {
          out = {chunk, i};
          return true;
        }
      }
      index += 2 * std::size_t(hp.tag) + 1;
    }
    return false;
  }

  // Finds the blank slot for a new item and books the overflow counters.
  Location allocateSlot(HashPair hp) {
    const std::size_t mask = chunkCount() - 1;
    std::size_t index = hp.index;
    Chunk* chunk = chunks_ + (index & mask);
    unsigned empties = ~chunk->occupiedMask() & Chunk::kFullMask;
    if (empties == 0) {
      do {
        chunk->incrOutboundOverflowCount();
        index += 2 * std::size_t(hp.tag) + 1;
        chunk = chunks_ + (index & mask);
        empties = ~chunk->occupiedMask() & Chunk::kFullMask;
      } while (empties == 0);
      chunk->incrHostedOverflowCount();
    }
    unsigned i = __builtin_ctz(empties);
    return {chunk, i};
  }

  // Undoes allocateSlot's counters (the slot is still blank).
  void releaseSlotCounters(Location loc, HashPair hp) {
    const std::size_t mask = chunkCount() - 1;
    std::size_t index = hp.index;
    Chunk* home = chunks_ + (index & mask);
    if (home == loc.chunk) {
      return;
    }
    for (Chunk* c = home; c != loc.chunk; c = chunks_ + (index & mask)) {
      c->decrOutboundOverflowCount();
      index += 2 * std::size_t(hp.tag) + 1;
    }
    loc.chunk->decrHostedOverflowCount();
  }

  void noteInserted(Location loc, HashPair hp) {
    loc.chunk->setTag(loc.index, hp.tag);
    setSize(size() + 1);
    auto packed = reinterpret_cast<std::uintptr_t>(loc.chunk) | loc.index;
    if (packed > packedBegin_) {
      packedBegin_ = packed;
    }
  }

  template <typename... Args>
  void constructAt(Location loc, Args&&... args) {
    if constexpr (S == Storage::Value) {
      ::new (loc.chunk->rawSlot(loc.index)) Item(std::forward<Args>(args)...);
    } else if constexpr (S == Storage::Node) {
      NodeAlloc na(alloc_);
      Item* node = std::allocator_traits<NodeAlloc>::allocate(na, 1);
      try {
        ::new (node) Item(std::forward<Args>(args)...);
      } catch (...) {
        std::allocator_traits<NodeAlloc>::deallocate(na, node, 1);
        throw;
      }
      ::new (loc.chunk->rawSlot(loc.index)) Item*(node);
    } else {
      ::new (values_ + size()) Item(std::forward<Args>(args)...);
      ::new (loc.chunk->rawSlot(loc.index)) std::uint32_t(static_cast<std::uint32_t>(size()));
    }
  }

  template <typename K, typename... Args>
  iterator insertAtBlank(HashPair hp, K&& key, Args&&... args) {
    Location loc = allocateSlot(hp);
    try {
      if constexpr (std::is_void_v<Mapped>) {
        constructAt(loc, std::forward<K>(key));
      } else {
        constructAt(loc, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                    std::forward_as_tuple(std::forward<Args>(args)...));
      }
    } catch (...) {
      releaseSlotCounters(loc, hp);
      throw;
    }
    noteInserted(loc, hp);
    return makeIter(loc.chunk, loc.index);
  }

  iterator insertItemAtBlank(HashPair hp, Item&& item) {
    Location loc = allocateSlot(hp);
    try {
      constructAt(loc, moveItem(item));
    } catch (...) {
      releaseSlotCounters(loc, hp);
      throw;
    }
    noteInserted(loc, hp);
    return makeIter(loc.chunk, loc.index);
  }

  static constexpr bool nothrowRelocate() {
    if constexpr (std::is_void_v<Mapped>) {
      return std::is_nothrow_move_constructible_v<Key>;
    } else {
      return std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_constructible_v<Mapped>;
    }
  }

  // Moves an item out even though its key is const inside.
  static decltype(auto) moveItem(Item& item) {
    if constexpr (std::is_void_v<Mapped>) {
      return std::move(item);
    } else {
      return std::pair<Key&&, Mapped&&>(
          std::move(const_cast<Key&>(item.first)), std::move(item.second));
    }
  }

  void destroyItem(Item* p) {
    if constexpr (S == Storage::Node) {
      p->~Item();
      NodeAlloc na(alloc_);
      std::allocator_traits<NodeAlloc>::deallocate(na, p, 1);
    } else {
      p->~Item();
    }
  }

  void eraseItem(Location loc) {
    auto hp = splitHash<kAvalanching>(hasher_(Types::keyOf(*itemOf(loc.chunk, loc.index))));
    eraseAt(loc, hp);
  }

  void eraseAt(Location loc, HashPair hp) {
    // Iteration start moves to the previous occupied slot.
    auto packed = reinterpret_cast<std::uintptr_t>(loc.chunk) | loc.index;
    setSize(size() - 1);
    if (packed == packedBegin_) {
      packedBegin_ = 0;
      if (size() != 0) {
        Chunk* c = loc.chunk;
        unsigned below = c->occupiedMask() & ((1u << loc.index) - 1);
        while (below == 0) {
          --c;
          below = c->occupiedMask();
        }
        packedBegin_ = reinterpret_cast<std::uintptr_t>(c) | (31 - __builtin_clz(below));
      }
    }
    if (loc.chunk->tag(loc.index) == 0) {
      f14Fatal("erase of an empty slot");
    }
    loc.chunk->clearTag(loc.index);
    if constexpr (S == Storage::Vector) {
      std::uint32_t vi = *loc.chunk->slot(loc.index);
      std::uint32_t last = static_cast<std::uint32_t>(size());
      if (vi != last) {
        // Close the hole with the last item and repoint its slot.
        Item& moved = values_[last];
        auto mhp = splitHash<kAvalanching>(hasher_(Types::keyOf(moved)));
        Location mloc;
        if (!findLocationOfIndex(last, mhp, mloc)) {
          f14Fatal("vector index missing");
        }
        values_[vi].~Item();
        ::new (values_ + vi) Item(moveItem(moved));
        *mloc.chunk->slot(mloc.index) = vi;
      }
      values_[last].~Item();
    } else {
      destroyItem(itemAt(loc.chunk, loc.index));
      if constexpr (S == Storage::Node) {
        // slot holds a raw pointer: nothing more to destroy
      }
    }
    if (loc.chunk->hostedOverflowCount() != 0) {
      releaseSlotCounters(loc, hp);
    }
  }

  void destroyItems() noexcept {
    if constexpr (S == Storage::Vector) {
      for (std::size_t i = 0; i < size(); ++i) {
        values_[i].~Item();
      }
    } else if constexpr (!std::is_trivially_destructible_v<Item> || S == Storage::Node) {
      std::size_t n = chunkCount();
      for (std::size_t c = 0; c < n; ++c) {
        unsigned occ = chunks_[c].occupiedMask();
        while (occ != 0) {
          unsigned i = __builtin_ctz(occ);
          occ &= occ - 1;
          destroyItem(itemAt(chunks_ + c, i));
        }
      }
    }
  }

  static std::size_t chunkBytes(std::size_t chunkCount, std::size_t scale) {
    if (chunkCount == 1) {
      return Chunk::slotOffset(static_cast<unsigned>(scale));
    }
    return sizeof(Chunk) * chunkCount;
  }

  static std::size_t allocUnits(std::size_t bytes) {
    return (bytes + sizeof(CacheLine) - 1) / sizeof(CacheLine);
  }

  static std::size_t storageBytes(std::size_t chunkCount, std::size_t scale) {
    if constexpr (S == Storage::Vector) {
      return ((chunkBytes(chunkCount, scale) + 63) & ~std::size_t(63)) +
          computeCapacity(chunkCount, scale) * sizeof(Item);
    } else {
      return chunkBytes(chunkCount, scale);
    }
  }

  void* allocateStorage(std::size_t bytes) {
    ByteAlloc ba(alloc_);
    void* p = std::allocator_traits<ByteAlloc>::allocate(ba, allocUnits(bytes));
    if (bytes >= kHugePageAdviceBytes) {
      adviseHugePages(p, bytes);
    }
    return p;
  }
  void freeStorage(void* p, std::size_t bytes) {
    ByteAlloc ba(alloc_);
    std::allocator_traits<ByteAlloc>::deallocate(ba, static_cast<CacheLine*>(p), allocUnits(bytes));
  }

  void clearAndFree() noexcept {
    if (static_cast<const void*>(chunks_) == kEmptyChunkStorage) {
      return;
    }
    destroyItems();
    freeStorage(chunks_, storageBytes(chunkCount(), chunks_[0].capacityScale()));
    resetEmpty();
  }

  void reserveForInsert() {
    std::size_t c = capacity();
    std::size_t s = size();
    std::size_t wanted = std::max(s + 1, c + c / 4 + c / 8 + c / 32);
    std::size_t chunkCount;
    std::size_t scale;
    if (wanted <= kSlots) {
      chunkCount = 1;
      scale = wanted < 3 ? 2 : wanted < 7 ? 6 : kSlots;
    } else {
      geometryFor(wanted, chunkCount, scale);
    }
    rehashTo(chunkCount, scale);
  }

  // Every allocation comes first: once items start to move nothing can fail
  // (items move without throwing), so a failed rehash leaves the table as
  // it was.
  void rehashTo(std::size_t newChunkCount, std::size_t newScale) {
    const std::size_t oldChunkCount = chunkCount();
    const std::size_t oldScale = chunks_[0].capacityScale();
    Chunk* const oldChunks = chunks_;
    const bool hadStorage = static_cast<const void*>(oldChunks) != kEmptyChunkStorage;
    const std::size_t n = size();

    const std::size_t bytes = storageBytes(newChunkCount, newScale);
    void* mem = allocateStorage(bytes);

    // Fill counts of the new chunks: on the stack up to 256 chunks.
    std::uint8_t stackFill[256];
    std::uint8_t* fill = stackFill;
    if (newChunkCount > 256) {
      try {
        fill = static_cast<std::uint8_t*>(allocateStorage(newChunkCount));
      } catch (...) {
        afterFailedRehash(mem, bytes);
        throw;
      }
    }
    std::memset(fill, 0, newChunkCount);

    auto* newChunks = static_cast<Chunk*>(mem);
    for (std::size_t i = 0; i < newChunkCount; ++i) {
      std::memset(newChunks[i].header_, 0, 16);
    }
    newChunks[0].setCapacityScale(newScale);

    Item* newValues = nullptr;
    if constexpr (S == Storage::Vector) {
      newValues = reinterpret_cast<Item*>(
          static_cast<char*>(mem) + ((chunkBytes(newChunkCount, newScale) + 63) & ~std::size_t(63)));
    }

    auto placeSlot = [&](Chunk* src, unsigned si) {
      std::uint8_t tag = src->tag(si);
      if (oldChunkCount == 1 && newChunkCount == 1) {
        unsigned di = fill[0]++;
        newChunks[0].setTag(di, tag);
        relocateSlot(src, si, newChunks, di);
        return;
      }
      HashPair hp = splitHash<kAvalanching>(hasher_(Types::keyOf(*itemOf(src, si))));
      if (hp.tag != tag) {
        f14Fatal("tag changed during rehash");
      }
      const std::size_t mask = newChunkCount - 1;
      std::size_t index = hp.index;
      Chunk* dst = newChunks + (index & mask);
      if (fill[index & mask] >= kSlots) {
        do {
          dst->incrOutboundOverflowCount();
          index += 2 * std::size_t(tag) + 1;
          dst = newChunks + (index & mask);
        } while (fill[index & mask] >= kSlots);
        dst->incrHostedOverflowCount();
      }
      unsigned di = fill[index & mask]++;
      dst->setTag(di, tag);
      relocateSlot(src, si, dst, di);
    };

    if (n > 0) {
      if (oldChunkCount == 1 && newChunkCount == 1) {
        unsigned occ = oldChunks[0].occupiedMask();
        while (occ != 0) {
          unsigned i = __builtin_ctz(occ);
          occ &= occ - 1;
          placeSlot(oldChunks, i);
        }
      } else {
        for (std::size_t c = oldChunkCount; c-- > 0;) {
          unsigned occ = oldChunks[c].occupiedMask();
          while (occ != 0) {
            unsigned i = __builtin_ctz(occ);
            occ &= occ - 1;
            placeSlot(oldChunks + c, i);
          }
        }
      }
    }
    if constexpr (S == Storage::Vector) {
      // Indexes keep their values: the items move in order, after placing
      // (which hashes them where they were).
      for (std::size_t i = 0; i < n; ++i) {
        ::new (newValues + i) Item(moveItem(values_[i]));
        values_[i].~Item();
      }
    }

    // Iteration starts at the last occupied slot of the highest chunk.
    packedBegin_ = 0;
    for (std::size_t c = newChunkCount; n > 0 && c-- > 0;) {
      if (fill[c] != 0) {
        packedBegin_ = reinterpret_cast<std::uintptr_t>(newChunks + c) | (fill[c] - 1u);
        break;
      }
    }
    if (fill != stackFill) {
      freeStorage(fill, newChunkCount);
    }
    if (hadStorage) {
      freeStorage(oldChunks, storageBytes(oldChunkCount, oldScale));
    }
    chunks_ = newChunks;
    values_ = newValues;
    std::size_t shift = static_cast<std::size_t>(__builtin_ctzll(newChunkCount));
    sizeAndChunkShift_ = (n << 8) | shift;
  }

  // A rehash that could not get its memory gives back what it got; the
  // old storage and items were not touched.
  void afterFailedRehash(void* mem, std::size_t bytes) noexcept {
    F14LinkCheck<2>::check();
    freeStorage(mem, bytes);
  }

  void relocateSlot(Chunk* src, unsigned si, Chunk* dst, unsigned di) {
    if constexpr (S == Storage::Value) {
      Item* from = src->slot(si);
      ::new (dst->rawSlot(di)) Item(moveItem(*from));
      from->~Item();
    } else {
      ::new (dst->rawSlot(di)) Slot(*src->slot(si));
    }
  }

  void copyFrom(F14Table const& that) {
    if (that.empty()) {
      return;
    }
    reserve(that.size());
    for (auto const& item : that) {
      emplaceValue(item);
    }
  }

  void swapContents(F14Table& that) noexcept {
    std::swap(chunks_, that.chunks_);
    std::swap(sizeAndChunkShift_, that.sizeAndChunkShift_);
    std::swap(packedBegin_, that.packedBegin_);
    std::swap(values_, that.values_);
  }

  Item* values_ = nullptr; // vector storage only
  Chunk* chunks_;
  std::size_t sizeAndChunkShift_;
  std::uintptr_t packedBegin_;
};

} // namespace f14::detail
} // namespace zelko

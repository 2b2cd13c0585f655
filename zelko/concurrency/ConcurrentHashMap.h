// A hash map that many threads read and write at once. Readers take no lock:
// they walk bucket chains under hazard pointers. Writers lock one of 256
// shards (picked by the low 8 bits of the hash); a shard grows by doubling its
// bucket array. Nodes that leave the map and arrays that a growing shard
// replaces are freed only once no reader can still see them.
//
//   zelko::ConcurrentHashMap<uint64_t, std::string> m;
//   m.insert(1, "one");
//   if (auto it = m.find(1); it != m.cend()) use(it->second);
//
// An iterator keeps its entry alive (a reader holding a replaced or erased
// entry keeps reading the old value) and must not outlive the map. Iteration
// visits the entries present throughout; entries added or removed meanwhile
// may or may not be seen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <zelko/concurrency/detail/ConcurrentHashMapDetail.h>

namespace zelko {

template <typename KeyType, typename ValueType, typename HashFn = std::hash<KeyType>,
          typename KeyEqual = std::equal_to<KeyType>, typename Allocator = std::allocator<uint8_t>,
          uint8_t ShardBits = 8, template <typename> class Atom = std::atomic,
          class Mutex = std::mutex,
          template <typename, typename, uint8_t, typename, typename, typename,
                    template <typename> class, class> class SegmentImpl =
              detail::concurrenthashmap::bucket::BucketTable>
class ConcurrentHashMap {
  static constexpr uint64_t kNumShards = uint64_t(1) << ShardBits;
  using SegmentT =
      SegmentImpl<KeyType, ValueType, ShardBits, HashFn, KeyEqual, Allocator, Atom, Mutex>;
  using Node = typename SegmentT::Node;

 public:
  using value_type = std::pair<const KeyType, ValueType>;

  class ConstIterator {
   public:
    ConstIterator() = default;  // the end position
    ConstIterator(ConstIterator&&) noexcept = default;
    ConstIterator& operator=(ConstIterator&&) noexcept = default;

    const value_type& operator*() const { return *it_; }
    const value_type* operator->() const { return &*it_; }
    ConstIterator& operator++() {
      ++it_;
      next();
      return *this;
    }
    friend bool operator==(const ConstIterator& a, const ConstIterator& b) noexcept {
      return a.segment_ == b.segment_ && a.it_ == b.it_;
    }

   private:
    friend class ConcurrentHashMap;
    // Takes the three hazard pointers of a position in `segment`.
    ConstIterator(const ConcurrentHashMap* parent, uint64_t segment)
        : it_(nullptr), segment_(segment), parent_(parent) {}

    // Moves on to the first entry of the next existing shard at the end of one.
    void next() {
      while (it_.atEnd() && segment_ < kNumShards) {
        SegmentT* seg = nullptr;
        uint64_t end = parent_->endSeg_.load(std::memory_order_acquire);
        while (seg == nullptr && ++segment_ < end) {
          seg = parent_->segments_[segment_].load(std::memory_order_acquire);
        }
        if (seg == nullptr) {
          segment_ = kNumShards;
          break;
        }
        seg->begin(it_);
      }
    }

    typename SegmentT::Iterator it_;
    uint64_t segment_ = kNumShards;
    const ConcurrentHashMap* parent_ = nullptr;
  };

  ConcurrentHashMap() = default;
  // `initialSize` spreads over the shards (below 256 each starts with one
  // bucket); a non-zero `maxSize` makes a shard that would grow past its
  // share throw std::bad_alloc instead.
  explicit ConcurrentHashMap(size_t initialSize, size_t maxSize = 0)
      : size_(initialSize), max_size_(maxSize) {}
  ConcurrentHashMap(const ConcurrentHashMap&) = delete;
  ConcurrentHashMap& operator=(const ConcurrentHashMap&) = delete;

  // The owner guarantees that no reader, writer or iterator is left.
  ~ConcurrentHashMap() {
    uint64_t begin = beginSeg_.load(std::memory_order_acquire);
    uint64_t end = endSeg_.load(std::memory_order_acquire);
    for (uint64_t i = begin; i < end; ++i) {
      delete segments_[i].load(std::memory_order_relaxed);
    }
    if (hazptr_obj_cohort* c = cohort_.load(std::memory_order_acquire)) {
      if (c->active()) {
        c->shutdown_and_reclaim();
      }
      delete c;
    }
  }

  ConstIterator cend() const noexcept { return ConstIterator(); }
  ConstIterator end() const noexcept { return cend(); }
  ConstIterator cbegin() const {
    uint64_t segment = beginSeg_.load(std::memory_order_acquire);
    if (segment >= kNumShards) {
      return cend();
    }
    ConstIterator res(this, segment);
    if (SegmentT* seg = segments_[segment].load(std::memory_order_acquire)) {
      seg->begin(res.it_);
    }
    res.next();
    return res;
  }
  ConstIterator begin() const { return cbegin(); }

  // The key's entry, or cend(). Never creates a shard.
  ConstIterator find(const KeyType& key) const {
    size_t h = hash_(key);
    uint64_t segment = pickSegment(h);
    SegmentT* seg = segments_[segment].load(std::memory_order_acquire);
    if (seg == nullptr) {
      return cend();
    }
    ConstIterator res(this, segment);
    if (!seg->find(res.it_, h, key)) {
      return cend();
    }
    return res;
  }

  // Inserts when absent (copying the value under the shard lock); false and
  // the existing entry, untouched, when present.
  std::pair<ConstIterator, bool> insert(const KeyType& key, const ValueType& value) {
    size_t h = hash_(key);
    uint64_t segment = pickSegment(h);
    SegmentT* seg = ensureSegment(segment);
    ConstIterator res(this, segment);
    bool inserted = seg->insert(res.it_, h, key, nullptr, cohort(), value);
    return {std::move(res), inserted};
  }

  // Inserts or replaces; readers holding the old entry keep reading it.
  std::pair<ConstIterator, bool> insert_or_assign(const KeyType& key, ValueType&& value) {
    size_t h = hash_(key);
    uint64_t segment = pickSegment(h);
    SegmentT* seg = ensureSegment(segment);
    // Built before the lock is taken.
    Node* node = Node::create(cohort(), key, std::move(value));
    ConstIterator res(this, segment);
    try {
      seg->insert_or_assign(res.it_, h, key, node, cohort());
    } catch (...) {
      node->release_link();  // never published: no reader can hold it
      detail::concurrenthashmap::HazptrDeleter<Allocator>()(node);
      throw;
    }
    return {std::move(res), true};
  }

  // Removes the key; 1 when it was present. Readers holding the entry keep it.
  size_t erase(const KeyType& key) {
    size_t h = hash_(key);
    SegmentT* seg = segments_[pickSegment(h)].load(std::memory_order_acquire);
    return seg == nullptr ? 0 : seg->erase(h, key);
  }

  // Entries now (each shard counted under its lock).
  size_t size() const {
    size_t n = 0;
    uint64_t end = endSeg_.load(std::memory_order_acquire);
    for (uint64_t i = beginSeg_.load(std::memory_order_acquire); i < end; ++i) {
      if (SegmentT* seg = segments_[i].load(std::memory_order_acquire)) {
        n += seg->size();
      }
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // The shard for `segment`, created on first use.
  SegmentT* ensureSegment(uint64_t segment) const {
    SegmentT* seg = segments_[segment].load(std::memory_order_acquire);
    if (seg != nullptr) {
      return seg;
    }
    auto fresh = std::make_unique<SegmentT>(load_factor_, size_, max_size_ >> ShardBits, cohort());
    if (!segments_[segment].compare_exchange_strong(seg, fresh.get(), std::memory_order_acq_rel)) {
      return seg;  // another thread installed one first; ours is torn down
    }
    seg = fresh.release();
    raise(beginSeg_, segment, [](uint64_t have, uint64_t want) { return have > want; });
    raise(endSeg_, segment + 1, [](uint64_t have, uint64_t want) { return have < want; });
    return seg;
  }

 private:
  static uint64_t pickSegment(size_t h) noexcept { return h & (kNumShards - 1); }

  // Moves `field` to `want` while `needs(current, want)` holds.
  template <typename Needs>
  static void raise(Atom<uint64_t>& field, uint64_t want, Needs needs) {
    uint64_t have = field.load(std::memory_order_acquire);
    while (needs(have, want) &&
           !field.compare_exchange_weak(have, want, std::memory_order_acq_rel)) {
    }
  }

  // The map's cohort, made on first use: everything the map retires goes
  // into it, so the destructor can reclaim all of it.
  hazptr_obj_cohort* cohort() const {
    hazptr_obj_cohort* c = cohort_.load(std::memory_order_acquire);
    if (c != nullptr) {
      return c;
    }
    auto fresh = std::make_unique<hazptr_obj_cohort>();
    if (!cohort_.compare_exchange_strong(c, fresh.get(), std::memory_order_acq_rel)) {
      return c;  // the loser's cohort holds nothing yet; freeing it shuts it down
    }
    return fresh.release();
  }

  float load_factor_ = 1.05f;
  mutable Atom<SegmentT*> segments_[kNumShards] = {};
  size_t size_ = 8;      // initial size
  size_t max_size_ = 0;  // 0: no limit
  mutable Atom<hazptr_obj_cohort*> cohort_{nullptr};
  mutable Atom<uint64_t> beginSeg_{kNumShards};
  mutable Atom<uint64_t> endSeg_{0};
  [[no_unique_address]] HashFn hash_;
};

} // namespace zelko

// Machinery of zelko::ConcurrentHashMap: the shared key/value holders, the
// linked chain nodes, the bucket arrays and one shard (BucketTable) with its
// iterator. Include <zelko/concurrency/ConcurrentHashMap.h> instead.
//
// A shard is an array of bucket chains. Readers walk it under three hazard
// pointers (the array, the current node, the next node) and a sequence
// counter that tells them when the array and its size were read apart.
// Writers hold the shard's mutex. A node counts the links that point at it
// (bucket slots and next pointers, in the current array and in replaced
// arrays not yet reclaimed); its last unlink retires it, and reclaiming it
// releases its own next link, so a chain is freed node by node as readers
// let go of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include <zelko/synchronization/Hazptr.h>

namespace zelko::detail::concurrenthashmap {

enum class InsertType {
  DOES_NOT_EXIST,  // insert only when the key is absent
  ANY,             // insert or replace
};

// The key and value, shared by a node and the clones a rehash makes of it.
template <typename KeyType, typename ValueType, typename Allocator, template <typename> class Atom>
class ValueHolder {
 public:
  using value_type = std::pair<const KeyType, ValueType>;

  template <typename... Args>
  explicit ValueHolder(const KeyType& k, Args&&... args)
      : item_(std::piecewise_construct, std::forward_as_tuple(k),
              std::forward_as_tuple(std::forward<Args>(args)...)) {}

  value_type& getItem() noexcept { return item_; }
  void acquire() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one owner; the last one destroys and frees the holder.
  void release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~ValueHolder();
      Allocator().deallocate(reinterpret_cast<uint8_t*>(this), sizeof(ValueHolder));
    }
  }

  template <typename... Args>
  static ValueHolder* create(const KeyType& k, Args&&... args) {
    uint8_t* mem = Allocator().allocate(sizeof(ValueHolder));
    try {
      return new (mem) ValueHolder(k, std::forward<Args>(args)...);
    } catch (...) {
      Allocator().deallocate(mem, sizeof(ValueHolder));
      throw;
    }
  }

 private:
  value_type item_;
  Atom<uint32_t> count_{1};
};

// Frees a node (or bucket array) that no reader can reach any more.
template <typename Allocator>
struct HazptrDeleter {
  template <typename Node>
  void operator()(Node* node) const noexcept {
    node->~Node();
    Allocator().deallocate(reinterpret_cast<uint8_t*>(node), sizeof(Node));
  }
};

template <typename KeyType, typename ValueType, typename Allocator, template <typename> class Atom>
class NodeT : public hazptr_obj_base_linked<NodeT<KeyType, ValueType, Allocator, Atom>,
                                            HazptrDeleter<Allocator>> {
 public:
  using Holder = ValueHolder<KeyType, ValueType, Allocator, Atom>;
  using value_type = typename Holder::value_type;

  // A new node with a new item; it starts with the one link its slot or
  // predecessor will hold.
  template <typename... Args>
  NodeT(hazptr_obj_cohort* cohort, const KeyType& k, Args&&... args)
      : item_(Holder::create(k, std::forward<Args>(args)...)) {
    init(cohort);
  }
  // A clone for a rehash: shares the item, copies nothing.
  NodeT(hazptr_obj_cohort* cohort, NodeT* other) : item_(other->item_) {
    item_->acquire();
    init(cohort);
  }
  ~NodeT() { item_->release(); }

  value_type& getItem() const noexcept { return item_->getItem(); }

  // The one mutable link: the next node of the chain.
  void push_links(bool mutableLinks, std::vector<NodeT*>& s) const {
    if (mutableLinks) {
      if (NodeT* n = next_.load(std::memory_order_acquire)) {
        s.push_back(n);
      }
    }
  }

  // Teardown without readers: frees the node when this was its last link.
  void unlink_and_reclaim_unchecked() noexcept {
    if (this->release_link()) {
      HazptrDeleter<Allocator>()(this);
    }
  }

  template <typename... Args>
  static NodeT* create(hazptr_obj_cohort* cohort, Args&&... args) {
    uint8_t* mem = Allocator().allocate(sizeof(NodeT));
    try {
      return new (mem) NodeT(cohort, std::forward<Args>(args)...);
    } catch (...) {
      Allocator().deallocate(mem, sizeof(NodeT));
      throw;
    }
  }

  Atom<NodeT*> next_{nullptr};

 private:
  void init(hazptr_obj_cohort* cohort) noexcept {
    if (cohort != nullptr) {
      this->set_cohort_tag(cohort);
    }
    this->acquire_link_safe();
  }

  Holder* item_;
};

namespace bucket {

template <typename KeyType, typename ValueType, uint8_t ShardBits, typename HashFn,
          typename KeyEqual, typename Allocator, template <typename> class Atom, class Mutex>
class alignas(64) BucketTable {
 public:
  using Node = NodeT<KeyType, ValueType, Allocator, Atom>;
  using value_type = typename Node::value_type;

 private:
  // Reclaiming a replaced array drops the links its slots held.
  struct HazptrTableDeleter {
    template <typename B>
    void operator()(B* b) const {
      size_t count = b->count_;
      for (size_t i = 0; i < count; ++i) {
        if (Node* head = b->slot(i).load(std::memory_order_relaxed)) {
          head->unlink();
        }
      }
      b->destroy(count);
    }
  };

  // One bucket array: its slot count (written when it is retired) and the
  // chain heads, laid out right behind it.
  class Buckets : public hazptr_obj_base<Buckets, HazptrTableDeleter> {
   public:
    static Buckets* create(size_t count, hazptr_obj_cohort* cohort) {
      if (count > (std::numeric_limits<size_t>::max() - sizeof(Buckets)) / sizeof(Atom<Node*>)) {
        throw std::bad_alloc();
      }
      uint8_t* mem = Allocator().allocate(bytes(count));
      auto* b = new (mem) Buckets();
      if (cohort != nullptr) {
        b->set_cohort_tag(cohort);
      }
      for (size_t i = 0; i < count; ++i) {
        new (&b->slot(i)) Atom<Node*>(nullptr);
      }
      return b;
    }

    Atom<Node*>& slot(size_t i) noexcept { return reinterpret_cast<Atom<Node*>*>(this + 1)[i]; }

    // Frees the array alone; the caller has dealt with the chains.
    void destroy(size_t count) noexcept {
      for (size_t i = 0; i < count; ++i) {
        slot(i).~Atom<Node*>();
      }
      this->~Buckets();
      Allocator().deallocate(reinterpret_cast<uint8_t*>(this), bytes(count));
    }

    // Teardown without readers: cuts every chain and frees each node whose
    // last link that was; nodes shared with a retired array only lose one.
    void unlink_and_reclaim_nodes(size_t count) noexcept {
      for (size_t i = 0; i < count; ++i) {
        Node* node = slot(i).load(std::memory_order_relaxed);
        slot(i).store(nullptr, std::memory_order_relaxed);
        while (node != nullptr) {
          Node* next = node->next_.load(std::memory_order_relaxed);
          if (next != nullptr) {
            node->next_.store(nullptr, std::memory_order_relaxed);
          }
          node->unlink_and_reclaim_unchecked();
          node = next;
        }
      }
    }

    size_t count_ = 0;

   private:
    Buckets() = default;
    static size_t bytes(size_t count) noexcept { return sizeof(Buckets) + sizeof(Atom<Node*>) * count; }
  };

 public:
  class Iterator {
   public:
    Iterator() = default;  // holds no hazard pointers
    explicit Iterator(std::nullptr_t) : hazptrs_(make_hazard_pointer_array<3>()) {}
    Iterator(Iterator&&) noexcept = default;
    Iterator& operator=(Iterator&&) noexcept = default;

    value_type& operator*() const { return node_->getItem(); }
    value_type* operator->() const { return &node_->getItem(); }
    bool atEnd() const noexcept { return node_ == nullptr; }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.node_ == b.node_; }

    Iterator& operator++() {
      node_ = hazptrs_[2].protect(node_->next_);
      std::swap(hazptrs_[1], hazptrs_[2]);
      if (node_ == nullptr) {
        ++idx_;
        next();
      }
      return *this;
    }

   private:
    friend class BucketTable;

    void next() {
      while (node_ == nullptr && idx_ < bucket_count_) {
        node_ = hazptrs_[1].protect(buckets_->slot(idx_));
        if (node_ == nullptr) {
          ++idx_;
        }
      }
    }
    void setNode(Node* node, Buckets* buckets, size_t count, size_t idx) noexcept {
      node_ = node;
      buckets_ = buckets;
      bucket_count_ = count;
      idx_ = idx;
    }

    // 0: the bucket array; 1 and 2: the current node and the next, in turn.
    hazptr_array<3> hazptrs_;
    Node* node_ = nullptr;
    Buckets* buckets_ = nullptr;
    size_t bucket_count_ = 0;
    size_t idx_ = 0;
  };

  BucketTable(float loadFactor, size_t initialSize, size_t maxSize, hazptr_obj_cohort* cohort)
      : load_factor_(loadFactor), max_size_(maxSize), cohort_(cohort) {
    size_t count = 1;
    size_t wanted = initialSize >> ShardBits;
    while (count < wanted) {
      count <<= 1;
    }
    buckets_.store(Buckets::create(count, cohort), std::memory_order_release);
    bucket_count_.store(count, std::memory_order_release);
    load_factor_nodes_ = growThreshold(count);
  }
  BucketTable(const BucketTable&) = delete;
  BucketTable& operator=(const BucketTable&) = delete;

  // The owner guarantees that no reader or writer is left.
  ~BucketTable() {
    Buckets* b = buckets_.exchange(nullptr, std::memory_order_acq_rel);
    size_t count = bucket_count_.load(std::memory_order_relaxed);
    b->unlink_and_reclaim_nodes(count);
    b->destroy(count);
  }

  size_t size() {
    std::lock_guard<Mutex> g(m_);
    return size_;
  }
  size_t bucketCount() const noexcept { return bucket_count_.load(std::memory_order_acquire); }
  size_t growThresholdNow() {
    std::lock_guard<Mutex> g(m_);
    return load_factor_nodes_;
  }

  bool find(Iterator& res, size_t h, const KeyType& k) const {
    size_t count;
    Buckets* buckets;
    getBucketsAndCount(count, buckets, res.hazptrs_[0]);
    size_t idx = getIdx(count, h);
    Node* node = res.hazptrs_[1].protect(buckets->slot(idx));
    while (node != nullptr) {
      if (KeyEqual()(k, node->getItem().first)) {
        res.setNode(node, buckets, count, idx);
        return true;
      }
      node = res.hazptrs_[2].protect(node->next_);
      std::swap(res.hazptrs_[1], res.hazptrs_[2]);
    }
    return false;
  }

  void begin(Iterator& it) const {
    size_t count;
    Buckets* buckets;
    getBucketsAndCount(count, buckets, it.hazptrs_[0]);
    it.setNode(nullptr, buckets, count, 0);
    it.next();
  }

  template <typename... Args>
  bool insert(Iterator& it, size_t h, const KeyType& k, Node* node, hazptr_obj_cohort* cohort,
              Args&&... args) {
    return doInsert(it, h, k, InsertType::DOES_NOT_EXIST, node, cohort, std::forward<Args>(args)...);
  }

  // `node` was built before the lock; this takes it over.
  bool insert_or_assign(Iterator& it, size_t h, const KeyType& k, Node* node,
                        hazptr_obj_cohort* cohort) {
    return doInsert(it, h, k, InsertType::ANY, node, cohort);
  }

  // Unhooks the key's node; it is freed once no reader holds it.
  size_t erase(size_t h, const KeyType& k) {
    Node* removed = nullptr;
    {
      std::lock_guard<Mutex> g(m_);
      size_t count = bucket_count_.load(std::memory_order_relaxed);
      Buckets* buckets = buckets_.load(std::memory_order_relaxed);
      Atom<Node*>* prev = &buckets->slot(getIdx(count, h));
      for (Node* node = prev->load(std::memory_order_relaxed); node != nullptr;
           node = node->next_.load(std::memory_order_relaxed)) {
        if (KeyEqual()(k, node->getItem().first)) {
          Node* next = node->next_.load(std::memory_order_relaxed);
          if (next != nullptr) {
            next->acquire_link_safe();  // the removed node keeps its own link
          }
          prev->store(next, std::memory_order_release);
          --size_;
          removed = node;
          break;
        }
        prev = &node->next_;
      }
    }
    if (removed == nullptr) {
      return 0;
    }
    removed->unlink();
    return 1;
  }

 private:
  size_t growThreshold(size_t count) const noexcept {
    return static_cast<size_t>(static_cast<float>(count) * load_factor_);
  }
  static size_t getIdx(size_t count, size_t h) noexcept { return (h >> ShardBits) & (count - 1); }

  void getBucketsAndCount(size_t& count, Buckets*& buckets, hazptr_holder& hazptr) const {
    while (true) {
      uint64_t seq = seqlock_.load(std::memory_order_acquire);
      count = bucket_count_.load(std::memory_order_acquire);
      buckets = hazptr.protect(buckets_);
      uint64_t seq2 = seqlock_.load(std::memory_order_acquire);
      if ((seq & 1) == 0 && seq == seq2) {
        return;
      }
    }
  }

  void grow() {
    if (max_size_ != 0 && (size_ << 1) > max_size_) {
      throw std::bad_alloc();
    }
    rehash(bucket_count_.load(std::memory_order_relaxed) << 1);
  }

  // Lock held. Chains are split between the new slots; the longest tail of a
  // chain that lands in one slot is shared with the old array, the nodes in
  // front of it are cloned (sharing their items).
  void rehash(size_t newCount) {
    size_t oldCount = bucket_count_.load(std::memory_order_relaxed);
    if (newCount <= oldCount) {
      return;
    }
    Buckets* old = buckets_.load(std::memory_order_relaxed);
    Buckets* fresh = Buckets::create(newCount, cohort_);
    load_factor_nodes_ = growThreshold(newCount);
    for (size_t i = 0; i < oldCount; ++i) {
      Node* head = old->slot(i).load(std::memory_order_relaxed);
      if (head == nullptr) {
        continue;
      }
      Node* lastRun = head;
      size_t lastIdx = getIdx(newCount, HashFn()(head->getItem().first));
      for (Node* n = head->next_.load(std::memory_order_relaxed); n != nullptr;
           n = n->next_.load(std::memory_order_relaxed)) {
        size_t k = getIdx(newCount, HashFn()(n->getItem().first));
        if (k != lastIdx) {
          lastIdx = k;
          lastRun = n;
        }
      }
      lastRun->acquire_link_safe();
      fresh->slot(lastIdx).store(lastRun, std::memory_order_relaxed);
      for (Node* n = head; n != lastRun; n = n->next_.load(std::memory_order_relaxed)) {
        size_t k = getIdx(newCount, HashFn()(n->getItem().first));
        Node* clone;
        try {
          clone = Node::create(cohort_, n);
        } catch (...) {
          fresh->count_ = newCount;
          HazptrTableDeleter()(fresh);
          load_factor_nodes_ = growThreshold(oldCount);
          throw;
        }
        // The clone takes over the link the slot held on its old head.
        clone->next_.store(fresh->slot(k).load(std::memory_order_relaxed), std::memory_order_relaxed);
        fresh->slot(k).store(clone, std::memory_order_relaxed);
      }
    }
    seqlock_.fetch_add(1, std::memory_order_release);
    bucket_count_.store(newCount, std::memory_order_release);
    buckets_.store(fresh, std::memory_order_release);
    seqlock_.fetch_add(1, std::memory_order_release);
    old->count_ = oldCount;
    old->retire();
  }

  // Either `cur` is a prepared node (no Args) or the node is built here from
  // the key and Args, under the lock.
  template <typename... Args>
  bool doInsert(Iterator& it, size_t h, const KeyType& k, InsertType type, Node* cur,
                hazptr_obj_cohort* cohort, Args&&... args) {
    std::unique_lock<Mutex> g(m_);
    if (type == InsertType::DOES_NOT_EXIST && size_ >= load_factor_nodes_) {
      grow();
    }
    size_t count = bucket_count_.load(std::memory_order_relaxed);
    Buckets* buckets = buckets_.load(std::memory_order_relaxed);
    // Current and guarded by the lock: it cannot be retired before these
    // protections are visible.
    it.hazptrs_[0].reset_protection(buckets);
    size_t idx = getIdx(count, h);
    Atom<Node*>* head = &buckets->slot(idx);
    Atom<Node*>* prev = head;
    for (Node* node = head->load(std::memory_order_relaxed); node != nullptr;
         node = node->next_.load(std::memory_order_relaxed)) {
      if (KeyEqual()(k, node->getItem().first)) {
        if (type == InsertType::DOES_NOT_EXIST) {
          it.hazptrs_[1].reset_protection(node);
          it.setNode(node, buckets, count, idx);
          return false;
        }
        if constexpr (sizeof...(Args) != 0) {
          cur = Node::create(cohort, k, std::forward<Args>(args)...);
        }
        Node* next = node->next_.load(std::memory_order_relaxed);
        cur->next_.store(next, std::memory_order_relaxed);
        if (next != nullptr) {
          next->acquire_link_safe();
        }
        it.hazptrs_[1].reset_protection(cur);
        prev->store(cur, std::memory_order_release);
        it.setNode(cur, buckets, count, idx);
        g.unlock();
        node->unlink();
        return true;
      }
      prev = &node->next_;
    }
    if (type == InsertType::ANY && size_ >= load_factor_nodes_) {
      grow();
      count = bucket_count_.load(std::memory_order_relaxed);
      buckets = buckets_.load(std::memory_order_relaxed);
      it.hazptrs_[0].reset_protection(buckets);
      idx = getIdx(count, h);
      head = &buckets->slot(idx);
    }
    if constexpr (sizeof...(Args) != 0) {
      cur = Node::create(cohort, k, std::forward<Args>(args)...);
    }
    ++size_;
    cur->next_.store(head->load(std::memory_order_relaxed), std::memory_order_relaxed);
    it.hazptrs_[1].reset_protection(cur);
    head->store(cur, std::memory_order_release);
    it.setNode(cur, buckets, count, idx);
    return true;
  }

  Mutex m_;  // serialises writers; guards the three counters below
  float load_factor_;
  size_t load_factor_nodes_ = 0;  // grow threshold
  size_t size_ = 0;
  const size_t max_size_;
  // Read by lock-free readers; kept off the line the writers dirty.
  alignas(64) Atom<Buckets*> buckets_{nullptr};
  Atom<uint64_t> seqlock_{0};  // odd while a new array is being published
  Atom<size_t> bucket_count_{0};
  alignas(64) hazptr_obj_cohort* const cohort_;
};

} // namespace bucket
} // namespace zelko::detail::concurrenthashmap

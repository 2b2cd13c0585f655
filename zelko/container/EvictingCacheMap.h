// A map that keeps its entries in least-recently-used order and evicts the
// oldest ones once it grows past a maximum size, optionally handing each
// evicted entry to a prune hook. No locking: even a lookup reorders entries,
// so an owner shared between threads holds an exclusive lock around calls.
//
//   zelko::EvictingCacheMap<int, std::string> lru(/*maxSize=*/100, /*clearSize=*/1);
//   lru.set(1, "one");
//   auto it = lru.find(1);   // promotes the entry
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <zelko/container/F14Set.h>

namespace zelko {

template <typename TKey, typename TValue, typename THash = std::hash<TKey>,
          typename TKeyEqual = std::equal_to<TKey>>
class EvictingCacheMap {
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
  };
  struct Node : Link {
    Node(TKey k, TValue&& v) : key(std::move(k)), value(std::move(v)) {}
    TKey key;
    TValue value;
  };

  struct KeyHasher {
    using is_transparent = void;
    THash hash;
    size_t operator()(const Node* n) const { return hash(n->key); }
    size_t operator()(const TKey& k) const { return hash(k); }
  };
  struct KeyValueEqual {
    using is_transparent = void;
    TKeyEqual eq;
    bool operator()(const Node* a, const Node* b) const { return eq(a->key, b->key); }
    bool operator()(const TKey& a, const Node* b) const { return eq(a, b->key); }
    bool operator()(const Node* a, const TKey& b) const { return eq(a->key, b); }
  };

 public:
  using PruneHookCall = std::function<void(TKey, TValue&&)>;

  class iterator {
   public:
    iterator() = default;
    explicit iterator(Node* n) : node_(n) {}
    std::pair<const TKey&, TValue&> operator*() const { return {node_->key, node_->value}; }
    const TKey& key() const { return node_->key; }
    TValue& value() const { return node_->value; }
    bool operator==(const iterator& o) const { return node_ == o.node_; }

   private:
    Node* node_ = nullptr;
  };

  // maxSize 0: unbounded. clearSize: entries one eviction pass removes.
  explicit EvictingCacheMap(size_t maxSize, size_t clearSize = 1)
      : maxSize_(maxSize), clearSize_(clearSize) {
    anchor_.prev = anchor_.next = &anchor_;
    if (maxSize != std::numeric_limits<size_t>::max()) {
      index_.reserve(maxSize + 1);
    }
  }
  EvictingCacheMap(const EvictingCacheMap&) = delete;
  EvictingCacheMap& operator=(const EvictingCacheMap&) = delete;
  EvictingCacheMap(EvictingCacheMap&& o) noexcept
      : pruneHook_(std::move(o.pruneHook_)), maxSize_(o.maxSize_), clearSize_(o.clearSize_) {
    anchor_.prev = anchor_.next = &anchor_;
    takeOver(o);
  }
  EvictingCacheMap& operator=(EvictingCacheMap&& o) noexcept {
    if (this != &o) {
      destroyAll();
      index_.clear();
      pruneHook_ = std::move(o.pruneHook_);
      maxSize_ = o.maxSize_;
      clearSize_ = o.clearSize_;
      takeOver(o);
    }
    return *this;
  }
  ~EvictingCacheMap() { destroyAll(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t getMaxSize() const { return maxSize_; }
  void setPruneHook(PruneHookCall hook) { pruneHook_ = std::move(hook); }

  iterator end() const { return iterator(); }

  // The entry for `key`, moved to the front; end() when absent.
  iterator find(const TKey& key) {
    Node* n = findInIndex(key);
    if (n == nullptr) {
      return end();
    }
    moveToFront(n);
    return iterator(n);
  }

  // Searches without reordering.
  Node* findInIndex(const TKey& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : *it;
  }
  bool exists(const TKey& key) const { return findInIndex(key) != nullptr; }

  // Inserts or replaces; a new key beyond the maximum evicts clearSize
  // entries from the back.
  void set(const TKey& key, TValue value, bool promote = true, PruneHookCall hook = nullptr) {
    if (!index_.empty()) {
      if (Node* n = findInIndex(key)) {
        n->value = std::move(value);
        if (promote) {
          moveToFront(n);
        }
        return;
      }
    }
    auto node = std::make_unique<Node>(key, std::move(value));
    index_.insert(node.get());
    Node* n = node.release();
    linkFront(n);
    ++size_;
    if (maxSize_ != 0 && index_.size() > maxSize_) {
      prune(clearSize_, std::move(hook));
    }
  }

  // Evicts up to `count` least recently used entries.
  void prune(size_t count, PruneHookCall hook = nullptr) {
    const PruneHookCall& h = hook ? hook : pruneHook_;
    for (size_t i = 0; i < count && size_ != 0; ++i) {
      Node* n = static_cast<Node*>(anchor_.prev);
      unlink(n);
      --size_;
      index_.erase(n);
      std::unique_ptr<Node> owned(n);
      if (h) {
        h(owned->key, std::move(owned->value));
      }
    }
  }

  // Removes `key`; only the hook given here runs. False when absent.
  bool erase(const TKey& key, PruneHookCall hook = nullptr) {
    Node* n = findInIndex(key);
    if (n == nullptr) {
      return false;
    }
    index_.erase(n);
    unlink(n);
    --size_;
    std::unique_ptr<Node> owned(n);
    if (hook) {
      hook(owned->key, std::move(owned->value));
    }
    return true;
  }

  void clear(PruneHookCall hook = nullptr) { prune(size_, std::move(hook)); }

  // Keys from most to least recently used.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (const Link* l = anchor_.next; l != &anchor_; l = l->next) {
      const Node* n = static_cast<const Node*>(l);
      fn(n->key, n->value);
    }
  }

 private:
  void linkFront(Link* n) {
    n->prev = &anchor_;
    n->next = anchor_.next;
    anchor_.next->prev = n;
    anchor_.next = n;
  }
  void unlink(Link* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  void moveToFront(Node* n) {
    if (anchor_.next == n) {
      return;
    }
    unlink(n);
    linkFront(n);
  }
  void destroyAll() {
    Link* l = anchor_.next;
    while (l != &anchor_) {
      Link* next = l->next;
      delete static_cast<Node*>(l);
      l = next;
    }
    anchor_.prev = anchor_.next = &anchor_;
    size_ = 0;
  }
  void takeOver(EvictingCacheMap& o) {
    index_ = std::move(o.index_);
    size_ = o.size_;
    if (o.size_ != 0) {
      anchor_.next = o.anchor_.next;
      anchor_.prev = o.anchor_.prev;
      anchor_.next->prev = &anchor_;
      anchor_.prev->next = &anchor_;
    }
    o.anchor_.prev = o.anchor_.next = &o.anchor_;
    o.size_ = 0;
    o.index_.clear();
  }

  PruneHookCall pruneHook_;
  F14VectorSet<Node*, KeyHasher, KeyValueEqual> index_;
  Link anchor_;  // front: most recently used
  size_t size_ = 0;
  size_t maxSize_;
  size_t clearSize_;
};

} // namespace zelko

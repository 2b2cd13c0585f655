// A hash map that many threads read and write at once. Readers take no lock:
// they find their way under a hazard pointer. Writers lock one of 256 shards
// and publish a new version of that shard; the replaced version is reclaimed
// through the hazard-pointer domain once no reader can still see it.
//
//   zelko::ConcurrentHashMap<uint64_t, std::string> m;
//   m.insert(1, "one");
//   if (auto it = m.find(1); it != m.cend()) use(it->second);
//
// Entries are shared between versions of a shard, never copied: a write costs
// one pointer copy per entry of its shard, a lookup one probe sequence.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <zelko/synchronization/Hazptr.h>

namespace zelko {

template <typename KeyType, typename ValueType, typename HashFn = std::hash<KeyType>,
          typename KeyEqual = std::equal_to<KeyType>, uint8_t ShardBits = 8>
class ConcurrentHashMap {
  static constexpr size_t kShards = size_t(1) << ShardBits;

 public:
  using value_type = std::pair<const KeyType, ValueType>;

 private:
  using ItemPtr = std::shared_ptr<const value_type>;

  // One immutable version of a shard: open addressing, linear probing.
  struct Table : hazptr_obj_base<Table> {
    explicit Table(size_t capacity) : slots(capacity) {}
    std::vector<ItemPtr> slots;  // capacity is a power of two
    size_t size = 0;
  };

  struct Shard {
    std::mutex mutex;  // serialises writers of this shard
    std::atomic<Table*> table{nullptr};
    ~Shard() { delete table.load(std::memory_order_relaxed); }
  };

 public:
  class ConstIterator {
   public:
    ConstIterator() = default;
    const value_type& operator*() const { return *item_; }
    const value_type* operator->() const { return item_; }
    friend bool operator==(const ConstIterator& a, const ConstIterator& b) {
      return a.item_ == b.item_;
    }

   private:
    friend class ConcurrentHashMap;
    ConstIterator(hazptr_holder&& h, const value_type* item) : hazptr_(std::move(h)), item_(item) {}
    hazptr_holder hazptr_;  // keeps the shard version holding item_ alive
    const value_type* item_ = nullptr;
  };

  ConcurrentHashMap() = default;
  ConcurrentHashMap(const ConcurrentHashMap&) = delete;
  ConcurrentHashMap& operator=(const ConcurrentHashMap&) = delete;
  // The owner guarantees that no reader or writer is left.
  ~ConcurrentHashMap() {
    for (auto& s : shards_) {
      delete s.load(std::memory_order_relaxed);
    }
  }

  ConstIterator cend() const { return ConstIterator(); }

  ConstIterator find(const KeyType& key) const {
    size_t h = hash_(key);
    Shard* shard = shards_[h & (kShards - 1)].load(std::memory_order_acquire);
    if (shard == nullptr) {
      return cend();
    }
    hazptr_holder hp = make_hazard_pointer();
    Table* t = hp.protect(shard->table);
    const value_type* item = t == nullptr ? nullptr : lookup(*t, key, h);
    if (item == nullptr) {
      return cend();
    }
    return ConstIterator(std::move(hp), item);
  }

  // Inserts when absent; false and the existing entry when present.
  std::pair<ConstIterator, bool> insert(const KeyType& key, const ValueType& value) {
    return write(key, [&] { return std::make_shared<const value_type>(key, value); }, false);
  }

  // Inserts or replaces; readers holding the old entry keep reading it.
  std::pair<ConstIterator, bool> insert_or_assign(const KeyType& key, ValueType&& value) {
    // Built before the lock is taken.
    auto item = std::make_shared<const value_type>(key, std::move(value));
    return write(key, [&] { return item; }, true);
  }

  size_t size() const {
    size_t n = 0;
    for (auto& s : shards_) {
      Shard* shard = s.load(std::memory_order_acquire);
      if (shard != nullptr) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        Table* t = shard->table.load(std::memory_order_acquire);
        n += t == nullptr ? 0 : t->size;
      }
    }
    return n;
  }

 private:
  size_t probeStart(size_t h, size_t capacity) const { return (h >> ShardBits) & (capacity - 1); }

  const value_type* lookup(const Table& t, const KeyType& key, size_t h) const {
    size_t cap = t.slots.size();
    for (size_t i = probeStart(h, cap), n = 0; n < cap; i = (i + 1) & (cap - 1), ++n) {
      const ItemPtr& p = t.slots[i];
      if (!p) {
        return nullptr;
      }
      if (eq_(p->first, key)) {
        return p.get();
      }
    }
    return nullptr;
  }

  static void place(Table& t, ItemPtr item, size_t h, size_t shift) {
    size_t cap = t.slots.size();
    for (size_t i = (h >> shift) & (cap - 1);; i = (i + 1) & (cap - 1)) {
      if (!t.slots[i]) {
        t.slots[i] = std::move(item);
        ++t.size;
        return;
      }
    }
  }

  Shard& ensureShard(size_t index) {
    Shard* s = shards_[index].load(std::memory_order_acquire);
    if (s != nullptr) {
      return *s;
    }
    auto fresh = std::make_unique<Shard>();
    if (shards_[index].compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *s;
  }

  template <typename MakeItem>
  std::pair<ConstIterator, bool> write(const KeyType& key, MakeItem&& makeItem, bool assign) {
    size_t h = hash_(key);
    Shard& shard = ensureShard(h & (kShards - 1));
    hazptr_holder hp = make_hazard_pointer();
    std::unique_lock<std::mutex> lock(shard.mutex);
    Table* old = shard.table.load(std::memory_order_acquire);
    if (old != nullptr && !assign) {
      if (const value_type* existing = lookup(*old, key, h)) {
        // Current and guarded by the lock: it cannot be retired before the
        // protection is visible.
        hp.reset_protection(old);
        return {ConstIterator(std::move(hp), existing), false};
      }
    }
    size_t oldSize = old == nullptr ? 0 : old->size;
    // Load factor below one half keeps probe sequences short.
    size_t cap = 4;
    while (cap < 2 * (oldSize + 1)) {
      cap *= 2;
    }
    auto fresh = std::make_unique<Table>(cap);
    ItemPtr item = makeItem();
    const value_type* placed = item.get();
    if (old != nullptr) {
      for (const ItemPtr& p : old->slots) {
        if (p && !eq_(p->first, key)) {
          place(*fresh, p, hash_(p->first), ShardBits);
        }
      }
    }
    place(*fresh, std::move(item), h, ShardBits);
    Table* t = fresh.release();
    hp.reset_protection(t);
    shard.table.store(t, std::memory_order_release);
    lock.unlock();
    if (old != nullptr) {
      old->retire();
    }
    return {ConstIterator(std::move(hp), placed), true};
  }

  std::atomic<Shard*> shards_[kShards] = {};
  [[no_unique_address]] HashFn hash_;
  [[no_unique_address]] KeyEqual eq_;
};

} // namespace zelko

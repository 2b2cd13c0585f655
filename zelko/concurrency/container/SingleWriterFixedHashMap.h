// An open-addressing map of fixed capacity with one writer and lock-free
// readers. A slot's key never changes once set (removal leaves a tombstone
// that only the same key revives), so a reader can probe without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include <glog/logging.h>

namespace zelko {

template <typename Key, typename Value>
class SingleWriterFixedHashMap {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

  enum : uint8_t { kEmpty = 0, kValid = 1, kTombstone = 2 };

  struct Slot {
    std::atomic<uint8_t> state{kEmpty};
    Key key{};
    Value value{};
  };

 public:
  explicit SingleWriterFixedHashMap(size_t capacity) : capacity_(roundUp(capacity)) {}

  // A copy at capacity >= `capacity`; tombstones go unless the layout is kept.
  SingleWriterFixedHashMap(size_t capacity, const SingleWriterFixedHashMap& o) : capacity_(roundUp(capacity)) {
    if (o.empty()) {
      return;
    }
    slots_ = std::make_unique<Slot[]>(capacity_);
    if (capacity_ == o.capacity_ && (o.used_ < o.capacity_ || o.size() == o.capacity_)) {
      for (size_t i = 0; i < capacity_; ++i) {
        slots_[i].key = o.slots_[i].key;
        slots_[i].value = o.slots_[i].value;
        slots_[i].state.store(o.slots_[i].state.load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
      used_ = o.used_;
      size_.store(o.size(), std::memory_order_release);
      return;
    }
    for (size_t i = 0; i < o.capacity_; ++i) {
      if (o.slots_[i].state.load(std::memory_order_acquire) == kValid) {
        insert(o.slots_[i].key, o.slots_[i].value);
      }
    }
  }

  size_t capacity() const { return capacity_; }
  size_t used() const { return used_; }
  size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }

  // Whether the next insertion of a new key must go to a bigger map.
  bool needsGrowth() const { return uint64_t(4) * (capacity_ - used_) - 4 < capacity_; }

  // False (and no change) when the key is present.
  bool insert(Key key, Value value) {
    if (!slots_) {
      slots_ = std::make_unique<Slot[]>(capacity_);
    }
    if (size() != 0 && findSlot(key) != nullptr) {
      return false;
    }
    size_t home = hashOf(key) & (capacity_ - 1);
    for (size_t n = 0; n < capacity_; ++n) {
      Slot& s = slots_[(home + n) & (capacity_ - 1)];
      uint8_t st = s.state.load(std::memory_order_relaxed);
      if (st == kTombstone && s.key == key) {
        s.value = value;
        s.state.store(kValid, std::memory_order_release);
        size_.fetch_add(1, std::memory_order_release);
        return true;
      }
      if (st == kEmpty) {
        s.key = key;
        s.value = value;
        ++used_;
        s.state.store(kValid, std::memory_order_release);
        size_.fetch_add(1, std::memory_order_release);
        return true;
      }
    }
    LOG(FATAL) << "Check failed: false No available slots";
    __builtin_unreachable();
  }

  void erase(Key key) {
    if (Slot* s = findSlot(key)) {
      s->state.store(kTombstone, std::memory_order_release);
      size_.fetch_sub(1, std::memory_order_release);
    }
  }

  bool contains(Key key) const { return findSlot(key) != nullptr; }

  // The value, or `dflt` when absent.
  Value at(Key key, Value dflt = Value{}) const {
    const Slot* s = findSlot(key);
    return s ? s->value : dflt;
  }

  template <typename F>
  void forEach(F&& f) const {
    if (size() == 0 || !slots_) {
      return;
    }
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].state.load(std::memory_order_acquire) == kValid) {
        f(slots_[i].key, slots_[i].value);
      }
    }
  }

 private:
  static size_t roundUp(size_t c) {
    size_t r = 1;
    while (r < c) {
      r <<= 1;
    }
    return r;
  }

  static size_t hashOf(const Key& k) {
    if constexpr (std::is_pointer_v<Key>) {
      return reinterpret_cast<uintptr_t>(k);
    } else {
      return static_cast<size_t>(k.getId());
    }
  }

  Slot* findSlot(Key key) const {
    if (size() == 0 || !slots_) {
      return nullptr;
    }
    size_t home = hashOf(key) & (capacity_ - 1);
    for (size_t n = 0; n < capacity_; ++n) {
      Slot& s = slots_[(home + n) & (capacity_ - 1)];
      uint8_t st = s.state.load(std::memory_order_acquire);
      if (st == kEmpty) {
        return nullptr;
      }
      if (st == kValid && s.key == key) {
        return &s;
      }
    }
    return nullptr;
  }

  size_t capacity_;
  size_t used_ = 0;
  std::atomic<size_t> size_{0};
  std::unique_ptr<Slot[]> slots_;
};

} // namespace zelko

// An array of lazily created elements that grows without a lock while other
// threads read it. Element addresses never change; old arrays stay allocated
// until the whole array is destroyed, so a pointer read from any of them
// stays valid.
//
//   zelko::atomic_grow_array<Counter> counters;
//   counters[id].add(1);   // grows to the next power of two above id
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelko {

// Elements are value-initialised in place.
template <typename Item>
struct atomic_grow_array_policy_default {};

template <typename Item, typename Policy = atomic_grow_array_policy_default<Item>>
class atomic_grow_array {
 public:
  atomic_grow_array() = default;
  atomic_grow_array(atomic_grow_array const&) = delete;
  atomic_grow_array& operator=(atomic_grow_array const&) = delete;

  ~atomic_grow_array() {
    auto* a = current_.load(std::memory_order_acquire);
    while (a != nullptr) {
      auto* prev = a->replaced;
      freeArray(a);
      a = prev;
    }
  }

  // The element at `index`, creating the array up to it if needed.
  Item& operator[](std::size_t index) { return *at(index); }

  Item* at(std::size_t index) {
    // Acquire pairs with the release below: a reader that sees the new size
    // also sees the array that has it.
    if (index < publishedSize_.load(std::memory_order_acquire)) {
      auto* a = current_.load(std::memory_order_acquire);
      return a->list()[index];
    }
    return atSlow(index);
  }

  // Current length (0 before the first access).
  std::size_t size() const {
    auto* a = current_.load(std::memory_order_acquire);
    return a == nullptr ? 0 : a->length;
  }

 private:
  struct array {
    array* replaced;
    std::size_t length;
    Item** list() { return reinterpret_cast<Item**>(this + 1); }
    Item* storage() {
      auto addr = reinterpret_cast<std::uintptr_t>(list() + length);
      return reinterpret_cast<Item*>((addr + kAlign - 1) & ~std::uintptr_t(kAlign - 1));
    }
  };
  static constexpr std::size_t kAlign = alignof(Item) > 16 ? alignof(Item) : 16;
  static_assert(sizeof(array) == 16, "element pointers start 16-aligned");

  static std::size_t bytesFor(std::size_t length, std::size_t prevLength) {
    return sizeof(array) + length * sizeof(Item*) + kAlign +
        (length - prevLength) * sizeof(Item);
  }
  static std::size_t prevLength(array* a) { return a->replaced == nullptr ? 0 : a->replaced->length; }

  static void freeArray(array* a) {
    std::size_t from = prevLength(a);
    for (std::size_t i = a->length; i > from; --i) {
      if (a->list()[i - 1] != nullptr) {
        a->list()[i - 1]->~Item();
      }
    }
    std::size_t align = alignof(Item) > 16 ? alignof(Item) : 16;
    ::operator delete(a, bytesFor(a->length, from), std::align_val_t(align));
  }

  Item* atSlow(std::size_t index) {
    auto* a = current_.load(std::memory_order_acquire);
    while (a == nullptr || index >= a->length) {
      std::size_t size = 1;
      while (size <= index) {
        size <<= 1;
      }
      std::size_t prev = a == nullptr ? 0 : a->length;
      std::size_t align = alignof(Item) > 16 ? alignof(Item) : 16;
      void* mem = ::operator new(bytesFor(size, prev), std::align_val_t(align));
      auto* next = ::new (mem) array{a, size};
      for (std::size_t i = 0; i < size; ++i) {
        next->list()[i] = i < prev ? a->list()[i] : nullptr;
      }
      bool stale = false;
      for (std::size_t i = prev; i < size; ++i) {
        if (current_.load(std::memory_order_acquire) != a) {
          stale = true;
          break;
        }
        Item* item = next->storage() + (i - prev);
        ::new (item) Item();
        next->list()[i] = item;
      }
      if (!stale &&
          current_.compare_exchange_strong(a, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        publishedSize_.store(size, std::memory_order_release);
        a = next;
        break;
      }
      // Lost the race: drop what this thread built and use the winner's.
      destroyLoser(next, prev);
      a = current_.load(std::memory_order_acquire);
    }
    return a->list()[index];
  }

  static void destroyLoser(array* next, std::size_t prev) {
    for (std::size_t i = next->length; i > prev; --i) {
      if (next->list()[i - 1] != nullptr) {
        next->list()[i - 1]->~Item();
      }
    }
    std::size_t align = alignof(Item) > 16 ? alignof(Item) : 16;
    ::operator delete(next, bytesFor(next->length, prev), std::align_val_t(align));
  }

  [[no_unique_address]] Policy policy_{};
  std::atomic<std::size_t> publishedSize_{0};
  std::atomic<array*> current_{nullptr};
};

} // namespace zelko

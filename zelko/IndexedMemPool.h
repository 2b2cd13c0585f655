// A pool of fixed-size records addressed by 32-bit indices (0 means none).
// Records live in one mapping that is never unmapped, so an index stays
// dereferenceable for the life of the pool. Free records are kept on lists
// striped by CPU, spilling to one global list in batches.
//   zelko::IndexedMemPool<Node> pool(1024);
//   uint32_t i = pool.allocIndex();    // 0 when exhausted
//   pool[i].x = 1; pool.recycleIndex(i);
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include <zelko/concurrency/CacheLocality.h>

namespace zelko {

template <typename T, uint32_t NumLocalLists_ = 32, uint32_t LocalListLimit_ = 200>
class IndexedMemPool {
  static_assert(std::is_trivially_destructible_v<T> && std::is_default_constructible_v<T>);
  static_assert(LocalListLimit_ <= 255, "list length is kept in 8 bits");

 public:
  static constexpr uint32_t NumLocalLists = NumLocalLists_;
  static constexpr uint32_t LocalListLimit = LocalListLimit_;

  static constexpr uint32_t maxIndexForCapacity(uint32_t capacity) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(capacity) + (NumLocalLists - 1) * LocalListLimit,
                                                    uint64_t(std::numeric_limits<uint32_t>::max()) - 1));
  }

  // Throws std::bad_alloc when the mapping cannot be made.
  explicit IndexedMemPool(uint32_t capacity)
      : actualCapacity_(maxIndexForCapacity(std::min<uint32_t>(capacity, 0xFFFFE7C6u))) {
    size_t slots = size_t(actualCapacity_) + 1;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mmapLength_ = ((slots * sizeof(Slot) - 1) / page + 1) * page;
    void* p = ::mmap(nullptr, mmapLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    slots_ = static_cast<Slot*>(p);
  }

  IndexedMemPool(const IndexedMemPool&) = delete;
  IndexedMemPool& operator=(const IndexedMemPool&) = delete;

  ~IndexedMemPool() { ::munmap(slots_, mmapLength_); }

  uint32_t capacity() const { return actualCapacity_; }

  // A free index, or 0 when every record is handed out. The caller resets
  // a recycled record's fields itself.
  uint32_t allocIndex() {
    // A recycled record keeps its last contents: stale readers (a racing
    // poster of a LIFO semaphore) may still look at it, so only atomic
    // stores may change it. Fresh slots are constructed once.
    return localPop(localHead());
  }

  void recycleIndex(uint32_t idx) { localPush(localHead(), idx); }

  T& operator[](uint32_t idx) { return slot(idx).elem; }
  const T& operator[](uint32_t idx) const { return slot(idx).elem; }

  uint32_t locateElem(const T* elem) const {
    if (!elem) {
      return 0;
    }
    auto* s = reinterpret_cast<const Slot*>(reinterpret_cast<const char*>(elem) - offsetof(Slot, elem));
    return static_cast<uint32_t>(s - slots_);
  }

 private:
  struct Slot {
    T elem;
    std::atomic<uint32_t> localNext;
    std::atomic<uint32_t> globalNext;
  };

  // idx in bits 0-31, list length in 32-39, change tag in 40-63.
  struct TaggedPtr {
    uint64_t raw;
    uint32_t idx() const { return static_cast<uint32_t>(raw); }
    uint32_t size() const { return static_cast<uint32_t>((raw >> 32) & 0xFF); }
    uint32_t tag() const { return static_cast<uint32_t>(raw >> 40); }
    static TaggedPtr make(uint32_t idx, uint32_t size, uint32_t tag) {
      return {uint64_t(idx) | (uint64_t(size & 0xFF) << 32) | (uint64_t(tag & 0xFFFFFF) << 40)};
    }
    TaggedPtr withIdx(uint32_t i) const { return make(i, size(), tag() + 1); }
    TaggedPtr withSize(uint32_t i, uint32_t sz) const { return make(i, sz, tag() + 1); }
  };

  struct alignas(128) Head {
    std::atomic<uint64_t> head{0};
  };

  static constexpr uint32_t kAllocated = 0xFFFFFFFFu;

  Slot& slot(uint32_t idx) { return slots_[idx]; }
  const Slot& slot(uint32_t idx) const { return slots_[idx]; }

  Head& localHead() { return local_[AccessSpreader<>::current(NumLocalLists)]; }

  void globalPush(Slot& s, uint32_t localHeadIdx) {
    while (true) {
      TaggedPtr gh{globalHead_.head.load(std::memory_order_acquire)};
      s.globalNext.store(gh.idx(), std::memory_order_relaxed);
      if (globalHead_.head.compare_exchange_strong(gh.raw, gh.withIdx(localHeadIdx).raw, std::memory_order_acq_rel)) {
        return;
      }
    }
  }

  void localPush(Head& head, uint32_t idx) {
    Slot& s = slot(idx);
    TaggedPtr h{head.head.load(std::memory_order_acquire)};
    while (true) {
      s.localNext.store(h.idx(), std::memory_order_relaxed);
      if (h.size() == LocalListLimit) {
        // Full: this slot heads the whole old list, which moves to the global list.
        if (head.head.compare_exchange_strong(h.raw, h.withSize(0, 0).raw, std::memory_order_acq_rel)) {
          globalPush(s, idx);
          return;
        }
      } else {
        if (head.head.compare_exchange_strong(h.raw, h.withSize(idx, h.size() + 1).raw, std::memory_order_acq_rel)) {
          return;
        }
      }
    }
  }

  uint32_t localPop(Head& head) {
    while (true) {
      TaggedPtr h{head.head.load(std::memory_order_acquire)};
      if (h.idx() != 0) {
        Slot& s = slot(h.idx());
        uint32_t next = s.localNext.load(std::memory_order_relaxed);
        if (head.head.compare_exchange_strong(h.raw, h.withSize(next, h.size() - 1).raw, std::memory_order_acq_rel)) {
          s.localNext.store(kAllocated, std::memory_order_relaxed);
          return h.idx();
        }
        continue;
      }
      uint32_t idx = globalPop();
      if (idx == 0) {
        // Both lists empty: hand out a never-used slot.
        if (size_.load(std::memory_order_relaxed) >= actualCapacity_) {
          return 0;
        }
        idx = size_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (idx > actualCapacity_) {
          return 0;
        }
        Slot& s = slot(idx);
        new (&s.elem) T();
        new (&s.localNext) std::atomic<uint32_t>(kAllocated);
        new (&s.globalNext) std::atomic<uint32_t>(0);
        return idx;
      }
      Slot& s = slot(idx);
      uint32_t rest = s.localNext.load(std::memory_order_relaxed);
      if (head.head.compare_exchange_strong(h.raw, h.withSize(rest, LocalListLimit).raw, std::memory_order_acq_rel)) {
        s.localNext.store(kAllocated, std::memory_order_relaxed);
        return idx;
      }
      // The local list changed meanwhile: give the chain back and retry.
      globalPush(s, idx);
    }
  }

  uint32_t globalPop() {
    while (true) {
      TaggedPtr gh{globalHead_.head.load(std::memory_order_acquire)};
      if (gh.idx() == 0) {
        return 0;
      }
      uint32_t next = slot(gh.idx()).globalNext.load(std::memory_order_relaxed);
      if (globalHead_.head.compare_exchange_strong(gh.raw, gh.withIdx(next).raw, std::memory_order_acq_rel)) {
        return gh.idx();
      }
    }
  }

  size_t mmapLength_ = 0;
  const uint32_t actualCapacity_;
  alignas(128) std::atomic<uint32_t> size_{0};
  Slot* slots_ = nullptr;
  Head local_[NumLocalLists];
  Head globalHead_;
};

} // namespace zelko

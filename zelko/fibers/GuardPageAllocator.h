// Stacks for fibers. With guard pages, stacks come from a cache: one mapping
// of 100 equal slots, each with inaccessible pages below it, so an overflow
// faults at once; a process-wide SIGSEGV handler reports such a fault and
// hands the signal on. Other stacks come from the heap, unguarded.
//   zelko::fibers::GuardPageAllocator alloc(1);
//   unsigned char* limit = alloc.allocate(64 * 1024);  // lowest address
//   alloc.deallocate(limit, 64 * 1024);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zelko::fibers {

class StackCache {
 public:
  static constexpr size_t kNumGuarded = 100;

  StackCache(size_t stackSize, size_t guardPagesPerStack);
  ~StackCache();
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;

  // The limit of a stack of `size` bytes, or null (other slot size, none free).
  unsigned char* borrow(size_t size);
  // True when the stack belongs to this cache and was taken back.
  bool giveBack(unsigned char* limit, size_t size);

  // Pages rounded up, plus the guard pages.
  static size_t allocSize(size_t size, size_t guardPages);
  // True when addr lies in a guard area. Lock-free and allocation-free, so
  // the signal handler may call it.
  static bool isProtected(uintptr_t addr) noexcept;

 private:
  void lock() noexcept;
  void unlock() noexcept { lock_.store(0, std::memory_order_release); }

  std::atomic<uint8_t> lock_{0};
  unsigned char* storage_;
  size_t allocSize_;
  size_t guardPagesPerStack_;
  std::vector<std::pair<unsigned char*, bool>> freeList_;  // guarded by lock_
};

// Owns one cache and counts it against the process-wide limit of 100.
class StackCacheEntry {
 public:
  StackCacheEntry(size_t stackSize, size_t guardPagesPerStack);
  ~StackCacheEntry();
  StackCache& cache() noexcept { return *cache_; }

 private:
  std::unique_ptr<StackCache> cache_;
};

class GuardPageAllocator {
 public:
  // 0 guard pages: every stack comes from the heap. The first allocator
  // installs the overflow handler for the process.
  explicit GuardPageAllocator(size_t guardPagesPerStack);
  ~GuardPageAllocator();

  unsigned char* allocate(size_t size);
  void deallocate(unsigned char* limit, size_t size);

 private:
  std::unique_ptr<StackCacheEntry> stackCache_;
  size_t guardPagesPerStack_;
};

namespace detail {
// Caches in use in the process (at most 100).
std::atomic<size_t>& stackCachesInUse() noexcept;
size_t pagesize() noexcept;
} // namespace detail

} // namespace zelko::fibers

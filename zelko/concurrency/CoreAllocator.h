// A small-object allocator striped by core: copies of an object made for
// different stripes come from different arenas, so they do not share cache
// lines. A CoreAllocatorGuard names the stripe for the allocations made
// inside it.
//   { zelko::CoreAllocatorGuard g(numStripes, stripe);
//     auto p = std::allocate_shared<T>(zelko::CoreAllocator<T>(), ...); }
#pragma once

#include <cstddef>
#include <new>

namespace zelko {

class CoreAllocatorGuard {
 public:
  // Fatal when the thread already has an active guard.
  CoreAllocatorGuard(size_t numStripes, size_t stripe);
  ~CoreAllocatorGuard();
  CoreAllocatorGuard(const CoreAllocatorGuard&) = delete;
  CoreAllocatorGuard& operator=(const CoreAllocatorGuard&) = delete;

  size_t numStripes() const { return numStripes_; }
  size_t stripe() const { return stripe_; }

 private:
  size_t numStripes_;
  size_t stripe_;
};

// Up to 64 bytes from the stripe's arena, larger blocks 128-byte aligned
// from the system; throws std::bad_alloc.
void* coreMalloc(size_t size, size_t numStripes, size_t stripe);
// Returns a block of coreMalloc; null does nothing.
void coreFree(void* p);

namespace detail {
// coreMalloc with the thread's active guard; fatal without one.
void* coreMallocFromGuard(size_t size);
} // namespace detail

template <typename T>
class CoreAllocator {
 public:
  using value_type = T;
  CoreAllocator() = default;
  template <typename U>
  CoreAllocator(const CoreAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(detail::coreMallocFromGuard(n * sizeof(T))); }
  void deallocate(T* p, size_t) { coreFree(p); }

  template <typename U>
  bool operator==(const CoreAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const CoreAllocator<U>&) const noexcept {
    return false;
  }
};

} // namespace zelko

// Probes of the process allocator and malloc-based helpers.
//
// jemalloc and tcmalloc are never linked: their entry points are weak and
// resolve only when the process runs with one of them. When present, sizes
// are raised to the allocator's size classes so that no slack is wasted:
//   size_t n = zelko::goodMallocSize(want);   // >= want
//   void* p = zelko::checkedMalloc(n);        // throws std::bad_alloc
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <zelko/Portability.h>

namespace zelko {
namespace detail {

// A process-wide boolean computed once on first use by Init::get(), then read
// as a byte: 0 not yet known, 1 true, -1 false.
template <class Init>
class FastStaticBool {
 public:
  static bool get() noexcept {
    signed char const s = state_.load(std::memory_order_acquire);
    if (ZELKO_LIKELY(s != 0)) {
      return s > 0;
    }
    return getSlow();
  }

 private:
  ZELKO_NOINLINE static bool getSlow() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
      state_.store(Init::get() ? 1 : -1, std::memory_order_release);
    });
    return state_.load(std::memory_order_acquire) > 0;
  }
  static inline std::atomic<signed char> state_{0};
};

struct UsingJEMallocInitializer {
  static bool get() noexcept;
};
struct UsingTCMallocInitializer {
  static bool get() noexcept;
};

inline bool usingJEMallocOrTCMalloc() noexcept {
  return FastStaticBool<UsingJEMallocInitializer>::get() ||
      FastStaticBool<UsingTCMallocInitializer>::get();
}

// goodMallocSize once a size-class allocator is known to be present.
std::size_t goodMallocSizeSlow(std::size_t minSize) noexcept;

// jemalloc's in-place resize: the new usable size, or 0 when jemalloc is not
// in use or the block could not grow to at least `size`.
std::size_t xallocx(void* p, std::size_t size, std::size_t extra) noexcept;

} // namespace detail

bool usingJEMalloc() noexcept;
bool usingTCMalloc() noexcept;

// What the allocator would really reserve for `minSize` bytes (minSize
// itself when no size-class allocator is present). Inline: the common
// answer costs two cached byte reads, not a call.
inline std::size_t goodMallocSize(std::size_t minSize) noexcept {
  if (minSize == 0 || !detail::usingJEMallocOrTCMalloc()) {
    return minSize;
  }
  return detail::goodMallocSizeSlow(minSize);
}

// malloc/realloc that throw std::bad_alloc instead of returning null.
void* checkedMalloc(std::size_t size);
void* checkedRealloc(void* ptr, std::size_t size);

// Moves a heap block to newCapacity bytes. When more than a third of the old
// block is unused, copies only the used bytes into a fresh block instead of
// letting realloc copy everything. Throws std::bad_alloc.
void* smartRealloc(
    void* p, std::size_t currentSize, std::size_t currentCapacity, std::size_t newCapacity);

} // namespace zelko

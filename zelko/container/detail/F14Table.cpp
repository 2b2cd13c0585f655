#include <zelko/container/detail/F14Table.h>

#include <zelko/hash/IntegerHash.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zelko::f14::detail {

alignas(64) const unsigned char kEmptyChunkStorage[1024] = {};

void throwLengthError() {
  throw std::length_error("F14 table capacity overflow");
}

void adviseHugePages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) {
    // Advice only: a kernel without transparent huge pages ignores it.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

void f14Fatal(const char* what) noexcept {
  std::fprintf(stderr, "F14 table inconsistent: %s\n", what);
  std::abort();
}

namespace {
std::atomic<std::size_t> pendingSafeInserts{0};
thread_local std::uint32_t minstdState = 0;
} // namespace

bool tlsPendingSafeInserts(std::ptrdiff_t delta) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() >> 1;
  auto v = pendingSafeInserts.load(std::memory_order_relaxed);
  if (delta > 0 || (delta == -1 && v != 0)) {
    std::size_t next = delta > 0 ? (v + static_cast<std::size_t>(delta) > kMax || v + delta < v
                                          ? kMax
                                          : v + static_cast<std::size_t>(delta))
                                 : v - 1;
    pendingSafeInserts.store(next, std::memory_order_relaxed);
    v = next;
  }
  return v != 0;
}

std::size_t tlsMinstdRand(std::size_t n) {
  if (minstdState == 0) {
    minstdState = ::zelko::hash::mix64to32(static_cast<std::uint64_t>(
                      std::chrono::steady_clock::now().time_since_epoch().count())) %
        2147483647u;
    if (minstdState == 0) {
      minstdState = 1;
    }
  }
  minstdState = static_cast<std::uint32_t>((std::uint64_t(minstdState) * 48271) % 2147483647);
  return minstdState < n ? minstdState : minstdState % n;
}

template <>
void F14LinkCheck<2>::check() noexcept {}

} // namespace zelko::f14::detail

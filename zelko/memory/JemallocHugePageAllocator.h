// Large, long-lived allocations on 2 MiB huge pages when the process runs on
// jemalloc (after init); ordinary allocation otherwise, so callers need not
// care which:
//   void* p = zelko::JemallocHugePageAllocator::allocate(1 << 20);
//   zelko::JemallocHugePageAllocator::deallocate(p);
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko {

class JemallocHugePageAllocator {
 public:
  static constexpr std::size_t kHugePageSize = std::size_t(2) << 20;

  // Sets up the huge-page arena; whether the allocator is initialised after.
  static bool init(int initialPages, int maxPages);
  static bool default_init() { return init(0, 512); }

  static void* allocate(std::size_t size);
  static void* reallocate(void* p, std::size_t size);
  static void deallocate(void* p, std::size_t size = 0);

  static bool initialized() noexcept;
  static bool hugePagesAllocSupported();
  // Bytes of the reserved region not yet handed to the arena.
  static std::size_t freeSpace() noexcept;
  static bool addressInArena(void* address) noexcept;
};

// The huge-page arena's index (0 until one was created).
unsigned arenaIndex() noexcept;

} // namespace zelko

#include <zelko/concurrency/CoreAllocator.h>

#include <glog/logging.h>

#include <zelko/concurrency/CacheLocality.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace zelko {

namespace {

constexpr size_t kCoreArenaStripes = 256;
constexpr size_t kSlabSize = 4096;

thread_local CoreAllocatorGuard* gCoreAllocatorGuard = nullptr;

// One size class of one stripe: blocks carved from 4 KiB slabs whose first
// word names the arena, plus a free list threaded through freed blocks.
class SimpleAllocator {
 public:
  explicit SimpleAllocator(size_t sz) : sz_(sz) {}

  void* allocate() {
    std::lock_guard g(m_);  // guards everything below
    if (freelist_) {
      void* p = freelist_;
      freelist_ = *static_cast<void**>(p);
      return p;
    }
    if (mem_) {
      // No block may start on a 128-byte boundary: that marks large blocks.
      if (reinterpret_cast<uintptr_t>(mem_) % 128 == 0) {
        mem_ += std::min<size_t>(sz_, 16);
      }
      if (mem_ + sz_ <= end_) {
        void* p = mem_;
        mem_ += sz_;
        return p;
      }
    }
    void* slab = nullptr;
    int rc = ::posix_memalign(&slab, kSlabSize, kSlabSize);
    errno = rc;
    if (rc != 0) {
      mem_ = nullptr;
      throw std::bad_alloc();
    }
    blocks_.push_back(slab);
    *static_cast<SimpleAllocator**>(slab) = this;
    char* base = static_cast<char*>(slab);
    end_ = base + kSlabSize;
    char* p = base + std::min<size_t>(sz_, 16);
    mem_ = p + sz_;
    return p;
  }

  void deallocate(void* p) {
    std::lock_guard g(m_);
    *static_cast<void**>(p) = freelist_;
    freelist_ = p;
  }

 private:
  std::mutex m_;
  char* mem_ = nullptr;
  char* end_ = nullptr;
  void* freelist_ = nullptr;
  size_t sz_;
  std::vector<void*> blocks_;
};

struct CoreArena {
  SimpleAllocator classes[4] = {SimpleAllocator(8), SimpleAllocator(16), SimpleAllocator(32), SimpleAllocator(64)};
};

CoreArena* arenas() {
  static CoreArena* table = new CoreArena[kCoreArenaStripes];
  return table;
}

size_t numCpus() {
  static const size_t n = std::max<size_t>(1, CacheLocality::system().numCpus);
  return n;
}

} // namespace

CoreAllocatorGuard::CoreAllocatorGuard(size_t numStripes, size_t stripe) : numStripes_(numStripes), stripe_(stripe) {
  CHECK(gCoreAllocatorGuard == nullptr) << "CoreAllocator::Guard cannot be used recursively";
  gCoreAllocatorGuard = this;
}

CoreAllocatorGuard::~CoreAllocatorGuard() { gCoreAllocatorGuard = nullptr; }

void* coreMalloc(size_t size, size_t numStripes, size_t stripe) {
  CoreArena* table = arenas();
  size_t arena = stripe * std::min(numCpus(), kCoreArenaStripes) / numStripes;
  int cls;
  if (size <= 8) {
    cls = 0;
  } else if (size <= 16) {
    cls = 1;
  } else if (size <= 32) {
    cls = 2;
  } else if (size <= 64) {
    cls = 3;
  } else {
    void* p = nullptr;
    int rc = ::posix_memalign(&p, 128, (size + 127) & ~size_t(127));
    errno = rc;
    if (rc != 0) {
      throw std::bad_alloc();
    }
    return p;
  }
  return table[arena].classes[cls].allocate();
}

void coreFree(void* p) {
  if (!p) {
    return;
  }
  if (reinterpret_cast<uintptr_t>(p) % 128 == 0) {
    ::free(p);
    return;
  }
  auto* slab = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(kSlabSize - 1));
  (*static_cast<SimpleAllocator**>(slab))->deallocate(p);
}

namespace detail {

void* coreMallocFromGuard(size_t size) {
  CHECK(gCoreAllocatorGuard != nullptr) << "CoreAllocator::allocator called without an active Guard";
  return coreMalloc(size, gCoreAllocatorGuard->numStripes(), gCoreAllocatorGuard->stripe());
}

} // namespace detail
} // namespace zelko

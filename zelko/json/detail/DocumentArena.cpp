#include <zelko/json/detail/DocumentArena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <zelko/Indestructible.h>
#include <zelko/Portability.h>
#include <zelko/json/dynamic.h>

#include <sys/mman.h>

#if ZELKO_SANITIZE_ADDRESS
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Released allocations are poisoned, so that a use after release is caught
// as it would be on the heap; mapped blocks are scanned for live pointers.
#define ZELKO_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZELKO_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define ZELKO_ARENA_ROOT(p, n) __lsan_register_root_region(p, n)
#define ZELKO_ARENA_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define ZELKO_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ZELKO_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#define ZELKO_ARENA_ROOT(p, n) ((void)(p), (void)(n))
#define ZELKO_ARENA_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace zelko::detail {

namespace {

// Every allocation is preceded by one word that says where it came from: the
// arena's address, or the heap block's address with the low bit set.
constexpr std::size_t kHeaderBytes = sizeof(std::uintptr_t);
constexpr std::uintptr_t kHeapTag = 1;

// Blocks come from malloc (64 KB, the first one smaller for a short text),
// whose pages are reused from document to document. Past a megabyte the
// heap would hand its top back to the kernel when the document goes and
// take it again, page fault by page fault, for the next one: that costs as
// much as the parse. Larger documents therefore continue in mapped 2 MB
// blocks offered as huge pages, one fault per 2 MB, and kept for the next
// large document when released (BlockCache).
constexpr std::size_t kFirstBlockMin = 1024;
constexpr std::size_t kMallocBlock = 64 * 1024;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMappedAfterBytes = std::size_t(1) << 20;
static_assert(kDocumentArenaCacheCap % kHugePage == 0);

thread_local DocumentArenaScope* tlsScope = nullptr;

char* alignUp(char* p, std::size_t align) noexcept {
  auto const v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((v + align - 1) & ~(std::uintptr_t(align) - 1));
}

void writeHeader(void* p, std::uintptr_t word) noexcept {
  std::memcpy(static_cast<char*>(p) - kHeaderBytes, &word, kHeaderBytes);
}

std::uintptr_t readHeader(void const* p) noexcept {
  std::uintptr_t word;
  std::memcpy(&word, static_cast<char const*>(p) - kHeaderBytes, kHeaderBytes);
  return word;
}

void* heapAllocate(std::size_t bytes, std::size_t align) {
  // malloc aligns to 16: the header fits in front of the aligned start
  // within max(8, align) extra bytes.
  std::size_t const pad = std::max(kHeaderBytes, align);
  if (bytes > SIZE_MAX - pad) {
    throw std::bad_alloc();
  }
  auto* raw = static_cast<char*>(std::malloc(bytes + pad));
  if (raw == nullptr) {
    throw std::bad_alloc();
  }
  char* p = alignUp(raw + kHeaderBytes, align);
  writeHeader(p, reinterpret_cast<std::uintptr_t>(raw) | kHeapTag);
  return p;
}

struct Block {
  Block* next;
  std::size_t bytes; // whole block, header included
  bool mapped;
};

// Mapped 2 MB blocks of released documents wait here for the next large
// document, which then starts without page faults: mapping them afresh
// costs as much as the parse. The cache is one for the process, because a
// document is released on whatever thread drops its last value.
//
// What it holds is bounded three ways: never more than
// kDocumentArenaCacheCap bytes; a block that has waited
// kDocumentArenaCacheIdle goes back to the kernel at the next block taken or
// returned or the next look at the cache (trimDocumentArenaCache() returns
// all at once); and a cached block's pages are left to the kernel to reclaim
// under memory pressure, so that an idle process holds them only while
// nobody else needs them.
class BlockCache {
 public:
  using Clock = std::chrono::steady_clock;

  // A cached block, or null.
  void* take() noexcept {
    void* expired[kSlots];
    std::size_t nExpired;
    void* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nExpired = dropExpired(Clock::now(), expired);
      if (count_ != 0) {
        block = slots_[--count_].block;
      }
    }
    unmapAll(expired, nExpired);
    if (block != nullptr) {
      ZELKO_ARENA_UNPOISON(block, kHugePage);
      ZELKO_ARENA_ROOT(block, kHugePage);
    }
    return block;
  }

  // Keeps the block for reuse; false when the cache is full.
  bool put(void* block) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == kSlots && !expiresFirst(Clock::now())) {
        return false;
      }
    }
    ZELKO_ARENA_UNROOT(block, kHugePage);
    // The contents are dead: the kernel may take the pages back instead of
    // writing them anywhere; a block it did not take is reused as it is.
    (void)::madvise(block, kHugePage, MADV_FREE);
    // A value of a released document read through a stale reference is
    // caught as on the heap.
    ZELKO_ARENA_POISON(block, kHugePage);
    void* expired[kSlots];
    std::size_t nExpired;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto const now = Clock::now();
      nExpired = dropExpired(now, expired);
      if (count_ < kSlots) {
        slots_[count_++] = Slot{block, now};
        kept = true;
      }
    }
    unmapAll(expired, nExpired);
    if (!kept) {
      // Filled by another thread meanwhile: back as the caller had it.
      ZELKO_ARENA_UNPOISON(block, kHugePage);
      ZELKO_ARENA_ROOT(block, kHugePage);
    }
    return kept;
  }

  void trim() noexcept {
    void* all[kSlots];
    std::size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      n = count_;
      for (std::size_t i = 0; i < n; ++i) {
        all[i] = slots_[i].block;
      }
      count_ = 0;
    }
    unmapAll(all, n);
  }

  std::size_t bytes() noexcept {
    void* expired[kSlots];
    std::size_t nExpired;
    std::size_t held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nExpired = dropExpired(Clock::now(), expired);
      held = count_ * kHugePage;
    }
    unmapAll(expired, nExpired);
    return held;
  }

 private:
  static constexpr std::size_t kSlots = kDocumentArenaCacheCap / kHugePage;
  struct Slot {
    void* block;
    Clock::time_point since;
  };

  bool expiresFirst(Clock::time_point now) const noexcept {
    return count_ != 0 && now - slots_[0].since >= kDocumentArenaCacheIdle;
  }

  // Moves blocks that waited too long into `out`; the caller unmaps them
  // outside the lock.
  std::size_t dropExpired(Clock::time_point now, void** out) noexcept {
    // Oldest first: blocks are taken from the top.
    std::size_t n = 0;
    while (n < count_ && now - slots_[n].since >= kDocumentArenaCacheIdle) {
      out[n] = slots_[n].block;
      ++n;
    }
    if (n != 0) {
      std::copy(slots_ + n, slots_ + count_, slots_);
      count_ -= n;
    }
    return n;
  }

  static void unmapAll(void** blocks, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      ZELKO_ARENA_UNPOISON(blocks[i], kHugePage);
      ::munmap(blocks[i], kHugePage);
    }
  }

  std::mutex mutex_;
  // Guarded by mutex_: the cached blocks, oldest first.
  Slot slots_[kSlots];
  std::size_t count_ = 0;
};

// Never destroyed: documents may be released during static destruction.
BlockCache& blockCache() noexcept {
  static Indestructible<BlockCache> cache;
  return *cache;
}

Block* newBlock(std::size_t bytes, bool mapped) {
  void* raw;
  if (mapped && bytes == kHugePage && (raw = blockCache().take()) != nullptr) {
    // reused as it is
  } else if (!mapped) {
    raw = std::malloc(bytes);
    if (raw == nullptr) {
      throw std::bad_alloc();
    }
  } else {
    // Mapped with room to start on a huge-page boundary; the rest goes back.
    std::size_t const span = bytes + kHugePage;
    void* const m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      throw std::bad_alloc();
    }
    auto const lo = reinterpret_cast<std::uintptr_t>(m);
    auto const start = (lo + kHugePage - 1) & ~(kHugePage - 1);
    if (start > lo) {
      ::munmap(m, start - lo);
    }
    if (lo + span > start + bytes) {
      ::munmap(reinterpret_cast<void*>(start + bytes), lo + span - (start + bytes));
    }
    raw = reinterpret_cast<void*>(start);
    if (bytes >= kHugePage) {
      // Advice only: a kernel without transparent huge pages ignores it.
      (void)::madvise(raw, bytes, MADV_HUGEPAGE);
    }
    ZELKO_ARENA_ROOT(raw, bytes);
  }
  auto* block = static_cast<Block*>(raw);
  block->next = nullptr;
  block->bytes = bytes;
  block->mapped = mapped;
  return block;
}

void freeBlock(Block* block) noexcept {
  if (!block->mapped) {
    std::free(block);
    return;
  }
  std::size_t const bytes = block->bytes;
  if (bytes == kHugePage && blockCache().put(block)) {
    return;
  }
  ZELKO_ARENA_UNPOISON(block, bytes);
  ZELKO_ARENA_UNROOT(block, bytes);
  ::munmap(block, bytes);
}

} // namespace

std::size_t documentArenaCacheBytes() noexcept {
  return blockCache().bytes();
}

void trimDocumentArenaCache() noexcept {
  blockCache().trim();
}

struct DocumentArena {
  // Allocations alive outside the filling scope, plus one for the scope while
  // it is open. The last release frees the blocks.
  std::atomic<std::size_t> live{1};
  // Allocations made and not yet released by the filling thread: counted
  // without atomics, folded into `live` when the scope closes.
  std::size_t pending = 0;
  char* cur = nullptr;
  char* end = nullptr;
  Block* blocks = nullptr;
  std::size_t blockBytes = 0; // all blocks so far

  static DocumentArena* create(std::size_t sizeHint) {
    // Member storage runs at two to four times the text's size.
    std::size_t const first = std::clamp(sizeHint * 2, kFirstBlockMin, kMallocBlock);
    Block* const block = newBlock(first, false);
    auto* const raw = reinterpret_cast<char*>(block);
    char* p = alignUp(raw + sizeof(Block), alignof(DocumentArena));
    auto* arena = ::new (p) DocumentArena();
    arena->blocks = block;
    arena->cur = p + sizeof(DocumentArena);
    arena->end = raw + first;
    arena->blockBytes = first;
    ZELKO_ARENA_POISON(arena->cur, static_cast<std::size_t>(arena->end - arena->cur));
    return arena;
  }

  void* allocate(std::size_t bytes, std::size_t align) {
    char* p = alignUp(cur + kHeaderBytes, align);
    if (ZELKO_UNLIKELY(p > end || static_cast<std::size_t>(end - p) < bytes)) {
      p = allocateInNewBlock(bytes, align);
    } else {
      cur = p + bytes;
    }
    ZELKO_ARENA_UNPOISON(p - kHeaderBytes, bytes + kHeaderBytes);
    writeHeader(p, reinterpret_cast<std::uintptr_t>(this));
    ++pending;
    return p;
  }

  ZELKO_NOINLINE char* allocateInNewBlock(std::size_t bytes, std::size_t align) {
    std::size_t const overhead = sizeof(Block) + kHeaderBytes + align;
    if (bytes > SIZE_MAX - overhead) {
      throw std::bad_alloc();
    }
    // A large table gets a block of its own, so that the current block's
    // rest is not wasted.
    bool const mapped = blockBytes >= kMappedAfterBytes;
    std::size_t const next = mapped ? kHugePage : kMallocBlock;
    bool const own = bytes + overhead > next / 4;
    std::size_t const size = own ? bytes + overhead : next;
    Block* const block = newBlock(size, mapped && !own);
    auto* const raw = reinterpret_cast<char*>(block);
    block->next = blocks;
    blocks = block;
    blockBytes += size;
    char* p = alignUp(raw + sizeof(Block) + kHeaderBytes, align);
    ZELKO_ARENA_POISON(p, static_cast<std::size_t>(raw + size - p));
    if (!own) {
      cur = p + bytes;
      end = raw + size;
    }
    return p;
  }

  void destroy() noexcept {
    // The arena lives in its first block, the last of the list.
    Block* b = blocks;
    while (b != nullptr) {
      Block* next = b->next;
      freeBlock(b);
      b = next;
    }
  }
};

namespace {

void releaseToArena(DocumentArena* arena) noexcept {
  if (arena->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    arena->destroy();
  }
}

} // namespace

DocumentArenaScope::DocumentArenaScope(std::size_t sizeHint) noexcept
    : outer_(tlsScope), sizeHint_(sizeHint) {
  tlsScope = this;
}

DocumentArenaScope::~DocumentArenaScope() {
  tlsScope = outer_;
  if (arena_ == nullptr) {
    return;
  }
  std::size_t const pending = arena_->pending;
  arena_->pending = 0;
  if (pending == 0) {
    releaseToArena(arena_);
  } else {
    // The scope's own count turns into the allocations still alive.
    arena_->live.fetch_add(pending - 1, std::memory_order_release);
  }
}

void* allocateObjectStorage(std::size_t bytes, std::size_t align) {
  DocumentArenaScope* const scope = tlsScope;
  if (ZELKO_LIKELY(scope == nullptr)) {
    return heapAllocate(bytes, align);
  }
  if (scope->arena_ == nullptr) {
    scope->arena_ = DocumentArena::create(scope->sizeHint_);
  }
  return scope->arena_->allocate(bytes, align);
}

void releaseObjectStorage(void* p, std::size_t bytes) noexcept {
  std::uintptr_t const word = readHeader(p);
  if (word & kHeapTag) {
    std::free(reinterpret_cast<void*>(word & ~kHeapTag));
    return;
  }
  auto* const arena = reinterpret_cast<DocumentArena*>(word);
  ZELKO_ARENA_POISON(static_cast<char*>(p) - kHeaderBytes, bytes + kHeaderBytes);
  // An arena still being filled is known only to its thread, which counts
  // its releases without atomics.
  for (DocumentArenaScope* scope = tlsScope; scope != nullptr; scope = scope->outer_) {
    if (scope->arena_ == arena) {
      --arena->pending;
      return;
    }
  }
  releaseToArena(arena);
}

} // namespace zelko::detail

#include <zelko/json/detail/DocumentArena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zelko/Portability.h>
#include <zelko/json/dynamic.h>

#if ZELKO_SANITIZE_ADDRESS
#include <sanitizer/asan_interface.h>
#define ZELKO_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZELKO_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZELKO_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ZELKO_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zelko::detail {

namespace {

// Every allocation is preceded by one word that says where it came from: the
// arena's address, or the heap block's address with the low bit set.
constexpr std::size_t kHeaderBytes = sizeof(std::uintptr_t);
constexpr std::uintptr_t kHeapTag = 1;

// Blocks stay below glibc's default mmap threshold, so they come from the
// heap and their pages are reused from document to document.
constexpr std::size_t kBlockBytes = 64 * 1024 - 64;
constexpr std::size_t kFirstBlockMin = 1024;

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
};

} // namespace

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

  static DocumentArena* create(std::size_t sizeHint) {
    // Member storage runs at two to four times the text's size.
    std::size_t const first = std::clamp(sizeHint * 2, kFirstBlockMin, kBlockBytes);
    auto* raw = static_cast<char*>(std::malloc(first));
    if (raw == nullptr) {
      throw std::bad_alloc();
    }
    auto* block = reinterpret_cast<Block*>(raw);
    block->next = nullptr;
    char* p = alignUp(raw + sizeof(Block), alignof(DocumentArena));
    auto* arena = ::new (p) DocumentArena();
    arena->blocks = block;
    arena->cur = p + sizeof(DocumentArena);
    arena->end = raw + first;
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
    bool const own = bytes + overhead > kBlockBytes / 4;
    std::size_t const size = own ? bytes + overhead : kBlockBytes;
    auto* raw = static_cast<char*>(std::malloc(size));
    if (raw == nullptr) {
      throw std::bad_alloc();
    }
    auto* block = reinterpret_cast<Block*>(raw);
    block->next = blocks;
    blocks = block;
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
      std::free(b);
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

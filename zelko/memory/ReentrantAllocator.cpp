#include <zelko/memory/ReentrantAllocator.h>

#include <sys/mman.h>

#include <new>

#include <zelko/detail/SyncAssert.h>

namespace zelko::detail {

namespace {

constexpr const char* kFile = "zelko/memory/ReentrantAllocator";

void* reentrant_allocate(std::size_t n) noexcept {
  ZELKO_SYNC_FATAL(n, "zero-sized", kFile, "reentrant_allocate", false);
  void* addr = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ZELKO_SYNC_FATAL(addr != ((void *) -1), "mmap failed", kFile, "reentrant_allocate", true);
  return addr;
}

void reentrant_deallocate(void* p, std::size_t n) noexcept {
  ZELKO_SYNC_FATAL(p, "null-pointer", kFile, "reentrant_deallocate", false);
  ZELKO_SYNC_FATAL(n, "zero-sized", kFile, "reentrant_deallocate", false);
  int err = ::munmap(p, n);
  ZELKO_SYNC_FATAL(!err, "munmap failed", kFile, "reentrant_deallocate", true);
}

constexpr std::size_t sizeFromLog2(std::size_t lg) noexcept {
  return lg >= 64 ? 0 : std::size_t(1) << lg;
}

char zeroSizeByte;

} // namespace

void* reentrant_allocator_base::zeroSizeDummy() noexcept {
  return &zeroSizeByte;
}

reentrant_allocator_base::reentrant_allocator_base(
    reentrant_allocator_options const& options) noexcept {
  void* p = reentrant_allocate(sizeof(meta_t));
  meta_ = ::new (p) meta_t();
  meta_->block_size = sizeFromLog2(options.block_size_lg());
  meta_->large_size = sizeFromLog2(options.large_size_lg());
}

reentrant_allocator_base::reentrant_allocator_base(
    reentrant_allocator_base const& that) noexcept
    : meta_(that.meta_) {
  meta_->refs.fetch_add(1, std::memory_order_relaxed);
}

reentrant_allocator_base& reentrant_allocator_base::operator=(
    reentrant_allocator_base const& that) noexcept {
  if (this != &that) {
    if (meta_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      obliterate();
    }
    meta_ = that.meta_;
    meta_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

reentrant_allocator_base::~reentrant_allocator_base() {
  if (meta_ != nullptr && meta_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    obliterate();
  }
}

void* reentrant_allocator_base::allocate(std::size_t n, std::size_t a) noexcept {
  if (n == 0) {
    return zeroSizeDummy();
  }
  if (n >= meta_->large_size && meta_->large_size != 0) {
    return reentrant_allocate(n);
  }
  const std::size_t block_size = meta_->block_size;
  ZELKO_SYNC_FATAL(block_size, "zero-sized", kFile, "reentrant_allocate", false);
  node_t* head = meta_->head.load(std::memory_order_acquire);
  while (true) {
    if (head != nullptr) {
      std::size_t size = head->size.load(std::memory_order_relaxed);
      while (true) {
        const std::size_t start = (size + a - 1) & ~(a - 1);
        const std::size_t end = start + n;
        if (end > block_size || end < start) {
          break;
        }
        if (head->size.compare_exchange_weak(
                size, end, std::memory_order_relaxed, std::memory_order_relaxed)) {
          return reinterpret_cast<char*>(head) + start;
        }
      }
    }
    // No block, or the piece does not fit: race to install a new block.
    void* mem = reentrant_allocate(block_size);
    node_t* node = ::new (mem) node_t();
    node->next = head;
    if (meta_->head.compare_exchange_strong(
            head, node, std::memory_order_acq_rel, std::memory_order_acquire)) {
      head = node;
    } else {
      reentrant_deallocate(mem, block_size);
    }
  }
}

void reentrant_allocator_base::deallocate(void* p, std::size_t n) noexcept {
  if (p == zeroSizeDummy()) {
    ZELKO_SYNC_FATAL(n == 0, "unexpected non-zero size", kFile, "deallocate", false);
    return;
  }
  if (p == nullptr || n == 0) {
    return;
  }
  if (meta_->large_size == 0 || n < meta_->large_size) {
    return;
  }
  reentrant_deallocate(p, n);
}

void reentrant_allocator_base::obliterate() noexcept {
  ZELKO_SYNC_FATAL(meta_, "null-pointer", kFile, "reentrant_deallocate", false);
  const std::size_t block_size = meta_->block_size;
  node_t* head = meta_->head.load(std::memory_order_acquire);
  while (head != nullptr) {
    node_t* next = head->next;
    reentrant_deallocate(head, block_size);
    head = next;
  }
  reentrant_deallocate(meta_, sizeof(meta_t));
  meta_ = nullptr;
}

} // namespace zelko::detail

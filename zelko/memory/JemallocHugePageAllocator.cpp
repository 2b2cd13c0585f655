#include <zelko/memory/JemallocHugePageAllocator.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glog/logging.h>

#include <zelko/memory/Malloc.h>

// jemalloc's extended API, present only when the process runs on it.
extern "C" {
int mallctl(char const*, void*, std::size_t*, void*, std::size_t) __attribute__((__weak__));
int mallctlnametomib(char const*, std::size_t*, std::size_t*) __attribute__((__weak__));
int mallctlbymib(std::size_t const*, std::size_t, void*, std::size_t*, void*, std::size_t)
    __attribute__((__weak__));
void* mallocx(std::size_t, int) __attribute__((__weak__));
void* rallocx(void*, std::size_t, int) __attribute__((__weak__));
void dallocx(void*, int) __attribute__((__weak__));
}

namespace zelko {

namespace {

constexpr std::size_t kHuge = JemallocHugePageAllocator::kHugePageSize;

// jemalloc's extent hook table, as jemalloc defines it.
struct ExtentHooks {
  void* (*alloc)(ExtentHooks*, void*, std::size_t, std::size_t, bool*, bool*, unsigned);
  void* dalloc;
  void* destroy;
  void* commit;
  void* decommit;
  void* purgeLazy;
  void* purgeForced;
  void* split;
  void* merge;
};

// Process-wide state; init must finish before other threads allocate here.
int flags_ = 0;
unsigned arenaIndex_ = 0;
std::uintptr_t start_ = 0;
std::uintptr_t end_ = 0;
std::uintptr_t mappedEnd_ = 0;
std::uintptr_t cursor_ = 0;
ExtentHooks hooks_;
decltype(ExtentHooks::alloc) previousAlloc_ = nullptr;

bool supported() {
  static bool const v = usingJEMalloc() && mallctl != nullptr && mallocx != nullptr &&
      rallocx != nullptr && dallocx != nullptr;
  return v;
}

std::uintptr_t alignUp(std::uintptr_t v, std::uintptr_t a) {
  return (v + a - 1) / a * a;
}

void logControlError(char const* message, int code) {
  int const saved = errno;
  errno = code;
  LOG(ERROR) << message << ": " << std::strerror(code);
  errno = saved;
}

bool mapUpTo(std::uintptr_t address) {
  std::uintptr_t const target = alignUp(address, kHuge);
  if (target == mappedEnd_) {
    return true;
  }
  if (target > end_ || target < mappedEnd_) {
    return false;
  }
  auto* p = reinterpret_cast<void*>(mappedEnd_);
  std::size_t const len = target - mappedEnd_;
  if (madvise(p, len, MADV_HUGEPAGE) != 0) {
    return false;
  }
  if (mprotect(p, len, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  if (madvise(p, len, MADV_DODUMP) != 0) {
    LOG(ERROR) << "Unable to madvise(MADV_DODUMP): " << std::strerror(errno);
  }
  for (std::uintptr_t a = mappedEnd_; a < target; a += kHuge) {
    *reinterpret_cast<volatile char*>(a) = 0;
  }
  mappedEnd_ = target;
  return true;
}

void* extentAlloc(ExtentHooks* hooks, void* newAddr, std::size_t size, std::size_t alignment,
                  bool* zero, bool* commit, unsigned arena) {
  if (newAddr != nullptr) {
    return previousAlloc_(hooks, newAddr, size, alignment, zero, commit, arena);
  }
  std::uintptr_t const candidate = alignUp(cursor_, alignment == 0 ? 1 : alignment);
  std::uintptr_t const next = candidate + size;
  if (next > end_ || (next > mappedEnd_ && !mapUpTo(next))) {
    return previousAlloc_(hooks, newAddr, size, alignment, zero, commit, arena);
  }
  cursor_ = next;
  if (*zero) {
    std::memset(reinterpret_cast<void*>(candidate), 0, size);
  }
  *commit = true;
  return reinterpret_cast<void*>(candidate);
}

void reserveRegion(std::size_t maxPages, std::size_t initialPages) {
  std::size_t const len = maxPages * kHuge + kHuge;
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return;
  }
  auto const base = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t const aligned = alignUp(base, kHuge);
  std::size_t const before = aligned - base;
  if (before > 0) {
    munmap(p, before);
  }
  munmap(reinterpret_cast<void*>(aligned + maxPages * kHuge), kHuge - before);
  start_ = mappedEnd_ = cursor_ = aligned;
  end_ = aligned + maxPages * kHuge;
  madvise(reinterpret_cast<void*>(start_), end_ - start_, MADV_DONTDUMP);
  mapUpTo(start_ + initialPages * kHuge);
}

} // namespace

bool JemallocHugePageAllocator::init(int initialPages, int maxPages) {
  if (!supported()) {
    LOG(WARNING) << "Huge Page Allocator not supported";
    return initialized();
  }
  if (initialized()) {
    mapUpTo(start_ + std::size_t(initialPages) * kHuge);
    return true;
  }
  maxPages = std::max(maxPages, initialPages);
  auto fail = [](char const* message, int code) {
    logControlError(message, code);
    flags_ = 0;
    return false;
  };
  std::size_t len = sizeof(arenaIndex_);
  if (int rc = mallctl("arenas.create", &arenaIndex_, &len, nullptr, 0)) {
    return fail("Unable to create arena", rc);
  }
  std::string const prefix = "arena." + std::to_string(arenaIndex_) + ".";
  std::size_t mib[3];
  std::size_t mibLen = 3;
  if (int rc = mallctlnametomib((prefix + "retain_grow_limit").c_str(), mib, &mibLen)) {
    return fail("Unable to read growth limit", rc);
  }
  std::size_t growLimit = kHuge;
  if (int rc = mallctlbymib(mib, mibLen, nullptr, nullptr, &growLimit, sizeof(growLimit))) {
    return fail("Unable to set growth limit", rc);
  }
  ExtentHooks* old = nullptr;
  len = sizeof(old);
  std::string const hooksKey = prefix + "extent_hooks";
  if (int rc = mallctl(hooksKey.c_str(), &old, &len, nullptr, 0)) {
    return fail("Unable to get the hooks", rc);
  }
  hooks_ = *old;
  previousAlloc_ = old->alloc;
  hooks_.alloc = extentAlloc;
  ExtentHooks* mine = &hooks_;
  if (int rc = mallctl(hooksKey.c_str(), nullptr, nullptr, &mine, sizeof(mine))) {
    return fail("Unable to set the hooks", rc);
  }
  std::int64_t decay = -1;
  if (int rc = mallctl((prefix + "dirty_decay_ms").c_str(), nullptr, nullptr, &decay,
                       sizeof(decay))) {
    return fail("Unable to set dirty decay time", rc);
  }
  if (int rc = mallctl((prefix + "muzzy_decay_ms").c_str(), nullptr, nullptr, &decay,
                       sizeof(decay))) {
    return fail("Unable to set muzzy decay time", rc);
  }
  reserveRegion(std::size_t(maxPages), std::size_t(initialPages));
  // MALLOCX_ARENA(index) | MALLOCX_TCACHE_NONE
  flags_ = start_ != 0 ? int((arenaIndex_ + 1) << 20) + 256 : 0;
  return initialized();
}

void* JemallocHugePageAllocator::allocate(std::size_t size) {
  if (supported()) {
    return mallocx(size, flags_);
  }
  return std::malloc(size);
}

void* JemallocHugePageAllocator::reallocate(void* p, std::size_t size) {
  if (supported()) {
    return rallocx(p, size, flags_);
  }
  return std::realloc(p, size);
}

void JemallocHugePageAllocator::deallocate(void* p, std::size_t) {
  if (supported()) {
    dallocx(p, flags_);
  } else {
    std::free(p);
  }
}

bool JemallocHugePageAllocator::initialized() noexcept {
  return flags_ != 0;
}

bool JemallocHugePageAllocator::hugePagesAllocSupported() {
  return supported();
}

std::size_t JemallocHugePageAllocator::freeSpace() noexcept {
  return end_ - cursor_;
}

bool JemallocHugePageAllocator::addressInArena(void* address) noexcept {
  auto const a = reinterpret_cast<std::uintptr_t>(address);
  return start_ <= a && a < mappedEnd_;
}

unsigned arenaIndex() noexcept {
  return arenaIndex_;
}

} // namespace zelko

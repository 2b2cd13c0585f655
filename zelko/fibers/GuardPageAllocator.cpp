#include <zelko/fibers/GuardPageAllocator.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace zelko::fibers {

namespace {

constexpr size_t kMaxInUse = 100;

// Guard areas of all caches, readable from a signal handler: a fixed table
// of [begin, end) pairs claimed and released with atomics, no lock and no
// allocation. A slot is free while begin is 0.
struct ProtectedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
constexpr size_t kMaxProtectedRanges = kMaxInUse * StackCache::kNumGuarded * 2;
ProtectedRange gProtectedRanges[kMaxProtectedRanges];

void addProtectedRange(uintptr_t begin, uintptr_t end) noexcept {
  for (auto& r : gProtectedRanges) {
    uintptr_t expected = 0;
    if (r.begin.load(std::memory_order_relaxed) == 0 &&
        r.begin.compare_exchange_strong(expected, begin, std::memory_order_acq_rel)) {
      r.end.store(end, std::memory_order_release);
      return;
    }
  }
  // Table full: the area stays guarded but a fault there is not named as an overflow.
}

void removeProtectedRange(uintptr_t begin) noexcept {
  for (auto& r : gProtectedRanges) {
    if (r.begin.load(std::memory_order_acquire) == begin) {
      r.end.store(0, std::memory_order_release);
      r.begin.store(0, std::memory_order_release);
      return;
    }
  }
}

// ---- overflow signal handler ---------------------------------------------

struct sigaction gOldSigsegvAction;
std::atomic<bool> gFirstOverflowReported{false};

void writeStderr(const char* s, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

size_t formatUnsigned(char* out, uint64_t v, unsigned base) noexcept {
  char tmp[24];
  size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(v % base);
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) {
    out[i] = tmp[n - 1 - i];
  }
  return n;
}

// Runs on the alternate signal stack of the faulting thread: it only
// formats into stack buffers, writes to fd 2, and hands the signal on.
void sigsegvSignalHandler(int signum, siginfo_t* info, void* uctx) {
  sigaction(signum, &gOldSigsegvAction, nullptr);
  if (signum != SIGSEGV) {
    char buf[96];
    static constexpr char kPrefix[] = "GuardPageAllocator signal handler called for signal: ";
    size_t n = sizeof(kPrefix) - 1;
    std::memcpy(buf, kPrefix, n);
    n += formatUnsigned(buf + n, static_cast<uint64_t>(signum), 10);
    writeStderr(buf, n);
    return;
  }
  if (info && StackCache::isProtected(reinterpret_cast<uintptr_t>(info->si_addr))) {
    static constexpr char kMsg[] = "zelko::fibers Fiber stack overflow detected.\n";
    writeStderr(kMsg, sizeof(kMsg) - 1);
    if (!gFirstOverflowReported.exchange(true)) {
      char buf[64];
      static constexpr char kAt[] = "Fault address: 0x";
      size_t n = sizeof(kAt) - 1;
      std::memcpy(buf, kAt, n);
      n += formatUnsigned(buf + n, reinterpret_cast<uintptr_t>(info->si_addr), 16);
      buf[n++] = '\n';
      writeStderr(buf, n);
    }
  }
  if ((gOldSigsegvAction.sa_flags & SA_SIGINFO) && gOldSigsegvAction.sa_sigaction) {
    gOldSigsegvAction.sa_sigaction(signum, info, uctx);
  } else if (gOldSigsegvAction.sa_handler != SIG_DFL && gOldSigsegvAction.sa_handler != SIG_IGN) {
    gOldSigsegvAction.sa_handler(signum);
  }
  // Default or ignored disposition: returning re-executes the faulting
  // access, which now ends the process by the signal.
}

void installGuardPageSignalHandler() {
  if (::dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs") != nullptr) {
    return;  // a hosted virtual machine keeps its own fault handling
  }
  struct sigaction sa {};
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sa.sa_sigaction = &sigsegvSignalHandler;
  sigaction(SIGSEGV, &sa, &gOldSigsegvAction);
}

std::once_flag gInstallOnce;

} // namespace

namespace detail {

std::atomic<size_t>& stackCachesInUse() noexcept {
  static std::atomic<size_t> inUse{0};
  return inUse;
}

size_t pagesize() noexcept {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

} // namespace detail

// ---- stack cache -----------------------------------------------------------

size_t StackCache::allocSize(size_t size, size_t guardPages) {
  size_t page = detail::pagesize();
  return page * ((size + page * guardPages - 1) / page + 1);
}

bool StackCache::isProtected(uintptr_t addr) noexcept {
  for (auto& r : gProtectedRanges) {
    uintptr_t b = r.begin.load(std::memory_order_acquire);
    if (b == 0 || addr < b) {
      continue;
    }
    if (addr < r.end.load(std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

StackCache::StackCache(size_t stackSize, size_t guardPagesPerStack)
    : allocSize_(allocSize(stackSize, guardPagesPerStack)), guardPagesPerStack_(guardPagesPerStack) {
  void* p = ::mmap(nullptr, allocSize_ * kNumGuarded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  PCHECK(p != (void*)(-1));
  storage_ = static_cast<unsigned char*>(p);
  freeList_.reserve(kNumGuarded);
  for (size_t i = 0; i < kNumGuarded; ++i) {
    freeList_.emplace_back(storage_ + allocSize_ * i, false);
  }
}

StackCache::~StackCache() {
  for (auto& [start, isProtected] : freeList_) {
    if (isProtected) {
      removeProtectedRange(reinterpret_cast<uintptr_t>(start));
    }
  }
  PCHECK(0 == ::munmap(storage_, allocSize_ * kNumGuarded));
}

void StackCache::lock() noexcept {
  size_t attempts = 0;
  while (lock_.exchange(1, std::memory_order_acquire) != 0) {
    while (lock_.load(std::memory_order_relaxed) != 0) {
      if (++attempts < 4096) {
        __builtin_ia32_pause();
      } else {
        struct timespec ts {0, 500 * 1000};
        while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
        }
      }
    }
  }
}

unsigned char* StackCache::borrow(size_t size) {
  lock();
  struct Unlock {
    StackCache* c;
    ~Unlock() { c->unlock(); }
  } unlockGuard{this};
  if (allocSize(size, guardPagesPerStack_) != allocSize_ || freeList_.empty()) {
    return nullptr;
  }
  auto [start, isProtected] = freeList_.back();
  if (!isProtected) {
    size_t guardBytes = detail::pagesize() * guardPagesPerStack_;
    PCHECK(0 == ::mprotect(start, guardBytes, PROT_NONE));
    addProtectedRange(reinterpret_cast<uintptr_t>(start), reinterpret_cast<uintptr_t>(start) + guardBytes);
  }
  freeList_.pop_back();
  return start + allocSize_ - size;
}

bool StackCache::giveBack(unsigned char* limit, size_t size) {
  lock();
  struct Unlock {
    StackCache* c;
    ~Unlock() { c->unlock(); }
  } unlockGuard{this};
  if (limit <= storage_ || limit >= storage_ + allocSize_ * kNumGuarded) {
    return false;
  }
  freeList_.emplace_back(limit + size - allocSize(size, guardPagesPerStack_), true);
  return true;
}

StackCacheEntry::StackCacheEntry(size_t stackSize, size_t guardPagesPerStack)
    : cache_(std::make_unique<StackCache>(stackSize, guardPagesPerStack)) {}

StackCacheEntry::~StackCacheEntry() {
  detail::stackCachesInUse().fetch_sub(1, std::memory_order_acq_rel);
  cache_.reset();
}

// ---- allocator -----------------------------------------------------------

GuardPageAllocator::GuardPageAllocator(size_t guardPagesPerStack) : guardPagesPerStack_(guardPagesPerStack) {
  std::call_once(gInstallOnce, installGuardPageSignalHandler);
}

GuardPageAllocator::~GuardPageAllocator() = default;

unsigned char* GuardPageAllocator::allocate(size_t size) {
  if (guardPagesPerStack_ != 0 && !stackCache_) {
    auto& inUse = detail::stackCachesInUse();
    size_t n = inUse.load(std::memory_order_acquire);
    while (n < kMaxInUse) {
      if (inUse.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
        stackCache_ = std::make_unique<StackCacheEntry>(size, guardPagesPerStack_);
        break;
      }
    }
  }
  if (stackCache_) {
    if (auto* p = stackCache_->cache().borrow(size)) {
      return p;
    }
  }
  if (size > static_cast<size_t>(INT64_MAX)) {
    throw std::bad_alloc();
  }
  return static_cast<unsigned char*>(::operator new(size));
}

void GuardPageAllocator::deallocate(unsigned char* limit, size_t size) {
  if (stackCache_ && stackCache_->cache().giveBack(limit, size)) {
    return;
  }
  ::operator delete(limit, size);
}

} // namespace zelko::fibers

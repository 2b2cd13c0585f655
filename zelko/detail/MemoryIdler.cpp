#include <zelko/detail/MemoryIdler.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <zelko/AtFork.h>
#include <zelko/concurrency/CacheLocality.h>
#include <zelko/detail/ThreadId.h>

DEFINE_bool(zelko_memory_idler_purge_arenas, false,
            "if enabled, zelko memory-idler purges jemalloc arenas on thread idle");
DEFINE_bool(zelko_memory_idler_madvise_stacks, true,
            "if enabled, zelko memory-idler madvises dontneed stacks on thread idle");

// Bound weakly: present only when the process runs on jemalloc.
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((__weak__));
extern "C" int mallctlnametomib(const char*, size_t*, size_t*) __attribute__((__weak__));
extern "C" int mallctlbymib(const size_t*, size_t, void*, size_t*, void*, size_t) __attribute__((__weak__));
extern "C" size_t nallocx(size_t, int) __attribute__((__weak__));

namespace zelko {

namespace {

std::atomic<uint8_t> gPidState{0};
std::atomic<int> gCachedPid{0};


bool usingJEMalloc() noexcept {
  // jemalloc's extended API is present (and live) only when it is the allocator.
  static const bool v = nallocx != nullptr && mallctl != nullptr && nallocx(1, 0) >= 1;
  return v;
}

} // namespace

int get_cached_pid() {
  if (gPidState.load(std::memory_order_acquire) == 2) {
    return gCachedPid.load(std::memory_order_relaxed);
  }
  int pid = static_cast<int>(::getpid());
  uint8_t expected = 0;
  if (!gPidState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return pid;
  }
  AtFork::registerHandler(
      &gPidState, [] { return true; }, [] {},
      [] { gCachedPid.store(static_cast<int>(::getpid()), std::memory_order_relaxed); });
  gCachedPid.store(pid, std::memory_order_relaxed);
  gPidState.store(2, std::memory_order_release);
  return pid;
}

namespace detail {

std::atomic<std::chrono::steady_clock::duration> MemoryIdler::defaultIdleTimeout{std::chrono::seconds(5)};

void handleMallctlError(const char* fn, const char* cmd, int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof(buf));
  throw std::runtime_error(fmt::format("mallctl[{}] {}: {} ({})", fn, cmd ? cmd : "<none>", text, err));
}

namespace {

std::atomic<int64_t> lastWeakLinkLog{0};

template <typename T>
T mallctlRead(const char* cmd) {
  if (!usingJEMalloc()) {
    throw std::logic_error("mallctl: not using jemalloc");
  }
  T out{};
  size_t len = sizeof(out);
  int err = mallctl(cmd, &out, &len, nullptr, 0);
  if (err != 0) {
    handleMallctlError("mallctl", cmd, err);
  }
  return out;
}

} // namespace

void MemoryIdler::flushLocalMallocCaches() {
  if (!usingJEMalloc()) {
    return;
  }
  if (!mallctl || !mallctlnametomib || !mallctlbymib) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t last = lastWeakLinkLog.load(std::memory_order_relaxed);
    if (now - last >= 10000 && lastWeakLinkLog.compare_exchange_strong(last, now)) {
      LOG(ERROR) << "mallctl* weak link failed";
    }
    return;
  }
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  if (!FLAGS_zelko_memory_idler_purge_arenas) {
    return;
  }
  unsigned narenas = mallctlRead<unsigned>("opt.narenas");
  unsigned arenaForCurrent = mallctlRead<unsigned>("thread.arena");
  if (2 * CacheLocality::system().numCpus >= narenas) {
    return;
  }
  size_t mib[3];
  size_t miblen = 3;
  if (mallctlnametomib("arena.0.purge", mib, &miblen) == 0) {
    mib[1] = arenaForCurrent;
    mallctlbymib(mib, miblen, nullptr, nullptr, nullptr, 0);
  }
}

uint64_t MemoryIdler::getVariationTimeoutCount(uint64_t idleTimeoutNs, float timeoutVariationFrac) {
  static thread_local uint64_t state = 0;
  static thread_local bool seeded = false;
  if (!seeded) {
    state = std::hash<std::thread::id>()(std::this_thread::get_id());
    seeded = true;
  }
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  return static_cast<uint64_t>(static_cast<double>(idleTimeoutNs) +
                               u * static_cast<double>(timeoutVariationFrac) * static_cast<double>(idleTimeoutNs));
}

namespace {
thread_local uintptr_t tStackLow = 0;
thread_local size_t tStackSize = 0;
std::atomic<bool> gLoggedGetattr{false};
std::atomic<bool> gLoggedGetstack{false};
std::atomic<bool> gLoggedInsane{false};
size_t pageSize() {
  static const size_t ps = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return ps;
}
} // namespace

bool MemoryIdler::isUnmapUnusedStackAvailable() noexcept {
  return getOSThreadID() != static_cast<uint64_t>(get_cached_pid());
}

bool MemoryIdler::prepareUnmapUnusedStack() {
  if (!FLAGS_zelko_memory_idler_madvise_stacks) {
    return false;
  }
  if (!isUnmapUnusedStackAvailable()) {
    return false;
  }
  if (tStackSize != 0) {
    return true;
  }
  pthread_attr_t attr;
  int err = ::pthread_getattr_np(::pthread_self(), &attr);
  if (err != 0) {
    if (!gLoggedGetattr.exchange(true)) {
      LOG(ERROR) << "pthread_getaddr_np failed errno=" << err;
    }
    tStackSize = 1;
    return true;
  }
  void* addr = nullptr;
  size_t size = 0;
  err = ::pthread_attr_getstack(&attr, &addr, &size);
  if (err != 0) {
    if (!gLoggedGetstack.exchange(true)) {
      LOG(ERROR) << "pthread_attr_getstack error " << err;
    }
    tStackSize = 1;
  } else if (size >= (size_t(1) << 32)) {
    if (!gLoggedInsane.exchange(true)) {
      LOG(ERROR) << "pthread_attr_getstack returned insane stack size " << size;
    }
    tStackSize = 1;
  } else {
    size_t guard = 0;
    if (::pthread_attr_getguardsize(&attr, &guard) != 0) {
      guard = 0;
    }
    tStackLow = reinterpret_cast<uintptr_t>(addr) + guard;
    tStackSize = size - guard;
  }
  ::pthread_attr_destroy(&attr);
  return true;
}

__attribute__((noinline)) void MemoryIdler::unmapUnusedStack(size_t retain) {
  if (tStackSize <= std::max<size_t>(retain, 1)) {
    return;
  }
  volatile char marker = 0;
  auto sp = reinterpret_cast<uintptr_t>(&marker);
  uintptr_t end = (sp - retain) & ~(pageSize() - 1);
  if (end > tStackLow) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::madvise(reinterpret_cast<void*>(tStackLow), end - tStackLow, MADV_DONTNEED);
#endif
  }
}

MemoryIdler::FutexResult MemoryIdler::futexWaitUntil(std::atomic<uint32_t>& fut, uint32_t expected,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      uint32_t waitMask, std::chrono::steady_clock::duration idleTimeout,
                                                      size_t stackToRetain, float timeoutVariationFrac) {
  using namespace std::chrono;
  bool idle = false;
  if (idleTimeout >= steady_clock::duration::zero()) {
    if (idleTimeout == steady_clock::duration::zero()) {
      idle = true;
    } else {
      auto t = idleTimeout;
      if (timeoutVariationFrac > 0) {
        t = duration_cast<steady_clock::duration>(nanoseconds(getVariationTimeoutCount(
            static_cast<uint64_t>(duration_cast<nanoseconds>(idleTimeout).count()), timeoutVariationFrac)));
      }
      if (t <= steady_clock::duration::zero()) {
        idle = true;
      } else {
        auto now = steady_clock::now();
        bool deadlineFirst = deadline != kNoDeadline && now + t >= deadline;
        if (!deadlineFirst) {
          auto idleDeadline = now + t;
          auto r = exec_futex::wait(&fut, expected, &idleDeadline, waitMask);
          if (r != FutexResult::TIMEDOUT) {
            return r;
          }
          idle = true;
        }
      }
    }
  }
  if (idle) {
    bool unmap = prepareUnmapUnusedStack();
    flushLocalMallocCaches();
    if (unmap) {
      unmapUnusedStack(stackToRetain);
    }
  }
  return exec_futex::wait(&fut, expected, deadline == kNoDeadline ? nullptr : &deadline, waitMask);
}

} // namespace detail
} // namespace zelko

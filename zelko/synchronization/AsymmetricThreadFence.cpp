#include <zelko/synchronization/AsymmetricThreadFence.h>

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <zelko/detail/SyncAssert.h>

namespace zelko {

namespace {

constexpr const char* kFile = "zelko/synchronization/AsymmetricThreadFence";

long membarrier(int cmd, unsigned flags) {
  return ::syscall(SYS_membarrier, cmd, flags);
}

// 0 = not yet probed, 1 = membarrier usable, 0xFF = not usable. Racing first
// probes store the same value.
std::atomic<unsigned char> membarrierState{0};

std::mutex& fallbackMutex() {
  static auto* m = new std::mutex();
  return *m;
}
void* dummyPage = nullptr;

// Removing write access makes the kernel flush this page's translation on
// every CPU running a thread of the process, serialising each of them.
void mprotectMembarrier() {
  std::lock_guard<std::mutex> lock(fallbackMutex());
  if (dummyPage == nullptr) {
    dummyPage = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ZELKO_SYNC_FATAL(((void *) -1) != dummyPage, "", kFile, "mprotectMembarrier", true);
  }
  ZELKO_SYNC_FATAL(-1 != mprotect(dummyPage, 1, 0x1 | 0x2), "", kFile, "mprotectMembarrier", true);
  *static_cast<volatile char*>(dummyPage) = 0;
  ZELKO_SYNC_FATAL(-1 != mprotect(dummyPage, 1, 0x1), "", kFile, "mprotectMembarrier", true);
}

} // namespace

namespace detail {

bool sysMembarrierPrivateExpeditedAvailable() {
  constexpr long kNeeded =
      MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED;
  long r = membarrier(MEMBARRIER_CMD_QUERY, 0);
  return r != -1 && (r & kNeeded) == kNeeded;
}

int sysMembarrierPrivateExpedited() {
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0) {
    return 0;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    return -1;
  }
  if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == -1) {
    return -1;
  }
  return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0 ? 0 : -1;
}

} // namespace detail

void asymmetric_thread_fence_heavy_fn::impl_(std::memory_order) noexcept {
  auto state = membarrierState.load(std::memory_order_relaxed);
  if (state == 0) {
    state = detail::sysMembarrierPrivateExpeditedAvailable() ? 1 : 0xFF;
    membarrierState.store(state, std::memory_order_relaxed);
  }
  if (state == 1) {
    ZELKO_SYNC_FATAL(-1 != detail::sysMembarrierPrivateExpedited(), "", kFile, "impl_", false);
    return;
  }
  mprotectMembarrier();
}

} // namespace zelko

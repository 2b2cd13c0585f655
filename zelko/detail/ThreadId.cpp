#include <zelko/detail/ThreadId.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <zelko/AtFork.h>
#include <zelko/detail/SyncAssert.h>

namespace zelko::detail {

std::atomic<std::uint64_t> osThreadIdForkEpoch{1};
thread_local OSThreadIdCache osThreadIdCache;

std::uint64_t getOSThreadIDSlow() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

namespace {

// The thread that continues in a forked child has a new kernel id.
struct OSThreadIdForkHook {
  OSThreadIdForkHook() {
    AtFork::registerHandler(
        this,
        [] { return true; },
        [] {},
        [] { osThreadIdForkEpoch.fetch_add(1, std::memory_order_relaxed); });
    std::atexit([] { AtFork::unregisterHandler(&hook()); });
  }
  static OSThreadIdForkHook& hook();
};

OSThreadIdForkHook& OSThreadIdForkHook::hook() {
  static OSThreadIdForkHook instance;
  return instance;
}

[[maybe_unused]] const auto& forkHookInit = OSThreadIdForkHook::hook();

} // namespace

} // namespace zelko::detail

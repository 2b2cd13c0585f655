#include <zelko/tracing/AsyncStack.h>

#include <pthread.h>

#include <glog/logging.h>
#include <glog/raw_logging.h>

#include <mutex>
#include <shared_mutex>

#include <zelko/synchronization/SharedMutex.h>
#include <typeinfo>
#include <unordered_set>

namespace {
struct SuspendedFrameTag {};
} // namespace

extern "C" {
uint32_t zelko_async_stack_root_tls_key = 0xFFFFFFFFu;
uint64_t __zelko_suspended_frame_cookie = typeid(SuspendedFrameTag).hash_code();
void* __zelko_leaf_frame_store = nullptr;
}

namespace zelko {

namespace {

pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;

void createKey() noexcept {
  pthread_key_t key;
  int err = pthread_key_create(&key, nullptr);
  if (err != 0) {
    RAW_LOG(FATAL, "Failed to initialise zelko_async_stack_root_tls_key: (error: %d)", err);
    std::terminate();
  }
  zelko_async_stack_root_tls_key = static_cast<uint32_t>(key);
}

struct ThreadSlot {
  AsyncStackRoot* root = nullptr;
  bool registered = false;
};

thread_local ThreadSlot tSlot;

AsyncStackRoot*& currentSlot() noexcept {
  ThreadSlot& s = tSlot;
  if (__builtin_expect(!s.registered, 0)) {
    s.registered = true;
    s.root = nullptr;
    pthread_once(&gKeyOnce, createKey);
    int err = pthread_setspecific(static_cast<pthread_key_t>(zelko_async_stack_root_tls_key), &s.root);
    if (err != 0) {
      RAW_LOG(FATAL, "Failed to set current thread's AsyncStackRoot: (error: %d)", err);
      std::terminate();
    }
  }
  return s.root;
}

// Neither inlined nor tail-called, so the address after its call site names
// detachedRootMarker in a symbolized trace.
__attribute__((noinline)) void* returnAddressOfCaller() noexcept {
  void* ra = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return ra;
}

__attribute__((noinline)) void* detachedRootMarker() noexcept {
  void* ra = returnAddressOfCaller();
  asm volatile("" ::: "memory");
  return ra;
}

struct LeafRegistry {
  SharedMutexImpl<false> mutex;
  std::unordered_set<AsyncStackFrame*> frames;
};

LeafRegistry& leafRegistry() {
  static LeafRegistry* reg = [] {
    auto* r = new LeafRegistry();
    __zelko_leaf_frame_store = r;
    return r;
  }();
  return *reg;
}

} // namespace

AsyncStackFrame::AsyncStackFrame(MakeDetachedRootFrame) : codeAddress(detachedRootMarker()) {}

namespace detail {

ScopedAsyncStackRoot::ScopedAsyncStackRoot(void* framePointer, void* returnAddress) noexcept {
  AsyncStackRoot*& slot = currentSlot();
  root_.activeFrame = nullptr;
  root_.stackFrameAddress = framePointer;
  root_.returnAddress = returnAddress;
  root_.enclosingRoot = slot;
  slot = &root_;
}

ScopedAsyncStackRoot::~ScopedAsyncStackRoot() { currentSlot() = root_.enclosingRoot; }

void sweepSuspendedLeafFramesImpl(void (*call)(void*, AsyncStackFrame*), void* ctx) {
  LeafRegistry& reg = leafRegistry();
  std::shared_lock lock(reg.mutex);
  for (AsyncStackFrame* f : reg.frames) {
    call(ctx, f);
  }
}

} // namespace detail

AsyncStackRoot* tryGetCurrentAsyncStackRoot() noexcept { return currentSlot(); }
AsyncStackRoot* getCurrentAsyncStackRoot() noexcept { return currentSlot(); }

AsyncStackRoot* exchangeCurrentAsyncStackRoot(AsyncStackRoot* newRoot) noexcept {
  AsyncStackRoot*& slot = currentSlot();
  AsyncStackRoot* old = slot;
  slot = newRoot;
  return old;
}

AsyncStackFrame& getDetachedRootAsyncStackFrame() noexcept {
  static AsyncStackFrame frame(AsyncStackFrame::MakeDetachedRootFrame{});
  return frame;
}

__attribute__((noinline)) void resumeCoroutineWithNewAsyncStackRoot(
    std::coroutine_handle<> h, AsyncStackFrame& frame) noexcept {
  detail::ScopedAsyncStackRoot root(__builtin_frame_address(0), __builtin_return_address(0));
  frame.owningRoot = &root.root();
  root.root().activeFrame = &frame;
  h.resume();
}

void activateSuspendedLeaf(AsyncStackFrame& leaf) noexcept {
  leaf.owningRoot = reinterpret_cast<AsyncStackRoot*>(static_cast<uintptr_t>(__zelko_suspended_frame_cookie));
}

bool isSuspendedLeafActive(AsyncStackFrame& leaf) noexcept {
  return reinterpret_cast<uintptr_t>(leaf.owningRoot) == static_cast<uintptr_t>(__zelko_suspended_frame_cookie);
}

void deactivateSuspendedLeaf(AsyncStackFrame& leaf) noexcept { leaf.owningRoot = nullptr; }

} // namespace zelko

// Records that let a stack trace follow asynchronous call chains. Every
// coroutine activation embeds an AsyncStackFrame naming its awaiter; chains
// hang from the thread's current AsyncStackRoot, which marks where on the
// normal stack the asynchronous part takes over.
//   zelko::detail::ScopedAsyncStackRoot root(__builtin_frame_address(0),
//                                            __builtin_return_address(0));
//   zelko::resumeCoroutineWithNewAsyncStackRoot(handle, frame);
#pragma once

#include <coroutine>
#include <cstdint>

namespace zelko {

struct AsyncStackRoot;

struct AsyncStackFrame {
  struct MakeDetachedRootFrame {};

  AsyncStackFrame() = default;
  explicit AsyncStackFrame(MakeDetachedRootFrame);

  AsyncStackFrame* getParentFrame() const noexcept { return callerFrame; }
  void* getReturnAddress() const noexcept { return codeAddress; }
  AsyncStackRoot* getStackRoot() const noexcept { return owningRoot; }

  AsyncStackFrame* callerFrame = nullptr;
  void* codeAddress = nullptr;
  // The root this frame is active under, null, or the suspended-leaf cookie.
  AsyncStackRoot* owningRoot = nullptr;
};

struct AsyncStackRoot {
  AsyncStackFrame* activeFrame = nullptr;
  AsyncStackRoot* enclosingRoot = nullptr;
  void* stackFrameAddress = nullptr;
  void* returnAddress = nullptr;
};

namespace detail {

// Makes its root the thread's current one for the life of the scope.
class ScopedAsyncStackRoot {
 public:
  ScopedAsyncStackRoot(void* framePointer, void* returnAddress) noexcept;
  ~ScopedAsyncStackRoot();
  ScopedAsyncStackRoot(const ScopedAsyncStackRoot&) = delete;
  ScopedAsyncStackRoot& operator=(const ScopedAsyncStackRoot&) = delete;
  AsyncStackRoot& root() noexcept { return root_; }

 private:
  AsyncStackRoot root_;
};

} // namespace detail

// The thread's current root, or null; both forms behave alike.
AsyncStackRoot* tryGetCurrentAsyncStackRoot() noexcept;
AsyncStackRoot* getCurrentAsyncStackRoot() noexcept;
// Installs `newRoot` (may be null) and returns the previous root.
AsyncStackRoot* exchangeCurrentAsyncStackRoot(AsyncStackRoot* newRoot) noexcept;

// The one frame that ends chains of tasks nobody awaits.
AsyncStackFrame& getDetachedRootAsyncStackFrame() noexcept;

// Resumes `h` under a fresh root whose active frame is `frame`.
void resumeCoroutineWithNewAsyncStackRoot(std::coroutine_handle<> h, AsyncStackFrame& frame) noexcept;

void activateSuspendedLeaf(AsyncStackFrame& leaf) noexcept;
bool isSuspendedLeafActive(AsyncStackFrame& leaf) noexcept;
void deactivateSuspendedLeaf(AsyncStackFrame& leaf) noexcept;

// Calls `fn` for each registered suspended leaf under the registry's read lock.
template <typename Fn>
void sweepSuspendedLeafFrames(Fn&& fn);

namespace detail {
void sweepSuspendedLeafFramesImpl(void (*call)(void*, AsyncStackFrame*), void* ctx);
}

template <typename Fn>
void sweepSuspendedLeafFrames(Fn&& fn) {
  detail::sweepSuspendedLeafFramesImpl(
      [](void* ctx, AsyncStackFrame* f) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(f); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

} // namespace zelko

extern "C" {
// Read by debuggers and profilers outside the process.
extern uint32_t zelko_async_stack_root_tls_key;
extern uint64_t __zelko_suspended_frame_cookie;
extern void* __zelko_leaf_frame_store;
}

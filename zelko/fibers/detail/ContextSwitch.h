// The two halves of a fiber switch, inline in the files that switch: a
// jump between contexts leaves the processor's return predictor pointing
// into the other stack, so every function return between a jump and the
// next one is likely mispredicted. Keeping the switch out of call frames of
// its own keeps those returns to the few the callers need.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#include <zelko/fibers/Fiber.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
}
#define ZELKO_FIBER_ASAN 1
#else
#define ZELKO_FIBER_ASAN 0
#endif

namespace zelko::fibers {

inline void FiberImpl::linkUnwindToMain() noexcept {
#if defined(__x86_64__)
  // The saved context record of the x86-64 switch: control words, a spare
  // word, r12-r15, rbx, then the frame pointer and the return address.
  constexpr size_t kSavedFramePointer = 7;
  constexpr size_t kSavedReturnAddress = 8;
  if (unwindLink_ != nullptr && mainContext_ != nullptr) {
    auto* saved = static_cast<void* const*>(mainContext_);
    unwindLink_[0] = saved[kSavedFramePointer];
    unwindLink_[1] = saved[kSavedReturnAddress];
  }
#endif
}

inline void FiberImpl::activate() {
#if ZELKO_FIBER_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, stackLimit_, stackSize_);
#endif
  auto t = boost::context::detail::jump_fcontext(fiberContext_, this);
#if ZELKO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  fiberContext_ = t.fctx;
}

inline void FiberImpl::deactivate() {
#if ZELKO_FIBER_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, mainStackBottom_, mainStackSize_);
#endif
  auto t = boost::context::detail::jump_fcontext(mainContext_, nullptr);
#if ZELKO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &mainStackBottom_, &mainStackSize_);
#endif
  mainContext_ = t.fctx;
  linkUnwindToMain();
}

} // namespace zelko::fibers

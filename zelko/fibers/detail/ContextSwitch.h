// The two halves of a fiber switch and the fiber's parking step, inline in
// every caller: a jump between contexts leaves the processor's return
// predictor pointing into the other stack, so every function return between
// a jump and the next one is likely mispredicted. Keeping the switch out of
// call frames of its own leaves only the returns the callers need.
// Included by FiberManager.h; not for direct use.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#include <zelko/fibers/Fiber.h>
#include <zelko/fibers/FiberManager.h>
#include <zelko/fibers/detail/ExceptionRecord.h>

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

inline bool FiberManager::exceptionStateAsOnEntry() const noexcept {
  const detail::ExceptionRecord* record = exceptionRecord_;
  return record != nullptr && record->caughtExceptions == nullptr && !currentException_ &&
         record->uncaughtExceptions == static_cast<unsigned>(numUncaughtExceptions_);
}

[[gnu::always_inline]] inline void Fiber::preemptImpl(State state) {
  if (state != AWAITING_IMMEDIATE && !fiberManager_.exceptionStateAsOnEntry()) {
    checkExceptionStateOnPark();
  }
  if (logRunningTime_) {
    pauseRunningTime();
  }
  state_ = state;
  recordStackPosition();
  fiberManager_.activeFiber_ = nullptr;
  fiberImpl_.deactivate();
  if (logRunningTime_) {
    restartRunningTime();
  }
  state_ = RUNNING;
}

inline void Fiber::preempt(State state) {
  if (auto* runner = fiberManager_.preemptRunner_) {
    preemptThroughRunner(*runner, state);
  } else {
    preemptImpl(state);
  }
}

inline void FiberManager::yield() {
  if (Fiber* fiber = activeFiber_) {
    fiber->preempt(Fiber::READY_TO_RUN);
  }
}

} // namespace zelko::fibers

#include <zelko/Executor.h>

#include <climits>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/lang/Exception.h>
#include <zelko/lang/ExceptionPtr.h>

namespace zelko {

void Executor::addWithPriority(Func, int8_t) {
  throw std::runtime_error("addWithPriority() is not implemented for this Executor");
}

void Executor::keepAliveRelease() noexcept {
  LOG(FATAL) << "keepAliveRelease"
             << "() should not be called for zelko::Executor types "
             << "which do not override keepAliveAcquire()";
}

void Executor::invokeCatchingExnsLog(const char* context) noexcept {
  LOG(ERROR) << context << " threw unhandled " << exceptionStr(zelko::current_exception());
}

namespace detail {
KeepAliveObjHook keepAliveObjAcquireHook = nullptr;
KeepAliveObjHook keepAliveObjReleaseHook = nullptr;
KeepAliveMoveHook keepAliveObjMoveHook = nullptr;
} // namespace detail

void setKeepAliveObjTraceHooks(KeepAliveObjHook acquire, KeepAliveObjHook release, KeepAliveMoveHook move) {
  detail::keepAliveObjAcquireHook = acquire;
  detail::keepAliveObjReleaseHook = release;
  detail::keepAliveObjMoveHook = move;
}

namespace {
ExecutorBlockingGuard::Frame rootBlockingFrame{};
thread_local ExecutorBlockingGuard::Frame* executor_blocking_list = &rootBlockingFrame;
} // namespace

std::optional<ExecutorBlockingState> getExecutorBlockingContext() noexcept {
  auto* f = executor_blocking_list;
  if (!f->state.blockingWatched) {
    return std::nullopt;
  }
  return f->state;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(PermitTag) noexcept {
  frame_.state = executor_blocking_list->state;
  frame_.previous = executor_blocking_list;
  frame_.state.blockingWatched = false;
  executor_blocking_list = &frame_;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view tag) noexcept {
  frame_.state = executor_blocking_list->state;
  frame_.previous = executor_blocking_list;
  frame_.state.blockingWatched = true;
  frame_.state.executor = executor;
  if (!tag.empty()) {
    frame_.state.tag = tag;
  }
  executor_blocking_list = &frame_;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(ProhibitTag, Executor* executor, std::string_view tag) noexcept
    : ExecutorBlockingGuard(TrackTag{}, executor, tag) {
  frame_.state.blockingProhibited = true;
}

ExecutorBlockingGuard::~ExecutorBlockingGuard() {
  if (executor_blocking_list != &frame_) {
    detail::terminate_with_<std::logic_error>("dtor mismatch");
  }
  executor_blocking_list = frame_.previous;
}

} // namespace zelko

#include <zelko/executors/DefaultKeepAliveExecutor.h>

namespace zelko {

DefaultKeepAliveExecutor::~DefaultKeepAliveExecutor() {
  // Only an executor that never awaited still holds its own keep-alive.
  selfKeepAlive_.reset();
}

void DefaultKeepAliveExecutor::awaitKeepAliveRelease() {
  selfKeepAlive_.reset();
  releaseBaton_.wait();
}

ExecutorKeepAlive<Executor> DefaultKeepAliveExecutor::WeakRef<Executor>::lockTarget() {
  auto& count = control_->aliveCount_;
  auto seen = count.load(std::memory_order_relaxed);
  while (seen != 0) {
    if (count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
      return makeKeepAlive<Executor>(target_);
    }
  }
  return {};
}

void DefaultKeepAliveExecutor::WeakRef<Executor>::add(Func f) {
  auto ka = lockTarget();
  if (!ka) {
    return;
  }
  ka->add(std::move(f));
}

void DefaultKeepAliveExecutor::WeakRef<Executor>::addWithPriority(Func f, int8_t priority) {
  auto ka = lockTarget();
  if (!ka) {
    return;
  }
  ka->addWithPriority(std::move(f), priority);
}

} // namespace zelko

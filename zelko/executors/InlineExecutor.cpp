#include <zelko/executors/InlineExecutor.h>

namespace zelko {

std::atomic<InlineExecutor*> InlineExecutor::cache{nullptr};

InlineExecutor& InlineExecutor::instance_slow() noexcept {
  static InlineExecutor* const instance = [] {
    auto* e = new InlineExecutor();  // lives to the end of the process
    cache.store(e, std::memory_order_release);
    return e;
  }();
  return *instance;
}

Executor::KeepAlive<> ExecutorWithPriority::create(Executor::KeepAlive<> executor, int8_t priority) {
  return detail::ExecutorWithPriorityImpl::make(executor.copy(), priority);
}

} // namespace zelko

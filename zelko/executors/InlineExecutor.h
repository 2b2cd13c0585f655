// An executor that runs each task at once on the thread that adds it. Futures
// bound to it run their continuations on whichever thread completes them.
//   zelko::InlineExecutor::instance().add([] { runsBeforeAddReturns(); });
#pragma once

#include <atomic>

#include <zelko/Executor.h>

namespace zelko {

class InlineExecutor : public Executor {
 public:
  // The process-wide instance; never destroyed.
  static InlineExecutor& instance() noexcept {
    auto* p = cache.load(std::memory_order_acquire);
    return p ? *p : instance_slow();
  }

  // Runs f now; its exception reaches the caller.
  void add(Func f) override { f(); }

 private:
  static InlineExecutor& instance_slow() noexcept;
  static std::atomic<InlineExecutor*> cache;
};

// Wraps an executor so that every task is added to it with one fixed priority.
class ExecutorWithPriority {
 public:
  // Returns an owning keep-alive to a new wrapper; the wrapper holds its own
  // keep-alive on the wrapped executor until the last release.
  static Executor::KeepAlive<> create(Executor::KeepAlive<> executor, int8_t priority);
};

namespace detail {

class ExecutorWithPriorityImpl : public virtual Executor {
 public:
  ExecutorWithPriorityImpl(Executor::KeepAlive<> executor, int8_t priority)
      : executor_(std::move(executor)), priority_(priority) {}

  // The wrapped executor's addWithPriority decides the task's fate.
  void add(Func f) override { executor_->addWithPriority(std::move(f), priority_); }
  int8_t priority() const { return priority_; }

  static Executor::KeepAlive<> make(Executor::KeepAlive<> executor, int8_t priority) {
    return makeKeepAlive<Executor>(new ExecutorWithPriorityImpl(std::move(executor), priority));
  }

 protected:
  bool keepAliveAcquire() noexcept override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() noexcept override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

 private:
  std::atomic<int64_t> count_{1};
  Executor::KeepAlive<> executor_;
  int8_t priority_;
};

} // namespace detail
} // namespace zelko

// Base of executors whose keep-alives are counted: the executor can wait,
// before it shuts down, until every keep-alive handed out for it is released.
// Weak references forward work while the executor still accepts keep-alives
// and drop it silently once the executor has finished that wait.
//   class MyPool : public zelko::DefaultKeepAliveExecutor {
//     ~MyPool() override { awaitKeepAliveRelease(); stopWorkers(); } ...
//   };
//   auto weak = zelko::DefaultKeepAliveExecutor::getWeakRef(pool);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <zelko/Executor.h>
#include <zelko/synchronization/Baton.h>

namespace zelko {

class DefaultKeepAliveExecutor : public virtual Executor {
 public:
  DefaultKeepAliveExecutor() : selfKeepAlive_(makeKeepAlive<Executor>(this)) {}
  ~DefaultKeepAliveExecutor() override;

  DefaultKeepAliveExecutor(const DefaultKeepAliveExecutor&) = delete;
  DefaultKeepAliveExecutor& operator=(const DefaultKeepAliveExecutor&) = delete;

  // Marks executors that are weak references.
  class WeakRefExecutor : public virtual Executor {};

  struct ControlBlock {
    std::atomic<uint64_t> aliveCount_{1};
  };

  template <typename ExecutorT>
  class WeakRef;

  // A keep-alive on a weak reference to `executor`: work added through it
  // runs on `executor` while it accepts keep-alives, and is dropped after.
  template <typename ExecutorT>
  static ExecutorKeepAlive<Executor> getWeakRef(ExecutorT& executor);

 protected:
  // Releases the executor's own keep-alive and blocks until every other one
  // is gone. Call at most once, before stopping the workers.
  void awaitKeepAliveRelease();

  bool keepAliveAcquire() noexcept override {
    sharedControl_->aliveCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() noexcept override {
    if (sharedControl_->aliveCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      releaseBaton_.post();
    }
  }

 private:
  std::shared_ptr<ControlBlock> sharedControl_{std::make_shared<ControlBlock>()};
  Baton<> releaseBaton_;
  ExecutorKeepAlive<Executor> selfKeepAlive_;
};

template <>
class DefaultKeepAliveExecutor::WeakRef<Executor> : public virtual Executor,
                                                    public virtual DefaultKeepAliveExecutor::WeakRefExecutor {
 public:
  WeakRef(std::shared_ptr<ControlBlock> control, Executor* target, uint8_t priorityCount)
      : control_(std::move(control)), target_(target), priorityCount_(priorityCount) {}

  void add(Func f) override;
  void addWithPriority(Func f, int8_t priority) override;
  uint8_t getNumPriorities() const override { return priorityCount_; }

 protected:
  bool keepAliveAcquire() noexcept override {
    refCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() noexcept override {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

 private:
  // A counted keep-alive on the target, or an empty one once the target's
  // count has reached 0 (the count never rises from 0).
  ExecutorKeepAlive<Executor> lockTarget();

  std::atomic<uint64_t> refCount_{1};
  std::shared_ptr<ControlBlock> control_;
  Executor* target_;
  uint8_t priorityCount_;

  friend class DefaultKeepAliveExecutor;
};

template <typename ExecutorT>
ExecutorKeepAlive<Executor> DefaultKeepAliveExecutor::getWeakRef(ExecutorT& executor) {
  auto& base = static_cast<DefaultKeepAliveExecutor&>(executor);
  auto* ref = new WeakRef<Executor>(base.sharedControl_, static_cast<Executor*>(&executor),
                                    executor.getNumPriorities());
  // The reference starts with a count of 1, owned by the returned token.
  return makeKeepAlive<Executor>(ref);
}

} // namespace zelko

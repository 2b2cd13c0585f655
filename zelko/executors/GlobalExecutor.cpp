#include <zelko/executors/GlobalExecutor.h>

#include <gflags/gflags.h>

#include <functional>
#include <stdexcept>

#include <zelko/Singleton.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/IOThreadPoolExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/futures/detail/AsyncTrace.h>
#include <zelko/synchronization/SharedMutex.h>
#include <zelko/system/HardwareConcurrency.h>

DEFINE_uint32(zelko_global_io_executor_threads, 0, "Number of threads global IOThreadPoolExecutor will create");
DEFINE_uint32(zelko_global_cpu_executor_threads, 0, "Number of threads global CPUThreadPoolExecutor will create");

namespace zelko {

namespace {

// Runs each task on the caller's thread: the CPU slot's answer while no
// program executor is set.
class DefaultCPUExecutor : public Executor {
 public:
  void add(Func f) override { f(); }
};

struct GlobalTag {};

// Each pool is owned by a heap shared pointer held by the vault, so that
// copies handed out share ownership with the vault's.
Singleton<std::shared_ptr<CPUThreadPoolExecutor>, GlobalTag> gGlobalCPUPool([] {
  uint32_t n = FLAGS_zelko_global_cpu_executor_threads;
  if (n == 0) {
    n = available_concurrency();
  }
  auto factory = std::make_shared<NamedThreadFactory>("GlobalCPUThreadPool");
  return new std::shared_ptr<CPUThreadPoolExecutor>(
      std::make_shared<CPUThreadPoolExecutor>(n, std::move(factory), CPUThreadPoolExecutor::Options()));
});

Singleton<std::shared_ptr<IOThreadPoolExecutor>, GlobalTag> gGlobalIOPool([] {
  uint32_t n = FLAGS_zelko_global_io_executor_threads;
  if (n == 0) {
    n = available_concurrency();
  }
  return new std::shared_ptr<IOThreadPoolExecutor>(
      std::make_shared<IOThreadPoolExecutor>(n, std::make_shared<NamedThreadFactory>("GlobalIOThreadPool")));
});

Singleton<std::shared_ptr<DefaultCPUExecutor>> gDefaultCPUExecutor(
    [] { return new std::shared_ptr<DefaultCPUExecutor>(std::make_shared<DefaultCPUExecutor>()); });

// The instance behind a singleton's heap shared pointer, or empty.
template <typename T, typename Tag>
std::shared_ptr<T> lookUp() {
  auto holder = Singleton<std::shared_ptr<T>, Tag>::try_get();
  return holder ? *holder : std::shared_ptr<T>();
}

std::shared_ptr<CPUThreadPoolExecutor> globalCPUPool() {
  return lookUp<CPUThreadPoolExecutor, GlobalTag>();
}
std::shared_ptr<IOThreadPoolExecutor> globalIOPool() {
  return lookUp<IOThreadPoolExecutor, GlobalTag>();
}

std::shared_ptr<CPUThreadPoolExecutor> getCPUPoolOrThrow() {
  auto pool = globalCPUPool();
  if (!pool) {
    throw std::runtime_error("Requested global CPU executor during shutdown.");
  }
  return pool;
}

template <typename ExecutorT>
class MutableSlot {
 public:
  explicit MutableSlot(std::function<std::shared_ptr<ExecutorT>()> defaultGetter)
      : defaultGetter_(std::move(defaultGetter)) {}

  std::shared_ptr<ExecutorT> get() {
    std::shared_lock<SharedMutex> r(lock_);
    if (auto e = override_.lock()) {
      return e;
    }
    return defaultGetter_();
  }
  void set(std::weak_ptr<ExecutorT> executor) {
    {
      std::unique_lock<SharedMutex> w(lock_);
      override_.swap(executor);
    }
    // The previous override is released here, outside the lock.
  }
  void setDefault(std::function<std::shared_ptr<ExecutorT>()> defaultGetter) {
    std::unique_lock<SharedMutex> w(lock_);
    defaultGetter_ = std::move(defaultGetter);
    override_.reset();
  }

 private:
  SharedMutex lock_;
  std::weak_ptr<ExecutorT> override_;
  std::function<std::shared_ptr<ExecutorT>()> defaultGetter_;
};

MutableSlot<Executor>& cpuSlot() {
  // Leaky: usable until the very end of the process.
  static auto* slot =
      new MutableSlot<Executor>([]() -> std::shared_ptr<Executor> {
        return lookUp<DefaultCPUExecutor, detail::DefaultTag>();
      });
  return *slot;
}

MutableSlot<IOExecutor>& ioSlot() {
  static auto* slot =
      new MutableSlot<IOExecutor>([]() -> std::shared_ptr<IOExecutor> { return globalIOPool(); });
  return *slot;
}

} // namespace

ExecutorKeepAlive<Executor> getGlobalCPUExecutor() {
  auto pool = getCPUPoolOrThrow();
  async_tracing::logGetImmutableCPUExecutor(pool.get());
  return getKeepAliveToken(static_cast<Executor*>(pool.get()));
}

ExecutorKeepAlive<Executor> getGlobalCPUExecutorWeakRef() {
  auto pool = getCPUPoolOrThrow();
  async_tracing::logGetImmutableCPUExecutor(pool.get());
  return DefaultKeepAliveExecutor::getWeakRef(*pool);
}

GlobalCpuPoolCounters getGlobalCPUExecutorCounters() {
  auto pool = getCPUPoolOrThrow();
  GlobalCpuPoolCounters counters;
  counters.threadCount = pool->numThreads();
  counters.activeThreadCount = pool->numActiveThreads();
  counters.pendingTaskCount = pool->getTaskQueueSize();
  return counters;
}

namespace detail {
std::shared_ptr<Executor> tryGetImmutableCPUPtr() {
  return globalCPUPool();
}
} // namespace detail

std::shared_ptr<Executor> getUnsafeMutableGlobalCPUExecutor() {
  auto executor = cpuSlot().get();
  async_tracing::logGetGlobalCPUExecutor(executor.get());
  return executor;
}

std::shared_ptr<Executor> getCPUExecutor() {
  return getUnsafeMutableGlobalCPUExecutor();
}

void setUnsafeMutableGlobalCPUExecutor(std::weak_ptr<Executor> executor) {
  async_tracing::logSetGlobalCPUExecutor(executor.lock().get());
  cpuSlot().set(std::move(executor));
}

void setCPUExecutor(std::weak_ptr<Executor> executor) {
  setUnsafeMutableGlobalCPUExecutor(std::move(executor));
}

void setUnsafeMutableGlobalCPUExecutorToGlobalCPUExecutor() {
  async_tracing::logSetGlobalCPUExecutorToImmutable();
  cpuSlot().setDefault([]() -> std::shared_ptr<Executor> { return globalCPUPool(); });
}

void setCPUExecutorToGlobalCPUExecutor() {
  setUnsafeMutableGlobalCPUExecutorToGlobalCPUExecutor();
}

ExecutorKeepAlive<IOExecutor> getGlobalIOExecutor() {
  auto pool = globalIOPool();
  if (!pool) {
    throw std::runtime_error("Requested global IO executor during shutdown.");
  }
  IOExecutor* io = pool.get();
  async_tracing::logGetImmutableIOExecutor(io);
  return getKeepAliveToken(io);
}

std::shared_ptr<IOExecutor> getUnsafeMutableGlobalIOExecutor() {
  auto executor = ioSlot().get();
  async_tracing::logGetGlobalIOExecutor(executor.get());
  return executor;
}

std::shared_ptr<IOExecutor> getIOExecutor() {
  return getUnsafeMutableGlobalIOExecutor();
}

void setUnsafeMutableGlobalIOExecutor(std::weak_ptr<IOExecutor> executor) {
  async_tracing::logSetGlobalIOExecutor(executor.lock().get());
  ioSlot().set(std::move(executor));
}

void setIOExecutor(std::weak_ptr<IOExecutor> executor) {
  setUnsafeMutableGlobalIOExecutor(std::move(executor));
}

EventBase* getUnsafeMutableGlobalEventBase() {
  auto executor = getUnsafeMutableGlobalIOExecutor();
  return executor ? executor->getEventBase() : nullptr;
}

EventBase* getEventBase() {
  return getUnsafeMutableGlobalEventBase();
}

} // namespace zelko

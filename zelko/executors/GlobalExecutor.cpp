#include <zelko/executors/GlobalExecutor.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <zelko/concurrency/CoreCachedSharedPtr.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/futures/detail/AsyncTrace.h>
#include <zelko/synchronization/SharedMutex.h>
#include <zelko/system/HardwareConcurrency.h>

DEFINE_uint32(zelko_global_cpu_executor_threads, 0, "Number of threads global CPUThreadPoolExecutor will create");

namespace zelko {

namespace {

// Runs each task on the caller's thread: the CPU slot's answer while no
// program executor is set.
class DefaultCPUExecutor : public Executor {
 public:
  void add(Func f) override { f(); }
};

class ProcessSingletonBase;

// Destroys the process singletons at exit, newest first. Made before the
// first singleton is created, so it outlives them all.
class SingletonTeardown {
 public:
  static SingletonTeardown& instance() {
    static SingletonTeardown teardown;
    return teardown;
  }
  ~SingletonTeardown();
  void created(ProcessSingletonBase* s) {
    std::lock_guard<std::mutex> g(mutex_);
    created_.push_back(s);
  }
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<ProcessSingletonBase*> created_;  // in order of creation
  std::atomic<bool> shuttingDown_{false};
};

class ProcessSingletonBase {
 public:
  virtual void destroy() = 0;

 protected:
  ~ProcessSingletonBase() = default;
};

SingletonTeardown::~SingletonTeardown() {
  shuttingDown_.store(true, std::memory_order_release);
  std::vector<ProcessSingletonBase*> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(created_);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    (*it)->destroy();
  }
}

// One object of T for the process, made on first use and published through
// per-processor slots, so that concurrent lookups touch different counts.
template <typename T>
class ProcessSingleton : public ProcessSingletonBase {
 public:
  using Creator = std::function<std::shared_ptr<T>()>;
  ProcessSingleton(const char* name, Creator creator) : name_(name), creator_(std::move(creator)) {}

  // The instance, or empty once shutdown has begun.
  std::shared_ptr<T> try_get() {
    auto& teardown = SingletonTeardown::instance();
    if (!living_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(createMutex_);
      if (teardown.shuttingDown()) {
        return nullptr;
      }
      if (!living_.load(std::memory_order_relaxed)) {
        instance_ = creator_();  // an exception leaves it uncreated
        cached_.reset(instance_);
        weak_.reset(cached_);
        teardown.created(this);
        living_.store(true, std::memory_order_release);
      }
    }
    return weak_.lock();
  }

  void destroy() override {
    std::shared_ptr<T> instance;
    {
      std::lock_guard<std::mutex> g(createMutex_);
      cached_.reset();
      instance = std::move(instance_);
    }
    // Give borrowers a while to let go; a pool still borrowed is left alive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (instance.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (instance.use_count() > 1) {
      LOG(WARNING) << "Singleton " << name_ << " still in use at shutdown; leaking it";
      new std::shared_ptr<T>(std::move(instance));
      return;
    }
    instance.reset();
  }

 private:
  const char* name_;
  Creator creator_;
  std::mutex createMutex_;
  std::atomic<bool> living_{false};
  std::shared_ptr<T> instance_;  // guarded by createMutex_
  CoreCachedSharedPtr<T> cached_;
  CoreCachedWeakPtr<T> weak_;
};

ProcessSingleton<CPUThreadPoolExecutor>& globalCPUPool() {
  static auto* singleton = new ProcessSingleton<CPUThreadPoolExecutor>("GlobalCPUThreadPool", [] {
    uint32_t n = FLAGS_zelko_global_cpu_executor_threads;
    if (n == 0) {
      n = available_concurrency();
    }
    auto factory = std::make_shared<NamedThreadFactory>("GlobalCPUThreadPool");
    return std::make_shared<CPUThreadPoolExecutor>(n, std::move(factory), CPUThreadPoolExecutor::Options());
  });
  return *singleton;
}

ProcessSingleton<DefaultCPUExecutor>& defaultCPUExecutor() {
  static auto* singleton = new ProcessSingleton<DefaultCPUExecutor>(
      "DefaultCPUExecutor", [] { return std::make_shared<DefaultCPUExecutor>(); });
  return *singleton;
}

std::shared_ptr<CPUThreadPoolExecutor> getCPUPoolOrThrow() {
  auto pool = globalCPUPool().try_get();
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
      new MutableSlot<Executor>([]() -> std::shared_ptr<Executor> { return defaultCPUExecutor().try_get(); });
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
  return globalCPUPool().try_get();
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
  cpuSlot().setDefault([]() -> std::shared_ptr<Executor> { return globalCPUPool().try_get(); });
}

void setCPUExecutorToGlobalCPUExecutor() {
  setUnsafeMutableGlobalCPUExecutorToGlobalCPUExecutor();
}

} // namespace zelko

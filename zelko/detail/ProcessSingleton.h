// One object of a type for the whole process, made on first use and torn
// down at process exit in the reverse order of creation. Lookups go through
// per-processor slots, so concurrent readers on different cores touch
// different reference counts; once exit has begun, lookups yield nothing.
//   static auto* s = new zelko::detail::ProcessSingleton<Pool>("Pool", [] { return std::make_shared<Pool>(); });
//   if (auto pool = s->try_get()) { pool->add(work); }
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <zelko/concurrency/CoreCachedSharedPtr.h>

namespace zelko::detail {

class ProcessSingletonBase {
 public:
  // Drops the instance, giving other owners up to 5 s to let go first.
  virtual void destroy() = 0;
  // In a forked child: the instance is the parent's; its first use says so.
  void markChildAfterFork() { childAfterFork_.store(true, std::memory_order_relaxed); }

 protected:
  ~ProcessSingletonBase() = default;
  // Logs once per child the first use (or destruction) of a parent's instance.
  void noteUseInChild(const char* name, bool destroying) {
    if (childAfterFork_.load(std::memory_order_relaxed) && childAfterFork_.exchange(false)) {
      logUseInChildAfterFork(name, destroying);
    }
  }
  static void logUseInChildAfterFork(const char* name, bool destroying);

 private:
  std::atomic<bool> childAfterFork_{false};
};

// Tears the created singletons down at exit. Made before the first of them,
// so its destructor runs after every later static's.
class ProcessSingletonTeardown {
 public:
  static ProcessSingletonTeardown& instance();
  ~ProcessSingletonTeardown();
  void created(ProcessSingletonBase* singleton);
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

 private:
  ProcessSingletonTeardown() = default;
  struct State;
  State& state();
  std::atomic<bool> shuttingDown_{false};
};

// Waits (up to 5 s) until `use_count()` of the instance drops to 1; false
// when it did not.
bool waitForLastOwner(const std::function<long()>& useCount);
void logSingletonLeak(const char* name);

template <typename T>
class ProcessSingleton final : public ProcessSingletonBase {
 public:
  using Creator = std::function<std::shared_ptr<T>()>;
  ProcessSingleton(const char* name, Creator creator) : name_(name), creator_(std::move(creator)) {}

  // The instance (created now if needed), or empty once exit has begun. An
  // exception from the creator leaves it uncreated; the next call retries.
  std::shared_ptr<T> try_get() {
    auto& teardown = ProcessSingletonTeardown::instance();
    if (!living_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(createMutex_);
      if (teardown.shuttingDown()) {
        return nullptr;
      }
      if (!living_.load(std::memory_order_relaxed)) {
        instance_ = creator_();
        cached_.reset(instance_);
        weak_.reset(cached_);
        teardown.created(this);
        living_.store(true, std::memory_order_release);
      }
    }
    noteUseInChild(name_, false);
    return weak_.lock();
  }

  void destroy() override {
    noteUseInChild(name_, true);
    std::shared_ptr<T> instance;
    {
      std::lock_guard<std::mutex> g(createMutex_);
      cached_.reset();
      instance = std::move(instance_);
    }
    if (!waitForLastOwner([&] { return instance.use_count(); })) {
      logSingletonLeak(name_);
      new std::shared_ptr<T>(std::move(instance));  // still borrowed: left alive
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

} // namespace zelko::detail

// Drives the observer graph: keeps the global version, runs refreshes of
// changed cores on a pool of update threads ("ObserverMngr0", ...), and turns
// outside changes queued on the next queue into new versions on one thread
// ("ObserverMngrNQ"). A version closes before the next opens, so every core
// touched by one batch of changes is recomputed once, from inputs of one
// version.
//   ObserverManager::scheduleNext([weak] { return weak.lock(); });  // source changed
//   ObserverManager::tryWaitForAllUpdatesImpl([](auto& m) { return std::unique_lock(m); });
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <zelko/Function.h>
#include <zelko/observer/detail/Core.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko::observer_detail {

class ObserverManager {
 public:
  using VersionMutex = SharedMutexImpl<true>;

  static ObserverManager& getInstance();

  static bool inManagerThread() { return inManagerThread_; }

  // First computation of a new core, on the calling thread; the creator's
  // exception reaches the caller.
  static void initCore(Core::Ptr core);
  // Queues a refresh of the core at the current version unless it is there.
  static void scheduleRefresh(Core::Ptr core, uint64_t minVersion);
  static void scheduleCurrent(Function<void()> task);
  // `task` must not throw; it returns the core to recompute, or null.
  static void scheduleNext(Function<Core::Ptr()> task);

  // True once every update queued before the call has been processed; false
  // when `getLock` gave up on the version lock. Not from a manager thread.
  static bool tryWaitForAllUpdatesImpl(FunctionRef<std::unique_lock<VersionMutex>(VersionMutex&)> getLock);

  uint64_t getVersion() const { return version_.load(); }

  class DependencyRecorder {
   public:
    using Dependencies = std::unordered_set<Core::Ptr>;

    DependencyRecorder() : previous_(currentDependencies_) { currentDependencies_ = this; }
    ~DependencyRecorder() {
      if (currentDependencies_ == this) {
        release();
      }
    }
    DependencyRecorder(const DependencyRecorder&) = delete;
    DependencyRecorder& operator=(const DependencyRecorder&) = delete;

    static bool isActive() { return currentDependencies_ != nullptr; }
    static void markDependency(Core::Ptr dependency) {
      currentDependencies_->dependencies_.insert(std::move(dependency));
    }
    // Ends recording; the previous recorder becomes current again.
    Dependencies release() {
      currentDependencies_ = previous_;
      previous_ = nullptr;
      return std::move(dependencies_);
    }

    template <typename F, typename... Args>
    static auto withDependencyRecordingDisabled(F&& f, Args&&... args) {
      auto* saved = std::exchange(currentDependencies_, nullptr);
      struct Restore {
        DependencyRecorder* saved;
        ~Restore() { currentDependencies_ = saved; }
      } restore{saved};
      return std::forward<F>(f)(std::forward<Args>(args)...);
    }

   private:
    Dependencies dependencies_;
    DependencyRecorder* previous_;
    static thread_local DependencyRecorder* currentDependencies_;
  };

  class UpdatesManager;

 private:
  friend class UpdatesManager;
  ObserverManager() = default;

  VersionMutex versionMutex_;
  std::atomic<uint64_t> version_{1};
  static thread_local bool inManagerThread_;
};

} // namespace zelko::observer_detail

#include <zelko/observer/detail/ObserverManager.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zelko/Synchronized.h>
#include <zelko/ThreadName.h>
#include <zelko/concurrency/UnboundedQueue.h>
#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/Singleton.h>
#include <zelko/fibers/FiberManager.h>

namespace zelko::observer_detail {

DEFINE_int32(observer_manager_pool_size, 4, "How many internal threads ObserverManager should use");

thread_local bool ObserverManager::inManagerThread_ = false;
thread_local ObserverManager::DependencyRecorder* ObserverManager::DependencyRecorder::currentDependencies_ = nullptr;

namespace {

using CurrentQueue = UnboundedQueue<Function<void()>, false, false, true, 8, 7>;
using NextQueue = UnboundedQueue<Function<Core::Ptr()>, false, true, true, 8, 7>;

// Both outlive every UpdatesManager: what is left in them is run by the next.
CurrentQueue& currentQueue() {
  static auto* q = new CurrentQueue();
  return *q;
}
NextQueue& nextQueue() {
  static auto* q = new NextQueue();
  return *q;
}

constexpr size_t kMaxCoresPerVersion = 1024;

} // namespace

class ObserverManager::UpdatesManager {
 public:
  UpdatesManager() : current_(std::make_unique<CurrentQueueProcessor>()), next_(std::make_unique<NextQueueProcessor>()) {}
  ~UpdatesManager() {
    // No new version may open while the pool runs out its queue.
    next_.reset();
    current_.reset();
  }

  bool tryWaitForAllUpdatesImpl(FunctionRef<std::unique_lock<VersionMutex>(VersionMutex&)> getLock) {
    next_->waitForEmpty();
    auto lock = getLock(ObserverManager::getInstance().versionMutex_);
    return lock.owns_lock();
  }

 private:
  class CurrentQueueProcessor {
   public:
    CurrentQueueProcessor() {
      if (FLAGS_observer_manager_pool_size < 1) {
        LOG(ERROR) << "--observer_manager_pool_size should be >= 1";
        FLAGS_observer_manager_pool_size = 1;
      }
      auto n = static_cast<size_t>(FLAGS_observer_manager_pool_size);
      threads_.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        threads_.emplace_back([i] {
          setThreadName("ObserverMngr" + std::to_string(i));
          inManagerThread_ = true;
          while (true) {
            auto task = currentQueue().dequeue();
            if (!task) {
              return;
            }
            try {
              task();
            } catch (...) {
              LOG(ERROR) << "Exception while running CurrentQueue task: " << exceptionStr(std::current_exception());
            }
          }
        });
      }
    }
    ~CurrentQueueProcessor() {
      for (size_t i = 0; i < threads_.size(); ++i) {
        currentQueue().enqueue(Function<void()>());
      }
      for (auto& t : threads_) {
        t.join();
      }
    }

   private:
    std::vector<std::thread> threads_;
  };

  class NextQueueProcessor {
   public:
    // Started last: the thread reads the other members at once.
    NextQueueProcessor() { thread_ = std::thread([this] { run(); }); }
    ~NextQueueProcessor() {
      stop_.store(true);
      nextQueue().enqueue([] { return Core::Ptr(); });
      thread_.join();
      emptyWaiters_.wlock()->clear();  // waiters get a broken promise
    }

    void waitForEmpty() {
      std::promise<void> promise;
      auto future = promise.get_future();
      emptyWaiters_.wlock()->push_back(std::move(promise));
      nextQueue().enqueue([] { return Core::Ptr(); });
      future.get();
    }

   private:
    void run() {
      auto& manager = ObserverManager::getInstance();
      setThreadName("ObserverMngrNQ");
      while (!stop_.load()) {
        std::vector<Core::Ptr> cores;
        if (auto core = nextQueue().dequeue()()) {
          cores.push_back(std::move(core));
        }
        while (!stop_.load() && cores.size() < kMaxCoresPerVersion) {
          auto task = nextQueue().try_dequeue();
          if (!task) {
            break;
          }
          if (auto core = (*task)()) {
            cores.push_back(std::move(core));
          }
        }
        {
          std::unique_lock<VersionMutex> w(manager.versionMutex_);
          for (auto& core : cores) {
            core->setForceRefresh();
          }
          manager.version_.fetch_add(1);
        }
        auto version = manager.version_.load();
        for (auto& core : cores) {
          ObserverManager::scheduleRefresh(core, version);
        }
        auto waiters = emptyWaiters_.wlock();
        if (nextQueue().empty()) {
          for (auto& p : *waiters) {
            p.set_value();
          }
          waiters->clear();
        }
      }
    }

    std::atomic<bool> stop_{false};
    Synchronized<std::vector<std::promise<void>>, SharedMutexImpl<false>> emptyWaiters_;
    std::thread thread_;
  };

  std::unique_ptr<CurrentQueueProcessor> current_;
  std::unique_ptr<NextQueueProcessor> next_;
};

namespace {

// Queued updates resume at once when the vault is re-enabled.
Singleton<ObserverManager::UpdatesManager> gUpdatesManager;
const bool gUpdatesManagerResumesOnReenable = (gUpdatesManager.shouldEagerInitOnReenable(), true);

} // namespace

ObserverManager& ObserverManager::getInstance() {
  static auto* instance = new ObserverManager();
  return *instance;
}

void ObserverManager::initCore(Core::Ptr core) {
  auto& manager = getInstance();
  auto firstRefresh = [&] {
    bool saved = std::exchange(inManagerThread_, true);
    struct Restore {
      bool saved;
      ~Restore() { inManagerThread_ = saved; }
    } restore{saved};
    std::shared_lock<VersionMutex> r(manager.versionMutex_);
    core->refresh(manager.version_.load());
  };
  // Creators may run long refresh chains and block on locks: on a fiber they
  // run in the manager's main context, on the thread's own stack.
  if (auto* fm = fibers::FiberManager::getCurrentFiberManager()) {
    fm->runInMainContext(firstRefresh);
  } else {
    firstRefresh();
  }
}

void ObserverManager::scheduleRefresh(Core::Ptr core, uint64_t minVersion) {
  if (core->getVersion() >= minVersion) {
    return;
  }
  auto& manager = getInstance();
  std::shared_lock<VersionMutex> r(manager.versionMutex_);
  scheduleCurrent([weak = Core::WeakPtr(core), &manager, lock = std::move(r)]() mutable {
    if (auto strong = weak.lock()) {
      strong->refresh(manager.version_.load());
    }
  });
}

void ObserverManager::scheduleCurrent(Function<void()> task) {
  currentQueue().enqueue(std::move(task));
  (void)Singleton<ObserverManager::UpdatesManager>::try_get();
}

void ObserverManager::scheduleNext(Function<Core::Ptr()> task) {
  nextQueue().enqueue(std::move(task));
  (void)Singleton<ObserverManager::UpdatesManager>::try_get();
}

bool ObserverManager::tryWaitForAllUpdatesImpl(FunctionRef<std::unique_lock<VersionMutex>(VersionMutex&)> getLock) {
  auto updates = Singleton<ObserverManager::UpdatesManager>::try_get();
  if (!updates) {
    return true;
  }
  return updates->tryWaitForAllUpdatesImpl(getLock);
}

} // namespace zelko::observer_detail

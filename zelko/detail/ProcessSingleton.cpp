#include <zelko/detail/ProcessSingleton.h>

#include <glog/logging.h>

#include <zelko/AtFork.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zelko::detail {

struct ProcessSingletonTeardown::State {
  std::mutex mutex;
  std::vector<ProcessSingletonBase*> created;  // in order of creation
};

ProcessSingletonTeardown::State& ProcessSingletonTeardown::state() {
  static auto* s = new State();
  return *s;
}

ProcessSingletonTeardown& ProcessSingletonTeardown::instance() {
  static ProcessSingletonTeardown teardown;
  static const bool forkHandler = [] {
    // The child inherits instances made in the parent, whose threads it has not.
    AtFork::registerHandler(
        &teardown, [] { return teardown.state().mutex.try_lock(); }, [] { teardown.state().mutex.unlock(); },
        [] {
          for (auto* s : teardown.state().created) {
            s->markChildAfterFork();
          }
          teardown.state().mutex.unlock();
        });
    return true;
  }();
  (void)forkHandler;
  return teardown;
}

void ProcessSingletonBase::logUseInChildAfterFork(const char* name, bool destroying) {
  LOG(ERROR) << "Attempting to " << (destroying ? "destroy" : "use") << " singleton " << name
             << " in child process after fork";
}

void ProcessSingletonTeardown::created(ProcessSingletonBase* singleton) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().created.push_back(singleton);
}

ProcessSingletonTeardown::~ProcessSingletonTeardown() {
  shuttingDown_.store(true, std::memory_order_release);
  std::vector<ProcessSingletonBase*> all;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    all.swap(state().created);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    (*it)->destroy();
  }
}

bool waitForLastOwner(const std::function<long()>& useCount) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (useCount() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void logSingletonLeak(const char* name) {
  LOG(WARNING) << "Singleton " << name << " still in use at shutdown; leaking it";
}

} // namespace zelko::detail

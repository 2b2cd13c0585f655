#include <zelko/detail/ProcessSingleton.h>

#include <glog/logging.h>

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
  return teardown;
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

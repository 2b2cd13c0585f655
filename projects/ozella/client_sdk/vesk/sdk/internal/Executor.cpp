#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>

#include <libraries/logging/Log.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/futures/ThreadWheelTimekeeper.h>
#include <zelko/system/HardwareConcurrency.h>

#include <openssl/ssl.h>

#include <memory>
#include <mutex>

DOVU_LOG_CHANNEL("VeskSdk:Executor");

namespace vesk::sdk::internal {
namespace {

struct ExecutorState {
  std::mutex mutex; // guards defaultPool and current
  std::shared_ptr<Executor::Pool> defaultPool;
  Executor::KeepAlive current;
};

ExecutorState& state() {
  // The pool's threads speak TLS to the glasses. OpenSSL frees a thread's
  // error queue and random generators when the thread ends, but only until
  // its own exit-time clean-up has run, and that clean-up is registered when
  // OpenSSL is first set up. Setting it up before the pool's state exists
  // makes the pool (joined when the state is destroyed at exit) end first.
  static const bool opensslSetUp = [] {
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      DOVU_LOGW("OpenSSL could not be set up before the SDK executor");
      return false;
    }
    return true;
  }();
  static ExecutorState s;
  (void)opensslSetUp;
  return s;
}

struct TimekeeperState {
  std::mutex mutex; // guards timekeeper and made
  std::unique_ptr<zelko::ThreadWheelTimekeeper> timekeeper;
  bool made = false;
};

TimekeeperState& timekeeperState() {
  static TimekeeperState s;
  return s;
}

} // namespace

Executor::KeepAlive Executor::instance() {
  ExecutorState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.current) {
    s.defaultPool = std::make_shared<Pool>(zelko::available_concurrency(),
                                           std::make_shared<zelko::NamedThreadFactory>("VeskSdkExecutor"));
    s.current = zelko::getKeepAliveToken(s.defaultPool.get());
  }
  return s.current.copy();
}

void Executor::set(KeepAlive executor) {
  KeepAlive previous;
  {
    ExecutorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    previous = std::exchange(s.current, executor.copy());
  }
}

void Executor::shutdown() {
  KeepAlive current;
  std::shared_ptr<Pool> pool;
  {
    ExecutorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    current = std::move(s.current);
    pool = std::move(s.defaultPool);
  }
  // Released outside the lock: joining the pool's threads may take a while,
  // and their tasks may ask for the executor.
  current.reset();
  pool.reset();
  getTimeKeeper(true);
}

zelko::ThreadWheelTimekeeper* getTimeKeeper(bool release) {
  TimekeeperState& s = timekeeperState();
  std::unique_ptr<zelko::ThreadWheelTimekeeper> released;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.made) {
    s.made = true;
    s.timekeeper = std::make_unique<zelko::ThreadWheelTimekeeper>();
  }
  if (release) {
    released = std::move(s.timekeeper);
    return nullptr;
  }
  return s.timekeeper.get();
}

} // namespace vesk::sdk::internal

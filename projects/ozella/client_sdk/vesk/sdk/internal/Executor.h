// The SDK-wide executor and timekeeper. Continuations of the SDK's futures
// (device operations, the controllers, the process runner) run on one
// process-wide CPU pool of one thread per available CPU, named
// "VeskSdkExecutor..."; delays and time-outs are measured by one wheel
// timekeeper with its own thread.
//
//   auto value = std::move(semiFuture).via(Executor::instance()).get();
//   std::move(future).within(timeout, zelko::FutureTimeout(), getTimeKeeper());
#pragma once

namespace zelko {
class CPUThreadPoolExecutor;
template <class ExecutorT>
class FutureExecutor;
template <typename ExecutorT>
class ExecutorKeepAlive;
class ThreadWheelTimekeeper;
} // namespace zelko

namespace vesk::sdk::internal {

class Executor {
 public:
  using Pool = zelko::FutureExecutor<zelko::CPUThreadPoolExecutor>;
  using KeepAlive = zelko::ExecutorKeepAlive<Pool>;

  // A new keep-alive token of the current executor; the default pool is made
  // on first demand (and again after shutdown()).
  static KeepAlive instance();
  // Installs a copy of `executor` as the current executor; a default pool
  // made earlier lives on until shutdown().
  static void set(KeepAlive executor);
  // Releases the current executor, the default pool (its threads are joined
  // when no token is left) and the timekeeper, which is not made again.
  static void shutdown();
};

// The shared timekeeper, made on the first call; `release` destroys it.
// Null once released: callers then fall back to the futures library's own.
zelko::ThreadWheelTimekeeper* getTimeKeeper(bool release = false);

} // namespace vesk::sdk::internal

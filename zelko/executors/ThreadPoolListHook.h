// The process-wide list of live thread pools and their worker threads, kept
// only so that a debugger can tell, from memory alone, which threads belong
// to which pool. The program never reads it. A pool owns a ThreadPoolListHook
// for its lifetime; each worker calls registerThread() when it starts and is
// removed again when its thread exits.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zelko/Synchronized.h>
#include <zelko/ThreadLocal.h>

namespace zelko {

class ThreadPoolListHook;

namespace debugger_detail {

class GlobalThreadPoolListImpl {
 public:
  void registerThreadPool(ThreadPoolListHook* threadPoolId, std::string name);
  void unregisterThreadPool(ThreadPoolListHook* threadPoolId);
  void registerThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId, uint64_t osThreadId);
  void unregisterThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId);

  struct PoolInfo {
    ThreadPoolListHook* addr = nullptr;
    std::string name;
    std::vector<std::thread::id> threads;
    std::vector<uint64_t> osThreadIds;  // parallel to threads

    PoolInfo() = default;
    PoolInfo(PoolInfo&&) = default;
    PoolInfo& operator=(PoolInfo&&) = default;
    PoolInfo(const PoolInfo&) = delete;
    PoolInfo& operator=(const PoolInfo&) = delete;
  };

  std::vector<PoolInfo> pools_;
};

// A thread's registration; destroying it removes the thread from its pool.
class ThreadListHook {
 public:
  ThreadListHook(ThreadPoolListHook* poolId, std::thread::id threadId, uint64_t osThreadId)
      : poolId_(poolId), threadId_(threadId), osThreadId_(osThreadId) {}
  ~ThreadListHook();
  ThreadListHook(const ThreadListHook&) = delete;
  ThreadListHook& operator=(const ThreadListHook&) = delete;

 private:
  ThreadPoolListHook* poolId_;
  std::thread::id threadId_;
  uint64_t osThreadId_;
};

class GlobalThreadPoolList {
 public:
  // Made on first use and never destroyed, so late hooks still find it.
  static GlobalThreadPoolList& instance();

  void registerThreadPool(ThreadPoolListHook* threadPoolId, std::string name);
  void unregisterThreadPool(ThreadPoolListHook* threadPoolId);
  void registerThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId, uint64_t osThreadId);
  void unregisterThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId);

  // Where a debugger finds the list.
  static GlobalThreadPoolList* debug;

  // A copy of the entries, for tests of this list only.
  std::vector<std::pair<ThreadPoolListHook*, std::vector<uint64_t>>> snapshotForTesting();

 private:
  GlobalThreadPoolList() = default;

  Synchronized<GlobalThreadPoolListImpl> globalPools_;
  ThreadLocalPtr<ThreadListHook> threadHook_;
};

} // namespace debugger_detail

class ThreadPoolListHook {
 public:
  explicit ThreadPoolListHook(std::string name);
  ~ThreadPoolListHook();
  ThreadPoolListHook(const ThreadPoolListHook&) = delete;
  ThreadPoolListHook& operator=(const ThreadPoolListHook&) = delete;

  // Records the calling thread as a worker of this pool (and of no other).
  void registerThread();
};

} // namespace zelko

#include <zelko/executors/ThreadPoolListHook.h>

#include <algorithm>

#include <zelko/detail/ThreadId.h>

namespace zelko {
namespace debugger_detail {

GlobalThreadPoolList* GlobalThreadPoolList::debug = nullptr;

GlobalThreadPoolList& GlobalThreadPoolList::instance() {
  static GlobalThreadPoolList* const list = [] {
    auto* made = new GlobalThreadPoolList();
    debug = made;
    return made;
  }();
  return *list;
}

void GlobalThreadPoolListImpl::registerThreadPool(ThreadPoolListHook* threadPoolId, std::string name) {
  PoolInfo info;
  info.addr = threadPoolId;
  info.name = std::move(name);
  pools_.push_back(std::move(info));
}

void GlobalThreadPoolListImpl::unregisterThreadPool(ThreadPoolListHook* threadPoolId) {
  pools_.erase(std::remove_if(pools_.begin(), pools_.end(), [&](const PoolInfo& p) { return p.addr == threadPoolId; }),
               pools_.end());
}

void GlobalThreadPoolListImpl::registerThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId,
                                                        uint64_t osThreadId) {
  auto it = std::find_if(pools_.begin(), pools_.end(), [&](const PoolInfo& p) { return p.addr == threadPoolId; });
  if (it == pools_.end()) {
    return;
  }
  it->threads.push_back(threadId);
  it->osThreadIds.push_back(osThreadId);
}

void GlobalThreadPoolListImpl::unregisterThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId) {
  auto it = std::find_if(pools_.begin(), pools_.end(), [&](const PoolInfo& p) { return p.addr == threadPoolId; });
  if (it == pools_.end()) {
    return;
  }
  auto t = std::find(it->threads.begin(), it->threads.end(), threadId);
  if (t == it->threads.end()) {
    return;
  }
  auto index = t - it->threads.begin();
  it->threads.erase(t);
  it->osThreadIds.erase(it->osThreadIds.begin() + index);
}

void GlobalThreadPoolList::registerThreadPool(ThreadPoolListHook* threadPoolId, std::string name) {
  globalPools_.wlock()->registerThreadPool(threadPoolId, std::move(name));
}

void GlobalThreadPoolList::unregisterThreadPool(ThreadPoolListHook* threadPoolId) {
  globalPools_.wlock()->unregisterThreadPool(threadPoolId);
}

void GlobalThreadPoolList::registerThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId,
                                                    uint64_t osThreadId) {
  // Replaced before the lock is taken: the old record unregisters itself
  // and takes the lock on its own.
  threadHook_.reset(new ThreadListHook(threadPoolId, threadId, osThreadId));
  globalPools_.wlock()->registerThreadPoolThread(threadPoolId, threadId, osThreadId);
}

void GlobalThreadPoolList::unregisterThreadPoolThread(ThreadPoolListHook* threadPoolId, std::thread::id threadId) {
  globalPools_.wlock()->unregisterThreadPoolThread(threadPoolId, threadId);
}

std::vector<std::pair<ThreadPoolListHook*, std::vector<uint64_t>>> GlobalThreadPoolList::snapshotForTesting() {
  std::vector<std::pair<ThreadPoolListHook*, std::vector<uint64_t>>> out;
  auto pools = globalPools_.rlock();
  for (auto& p : pools->pools_) {
    out.emplace_back(p.addr, p.osThreadIds);
  }
  return out;
}

ThreadListHook::~ThreadListHook() {
  GlobalThreadPoolList::instance().unregisterThreadPoolThread(poolId_, threadId_);
  (void)osThreadId_;
}

} // namespace debugger_detail

ThreadPoolListHook::ThreadPoolListHook(std::string name) {
  debugger_detail::GlobalThreadPoolList::instance().registerThreadPool(this, std::move(name));
}

ThreadPoolListHook::~ThreadPoolListHook() {
  debugger_detail::GlobalThreadPoolList::instance().unregisterThreadPool(this);
}

void ThreadPoolListHook::registerThread() {
  debugger_detail::GlobalThreadPoolList::instance().registerThreadPoolThread(this, std::this_thread::get_id(),
                                                                           getOSThreadID());
}

} // namespace zelko

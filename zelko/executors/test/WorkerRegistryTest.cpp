#include <zelko/executors/QueueObserver.h>
#include <zelko/executors/ThreadPoolListHook.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <zelko/detail/ThreadId.h>
#include <zelko/synchronization/Baton.h>

using namespace zelko;
using namespace std::chrono_literals;
using debugger_detail::GlobalThreadPoolList;

namespace {

std::vector<uint64_t> threadsOf(ThreadPoolListHook* hook) {
  for (auto& [addr, ids] : GlobalThreadPoolList::instance().snapshotForTesting()) {
    if (addr == hook) {
      return ids;
    }
  }
  return {uint64_t(-1)};  // marks "no entry"
}

bool hasEntry(ThreadPoolListHook* hook) {
  auto all = GlobalThreadPoolList::instance().snapshotForTesting();
  return std::any_of(all.begin(), all.end(), [&](auto& p) { return p.first == hook; });
}

} // namespace

TEST(ThreadIdWorkerProvider, CollectsTheRecordedIdsOnceEach) {
  ThreadIdWorkerProvider provider;
  auto empty = provider.collectThreadIds();
  EXPECT_TRUE(empty.threadIds.empty());
  EXPECT_NE(empty.keepAlive, nullptr);
  empty.keepAlive.reset();

  provider.addTid(11);
  provider.addTid(11);
  provider.addTid(12);
  auto ids = provider.collectThreadIds();
  std::sort(ids.threadIds.begin(), ids.threadIds.end());
  EXPECT_EQ(ids.threadIds, (std::vector<pid_t>{11, 12}));
  ids.keepAlive.reset();

  provider.removeTid(11);
  provider.removeTid(99);  // absent: nothing changes
  EXPECT_EQ(provider.collectThreadIds().threadIds, (std::vector<pid_t>{12}));
}

TEST(ThreadIdWorkerProvider, RemoveWaitsForEveryEarlierKeepAlive) {
  ThreadIdWorkerProvider provider;
  provider.addTid(7);
  auto first = provider.collectThreadIds();
  auto second = provider.collectThreadIds();
  std::atomic<bool> removed{false};
  std::thread worker([&] {
    provider.removeTid(7);
    removed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(removed.load());
  first.keepAlive.reset();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(removed.load());
  second.keepAlive.reset();
  worker.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(provider.collectThreadIds().threadIds.empty());
}

TEST(QueueObserverFactory, NoFactoryExistsInTheProcess) {
  ThreadIdWorkerProvider provider;
  EXPECT_EQ(QueueObserverFactory::make("cpu.CPUThreadPool", 1, &provider), nullptr);
}

TEST(GlobalThreadPoolList, WorkersAreListedUntilTheyExitAndInOnePoolAtATime) {
  EXPECT_EQ(&GlobalThreadPoolList::instance(), GlobalThreadPoolList::debug);
  ThreadPoolListHook a("zelko::ThreadPoolExecutor");
  ThreadPoolListHook b("zelko::ThreadPoolExecutor");  // same name, own entry
  EXPECT_TRUE(threadsOf(&a).empty());
  EXPECT_TRUE(threadsOf(&b).empty());

  Baton<> registered;
  Baton<> moved;
  Baton<> leave;
  uint64_t tid = 0;
  std::thread worker([&] {
    tid = getOSThreadID();
    a.registerThread();
    a.registerThread();  // twice with one pool: recorded once
    registered.post();
    moved.wait();
    b.registerThread();  // moves to the other pool
    registered.post();
    leave.wait();
  });
  registered.wait();
  EXPECT_EQ(threadsOf(&a), (std::vector<uint64_t>{tid}));
  registered.reset();
  moved.post();
  registered.wait();
  EXPECT_TRUE(threadsOf(&a).empty());
  EXPECT_EQ(threadsOf(&b), (std::vector<uint64_t>{tid}));
  leave.post();
  worker.join();
  EXPECT_TRUE(threadsOf(&b).empty());
}

TEST(GlobalThreadPoolList, AWorkerOutlivingItsPoolsEntryExitsCleanly) {
  auto hook = std::make_unique<ThreadPoolListHook>("zelko::ThreadPoolExecutor");
  Baton<> registered;
  Baton<> leave;
  std::thread worker([&] {
    hook->registerThread();
    registered.post();
    leave.wait();
  });
  registered.wait();
  auto* addr = hook.get();
  hook.reset();
  EXPECT_FALSE(hasEntry(addr));
  leave.post();
  worker.join();
  EXPECT_FALSE(hasEntry(addr));
}

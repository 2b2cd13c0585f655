#include <zelko/fibers/GuardPageAllocator.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <vector>

#include <zelko/fibers/FiberManager.h>

using namespace zelko::fibers;

namespace {

TEST(StackCache, AllocSizeRoundsToPagesPlusGuard) {
  ASSERT_EQ(detail::pagesize(), 4096u);
  struct Case {
    size_t size;
    size_t guard;
    size_t expected;
  };
  for (auto c : {Case{16384, 1, 20480}, Case{1, 1, 8192}, Case{4096, 1, 8192}, Case{4097, 2, 16384}}) {
    EXPECT_EQ(StackCache::allocSize(c.size, c.guard), c.expected) << c.size << " " << c.guard;
  }
}

TEST(StackCache, BorrowProtectsOnceAndGivesBack) {
  StackCache cache(16384, 1);
  auto* first = cache.borrow(16384);
  ASSERT_NE(first, nullptr);
  uintptr_t guardEnd = reinterpret_cast<uintptr_t>(first) + 16384 - StackCache::allocSize(16384, 1) + 4096;
  EXPECT_TRUE(StackCache::isProtected(guardEnd - 1));
  EXPECT_FALSE(StackCache::isProtected(guardEnd));
  EXPECT_TRUE(cache.giveBack(first, 16384));
  EXPECT_EQ(cache.borrow(16384), first);  // last in, first out
  EXPECT_EQ(cache.borrow(8192 + 4096 * 3), nullptr);  // another slot size
  int onHeap = 0;
  EXPECT_FALSE(cache.giveBack(reinterpret_cast<unsigned char*>(&onHeap), 16384));
  std::vector<unsigned char*> rest;
  for (size_t i = 1; i < StackCache::kNumGuarded; ++i) {
    rest.push_back(cache.borrow(16384));
    ASSERT_NE(rest.back(), nullptr);
  }
  EXPECT_EQ(cache.borrow(16384), nullptr);  // all 100 lent
  for (auto* p : rest) {
    EXPECT_TRUE(cache.giveBack(p, 16384));
  }
  EXPECT_TRUE(cache.giveBack(first, 16384));
}

TEST(GuardPageAllocator, FallsBackToTheHeapBeyondTheCache) {
  GuardPageAllocator alloc(1);
  std::vector<unsigned char*> stacks;
  for (size_t i = 0; i < StackCache::kNumGuarded + 1; ++i) {
    stacks.push_back(alloc.allocate(16384));
    stacks.back()[0] = 1;  // writable
  }
  auto* other = alloc.allocate(100000);  // another size
  other[99999] = 1;
  alloc.deallocate(other, 100000);
  for (auto* s : stacks) {
    alloc.deallocate(s, 16384);
  }
  GuardPageAllocator unguarded(0);
  auto* p = unguarded.allocate(4096);
  unguarded.deallocate(p, 4096);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return depth > 1000000 ? pad[0] : recurse(depth + 1) + pad[0];
}

TEST(GuardPageAllocatorDeathTest, FiberOverflowIsReportedInAChildProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FiberManager::Options options;
        options.stackSize = 16 * 1024;
        auto controller = std::make_unique<SimpleLoopController>();
        auto* loop = controller.get();
        FiberManager fm(std::move(controller), options);
        fm.addTask([] { recurse(0); });
        loop->loop();
      },
      [](int status) {
        // The handler hands the signal on: to the default action (killed by
        // SIGSEGV) or, in sanitizer builds, to the sanitizer, which exits.
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (kSanitized && WIFEXITED(status) &&
                                                                         WEXITSTATUS(status) != 0);
      },
      "zelko::fibers Fiber stack overflow detected.");
}

} // namespace

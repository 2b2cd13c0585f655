#include <zelko/tracing/AsyncStack.h>

#include <pthread.h>

#include <gtest/gtest.h>

#include <coroutine>
#include <thread>

using namespace zelko;

TEST(AsyncStack, FreshThreadRegistersItsSlotUnderTheKey) {
  std::thread([] {
    EXPECT_EQ(tryGetCurrentAsyncStackRoot(), nullptr);
    auto* slot = static_cast<AsyncStackRoot**>(pthread_getspecific(zelko_async_stack_root_tls_key));
    ASSERT_NE(slot, nullptr);
    AsyncStackRoot r;
    EXPECT_EQ(exchangeCurrentAsyncStackRoot(&r), nullptr);
    EXPECT_EQ(*slot, &r);
    EXPECT_EQ(getCurrentAsyncStackRoot(), &r);
    exchangeCurrentAsyncStackRoot(nullptr);
  }).join();
}

TEST(AsyncStack, ScopedRootsNest) {
  AsyncStackRoot* before = getCurrentAsyncStackRoot();
  {
    detail::ScopedAsyncStackRoot outer(nullptr, nullptr);
    {
      detail::ScopedAsyncStackRoot inner(nullptr, nullptr);
      EXPECT_EQ(getCurrentAsyncStackRoot(), &inner.root());
      EXPECT_EQ(inner.root().enclosingRoot, &outer.root());
    }
    EXPECT_EQ(getCurrentAsyncStackRoot(), &outer.root());
  }
  EXPECT_EQ(getCurrentAsyncStackRoot(), before);
}

namespace {
struct Probe {
  struct promise_type {
    Probe get_return_object() { return Probe{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
  std::coroutine_handle<promise_type> h;
};

Probe probe(AsyncStackRoot** seenRoot, AsyncStackFrame** seenFrame, AsyncStackRoot** seenEnclosing) {
  AsyncStackRoot* r = getCurrentAsyncStackRoot();
  *seenRoot = r;
  *seenFrame = r->activeFrame;
  *seenEnclosing = r->enclosingRoot;
  co_return;
}
} // namespace

TEST(AsyncStack, ResumeUnderNewRootShowsFrameAndRestores) {
  AsyncStackRoot outerRoot;
  AsyncStackRoot* prev = exchangeCurrentAsyncStackRoot(&outerRoot);
  AsyncStackRoot* seenRoot = nullptr;
  AsyncStackFrame* seenFrame = nullptr;
  AsyncStackRoot* seenEnclosing = nullptr;
  auto p = probe(&seenRoot, &seenFrame, &seenEnclosing);
  AsyncStackFrame frame;
  resumeCoroutineWithNewAsyncStackRoot(p.h, frame);
  EXPECT_EQ(seenFrame, &frame);
  EXPECT_EQ(seenEnclosing, &outerRoot);
  EXPECT_NE(seenRoot, &outerRoot);
  EXPECT_EQ(getCurrentAsyncStackRoot(), &outerRoot);
  exchangeCurrentAsyncStackRoot(prev);
}

TEST(AsyncStack, SuspendedLeafMarksAndDetachedRoot) {
  AsyncStackFrame f;
  EXPECT_FALSE(isSuspendedLeafActive(f));
  activateSuspendedLeaf(f);
  EXPECT_TRUE(isSuspendedLeafActive(f));
  deactivateSuspendedLeaf(f);
  EXPECT_FALSE(isSuspendedLeafActive(f));

  AsyncStackFrame* other = nullptr;
  std::thread([&] { other = &getDetachedRootAsyncStackFrame(); }).join();
  AsyncStackFrame& d = getDetachedRootAsyncStackFrame();
  EXPECT_EQ(&d, other);
  EXPECT_EQ(d.callerFrame, nullptr);
  EXPECT_EQ(d.owningRoot, nullptr);
  EXPECT_NE(d.codeAddress, nullptr);

  int calls = 0;
  sweepSuspendedLeafFrames([&](AsyncStackFrame*) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_NE(__zelko_leaf_frame_store, nullptr);
}

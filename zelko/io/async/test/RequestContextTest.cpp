#include <zelko/io/async/Request.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace zelko;

namespace {

struct Events {
  std::atomic<int> set{0}, unset{0}, cleared{0}, deleted{0};
};

class Data : public RequestData {
 public:
  Data(Events& e, bool notify, int value = 0) : e_(e), notify_(notify), value(value) {}
  ~Data() override { ++e_.deleted; }
  bool wantsNotifications() override { return notify_; }
  void onContextSet() override { ++e_.set; }
  void onContextUnset() override { ++e_.unset; }
  void onCleared() override { ++e_.cleared; }

 private:
  Events& e_;
  bool notify_;

 public:
  int value;
};

// Reclaims retired snapshots now, wherever the context's cohort sent them.
void reclaimNow() { default_hazptr_domain().cleanup(); }

} // namespace

TEST(RequestToken, IdsAreStableAndNamesReadBack) {
  RequestToken a("rc-test-alpha");
  RequestToken b("rc-test-beta");
  EXPECT_NE(a, b);
  EXPECT_EQ(RequestToken("rc-test-alpha"), a);
  EXPECT_EQ(a.getDebugString(), "rc-test-alpha");
  EXPECT_THROW(RequestToken().getDebugString(), std::logic_error);
}

TEST(RequestToken, ConcurrentRegistrationYieldsOneId) {
  std::vector<uint32_t> ids(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { ids[i] = RequestToken("rc-test-race").getId(); });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 1u);
}

TEST(RequestContext, SetTwiceLeavesNullAndReleasesBoth) {
  Events first, second;
  {
    auto ctx = std::make_shared<RequestContext>();
    ctx->setContextData("rc-dup", std::make_unique<Data>(first, true));
    EXPECT_EQ(first.set, 1);
    ctx->setContextData("rc-dup", std::make_unique<Data>(second, true));
    EXPECT_EQ(second.deleted, 1);  // destroyed before the call returned
    EXPECT_EQ(first.unset, 1);
    EXPECT_TRUE(ctx->hasContextData("rc-dup"));
    EXPECT_EQ(ctx->getContextData("rc-dup"), nullptr);
  }
  reclaimNow();
  EXPECT_EQ(first.cleared, 1);
  EXPECT_EQ(first.deleted, 1);
}

TEST(RequestContext, IfAbsentOverwriteAndClear) {
  Events a, b, c;
  auto ctx = std::make_shared<RequestContext>();
  EXPECT_TRUE(ctx->setContextDataIfAbsent("rc-x", std::make_unique<Data>(a, false, 1)));
  EXPECT_FALSE(ctx->setContextDataIfAbsent("rc-x", std::make_unique<Data>(b, false, 2)));
  EXPECT_EQ(b.deleted, 1);
  EXPECT_EQ(static_cast<Data*>(ctx->getContextData("rc-x"))->value, 1);
  ctx->overwriteContextData("rc-x", std::make_unique<Data>(c, false, 3));
  EXPECT_EQ(static_cast<Data*>(ctx->getContextData("rc-x"))->value, 3);
  ctx->clearContextData("rc-x");
  EXPECT_FALSE(ctx->hasContextData("rc-x"));
  EXPECT_EQ(c.cleared, 1);
  ctx->clearContextData("rc-never");
  ctx.reset();
  reclaimNow();
  EXPECT_EQ(a.deleted, 1);
  EXPECT_EQ(c.deleted, 1);
}

TEST(RequestContext, GrowsPastThreeTokensAndCopiesShareData) {
  Events e;
  auto ctx = std::make_shared<RequestContext>();
  for (int i = 0; i < 10; ++i) {
    ctx->setContextData("rc-grow-" + std::to_string(i), std::make_unique<Data>(e, true, i));
  }
  for (int i = 0; i < 10; ++i) {
    auto* d = static_cast<Data*>(ctx->getContextData("rc-grow-" + std::to_string(i)));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->value, i);
  }
  auto child = RequestContext::copyAsChild(*ctx);
  EXPECT_EQ(child->getRootId(), ctx->getRootId());
  EXPECT_EQ(child->getContextData("rc-grow-3"), ctx->getContextData("rc-grow-3"));
  ctx.reset();
  reclaimNow();
  EXPECT_EQ(e.deleted, 0);  // the copy still holds them
  child.reset();
  reclaimNow();
  EXPECT_EQ(e.deleted, 10);
}

TEST(RequestContext, SwitchingNotifiesOnlyUnsharedData) {
  std::thread([] {
    Events shared, onlyChild;
    auto parent = std::make_shared<RequestContext>();
    parent->setContextData("rc-shared", std::make_unique<Data>(shared, true));
    auto child = RequestContext::copyAsChild(*parent);
    child->setContextData("rc-child", std::make_unique<Data>(onlyChild, true));
    int setBefore = shared.set;
    RequestContext::setContext(parent);
    EXPECT_EQ(shared.set, setBefore + 1);
    RequestContext::setContext(child);
    EXPECT_EQ(shared.set, setBefore + 1);  // shared: no notification
    EXPECT_EQ(shared.unset, 0);
    EXPECT_EQ(onlyChild.set, 2);  // once when stored, once when switched to
    auto same = RequestContext::setContext(child);
    EXPECT_EQ(same, child);
    RequestContext::setContext(std::shared_ptr<RequestContext>());
    EXPECT_EQ(onlyChild.unset, 1);
    EXPECT_EQ(shared.unset, 1);
    EXPECT_EQ(RequestContext::getStaticContext().rootId.load(), 0);
  }).join();
}

TEST(RequestContext, DefaultAndShallowCopy) {
  std::thread([] {
    EXPECT_EQ(RequestContext::try_get(), nullptr);
    EXPECT_EQ(RequestContext::saveContext(), nullptr);
    EXPECT_EQ(RequestContext::tryGetStaticContext(), nullptr);  // never made by reads
    EXPECT_EQ(RequestContext::get()->getRootId(), 0);
    RequestContext::setShallowCopyContext();
    ASSERT_NE(RequestContext::try_get(), nullptr);
    EXPECT_EQ(RequestContext::try_get()->getRootId(), 0);
    RequestContextSaverScopeGuard g(std::make_shared<RequestContext>(77));
    EXPECT_EQ(getCachedRequestContext()->getRootId(), 77);
    auto ids = RequestContext::getRootIdsFromAllThreads();
    bool found = false;
    for (auto& r : ids) {
      found |= r.rootId == 77;
    }
    EXPECT_TRUE(found);
  }).join();
}

// Other threads see a thread's root id with its thread ids while it lives;
// its exit drops both the listing and its reference to the context.
TEST(RequestContext, ThreadExitDropsStateAndListing) {
  std::weak_ptr<RequestContext> seen;
  std::thread([&] {
    auto ctx = std::make_shared<RequestContext>(4242);
    seen = ctx;
    RequestContext::setContext(std::move(ctx));
    auto tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    int matches = 0;
    for (auto& r : RequestContext::getRootIdsFromAllThreads()) {
      if (r.rootId == 4242) {
        ++matches;
        EXPECT_TRUE(pthread_equal(r.thread, pthread_self()));
        EXPECT_EQ(r.osThreadId, tid);
      }
    }
    EXPECT_EQ(matches, 1);
  }).join();
  EXPECT_TRUE(seen.expired());
  for (auto& r : RequestContext::getRootIdsFromAllThreads()) {
    EXPECT_NE(r.rootId, 4242);
  }
}

TEST(ProcessLocalUniqueId, NeverZeroNeverRepeated) {
  std::vector<std::vector<uint64_t>> per(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 70000; ++i) {
        per[t].push_back(processLocalUniqueId());
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  std::set<uint64_t> all;
  for (auto& v : per) {
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 4u * 70000);
  EXPECT_EQ(all.count(0), 0u);
}

// Readers look data up while a writer keeps replacing it.
TEST(RequestContextStress, ReadersNeverSeeFreedData) {
  Events e;
  auto ctx = std::make_shared<RequestContext>();
  ctx->setContextData("rc-stress", std::make_unique<Data>(e, false, 0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int r = 0; r < 3; ++r) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        RequestContext::setContext(ctx);
        auto* d = RequestContext::get()->getContextData("rc-stress");
        (void)d;
        RequestContext::get()->hasContextData("rc-stress");
        RequestContext::setContext(std::shared_ptr<RequestContext>());
      }
    });
  }
  for (int i = 1; i < 5000; ++i) {
    ctx->overwriteContextData("rc-stress", std::make_unique<Data>(e, i % 2 == 0, i));
    if (i % 100 == 0) {
      ctx->clearContextData("rc-stress");
    }
  }
  stop.store(true);
  for (auto& t : ts) {
    t.join();
  }
  ctx.reset();
  reclaimNow();
  EXPECT_EQ(e.deleted, 5000);
}

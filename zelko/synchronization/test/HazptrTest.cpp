#include <zelko/synchronization/Hazptr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <pthread.h>
#include <vector>

using namespace zelko;

namespace {

std::atomic<int> gLive{0};

struct Node : hazptr_obj_base<Node> {
  explicit Node(int v) : value(v) { gLive.fetch_add(1); }
  ~Node() {
    value = -1;
    gLive.fetch_sub(1);
  }
  std::atomic<int> value;
};

} // namespace

TEST(Hazptr, ProtectedObjectSurvivesPassesUntilReleased) {
  hazptr_domain domain;
  int before = gLive.load();
  std::atomic<Node*> src{new Node(1)};
  auto h = make_hazard_pointer(domain);
  Node* p = h.protect(src);
  src.store(nullptr);
  p->retire(domain);
  domain.cleanup();
  EXPECT_EQ(p->value.load(), 1);
  EXPECT_EQ(gLive.load(), before + 1);
  h.reset_protection();
  domain.cleanup();
  EXPECT_EQ(gLive.load(), before);
}

namespace {
std::vector<int> reclaimedShards;
struct ShardNode : hazptr_obj_base<ShardNode> {
  ~ShardNode() { reclaimedShards.push_back(shardOf(this)); }
  // The untagged retired lists are sharded by address bits 8 to 10.
  static int shardOf(const void* p) { return static_cast<int>((reinterpret_cast<uintptr_t>(p) >> 8) & 7); }
};
} // namespace

// One pass takes one object of each shard per round: two shards of three
// objects each are reclaimed alternately.
TEST(Hazptr, PassWalksUntaggedShardsRoundRobin) {
  hazptr_domain domain;
  (new ShardNode())->retire(domain);  // the first retirement passes at once
  std::vector<ShardNode*> byShard[8];
  std::vector<ShardNode*> spare;
  while (byShard[0].size() < 3 || byShard[5].size() < 3) {
    auto* n = new ShardNode();
    int s = ShardNode::shardOf(n);
    (s == 0 || s == 5) && byShard[s].size() < 3 ? byShard[s].push_back(n) : spare.push_back(n);
  }
  for (auto* n : spare) {
    delete n;
  }
  reclaimedShards.clear();
  for (int s : {0, 5}) {
    for (auto* n : byShard[s]) {
      n->retire(domain);
    }
  }
  EXPECT_TRUE(reclaimedShards.empty());
  domain.cleanup();
  EXPECT_EQ(reclaimedShards, (std::vector<int>{0, 5, 0, 5, 0, 5}));
}

TEST(Hazptr, DomainTeardownReclaimsEverythingIncludingChildren) {
  int before = gLive.load();
  {
    hazptr_domain domain;
    auto h = make_hazard_pointer(domain);
    std::atomic<Node*> src{new Node(1)};
    h.protect(src);
    for (int i = 0; i < 50; ++i) {
      (new Node(i))->retire(domain);
    }
    src.load()->retire(domain);
    EXPECT_GT(gLive.load(), before);
    h.reset_protection();
  }
  EXPECT_EQ(gLive.load(), before);
}

TEST(Hazptr, ThresholdOfRetirementsStartsPass) {
  hazptr_domain domain;
  int before = gLive.load();
  // The first retirement in a fresh domain passes at once (due time 0).
  (new Node(0))->retire(domain);
  EXPECT_EQ(gLive.load(), before);
  for (int i = 0; i < 999; ++i) {
    (new Node(i))->retire(domain);
  }
  EXPECT_EQ(domain.retired_count(), 999);
  EXPECT_EQ(gLive.load(), before + 999);
  (new Node(1000))->retire(domain);
  EXPECT_EQ(gLive.load(), before);
}

TEST(HazptrDeathTest, RetiringTwiceIsFatal) {
  EXPECT_DEATH(
      {
        hazptr_domain domain;
        auto h = make_hazard_pointer(domain);
        std::atomic<Node*> src{new Node(0)};
        Node* n = h.protect(src);
        n->retire(domain);
        n->retire(domain);
      },
      "next_ == this");
}

TEST(Hazptr, InlineExecutorQueuesNestedTasksInsteadOfRecursing) {
  std::vector<int> order;
  detail::hazptr_inline_executor_add([&] {
    order.push_back(1);
    detail::hazptr_inline_executor_add([&] { order.push_back(3); });
    detail::hazptr_inline_executor_add([&] { throw std::runtime_error("boom"); });
    detail::hazptr_inline_executor_add([&] { order.push_back(4); });
    order.push_back(2);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Hazptr, CohortReclaimsOwnObjectsAtShutdown) {
  int before = gLive.load();
  {
    hazptr_obj_cohort cohort;
    for (int i = 0; i < 45; ++i) {  // two hand-overs of 20 to the domain, 5 pending
      auto* n = new Node(i);
      n->set_cohort_tag(&cohort);
      n->retire();
    }
  }
  EXPECT_EQ(gLive.load(), before);
}

TEST(Hazptr, ThreadCacheGrowsAndServesRecords) {
  std::thread([] {
    std::vector<hazptr_holder> hs;
    for (int i = 0; i < 40; ++i) {
      hs.push_back(make_hazard_pointer());
    }
    hs.clear();
    auto& tc = hazptr_tc_tls();
    EXPECT_EQ(tc.count(), 40u);
    EXPECT_EQ(tc.entriesSize(), 64u);
    auto h = make_hazard_pointer();
    EXPECT_EQ(tc.count(), 39u);
  }).join();
}

// Arrays of guards go back to the cache together, first evicting what would
// take it past 16 entries: it never grows for them.
TEST(Hazptr, GuardArrayKeepsTheCacheAtSixteen) {
  std::thread([] {
    auto& tc = hazptr_tc_tls();
    {
      auto three = make_hazard_pointer_array<3>();
      EXPECT_EQ(tc.count(), 0u);  // filled with 3, all taken
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(three[i]);
      }
      {
        std::vector<hazptr_holder> hs;
        for (int i = 0; i < 15; ++i) {
          hs.push_back(make_hazard_pointer());
        }
      }
      EXPECT_EQ(tc.count(), 15u);
    }
    EXPECT_EQ(tc.count(), 16u);  // 2 evicted, 3 put back
    EXPECT_EQ(tc.entriesSize(), 16u);
    {
      auto again = make_hazard_pointer_array<3>();
      EXPECT_EQ(tc.count(), 13u);
      auto moved = std::move(again);
      EXPECT_FALSE(again[0]);
      EXPECT_TRUE(moved[2]);
    }
    EXPECT_EQ(tc.count(), 16u);
    EXPECT_EQ(tc.entriesSize(), 16u);
  }).join();
}

TEST(Hazptr, DecayShrinksOversizedCache) {
  hazptr_tc tc;
  tc.fill(40);
  tc.decay();  // mark 0: nothing taken since, so it shrinks
  // capacity as resized by fill (64): keep 16 + min((32-16)/2, 24) = 24
  EXPECT_EQ(tc.count(), 24u);
  EXPECT_EQ(tc.entriesSize(), 32u);
}

// Records come from a growable array: each in its own 128-byte slot, owned
// by the domain that made it, reused from the free list before any new one.
TEST(Hazptr, RecordsAreAlignedReusedAndCounted) {
  hazptr_domain d;
  hazptr_rec* chain = d.acquire_hprecs(5);
  std::set<hazptr_rec*> first;
  for (hazptr_rec* r = chain; r != nullptr; r = r->next_avail()) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 128, 0u);
    EXPECT_EQ(r->domain(), &d);
    EXPECT_EQ(r->hazptr(), nullptr);
    first.insert(r);
  }
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(d.hprec_count(), 5);
  hazptr_rec* tail = chain;
  while (tail->next_avail() != nullptr) {
    tail = tail->next_avail();
  }
  d.release_hprecs(chain, tail);
  std::set<hazptr_rec*> again;
  for (hazptr_rec* r = d.acquire_hprecs(6); r != nullptr; r = r->next_avail()) {
    again.insert(r);
  }
  EXPECT_EQ(again.size(), 6u);
  EXPECT_EQ(d.hprec_count(), 6);
  for (hazptr_rec* r : first) {
    EXPECT_EQ(again.count(r), 1u);
  }
}

// Threads racing to grow the record array must each get distinct records,
// and a pass running meanwhile must see every published protection.
TEST(HazptrStress, ConcurrentRecordCreationGivesDistinctRecords) {
  hazptr_domain d;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::vector<std::vector<hazptr_rec*>> got(kThreads);
  std::atomic<bool> stop{false};
  int before = gLive.load();
  // Passes walk the array while it grows.
  std::thread passes([&] {
    while (!stop.load()) {
      (new Node(1))->retire(d);
      d.cleanup();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        hazptr_rec* r = d.acquire_hprecs(1);
        r->reset_hazptr(r);
        got[t].push_back(r);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  stop.store(true);
  passes.join();
  std::set<hazptr_rec*> all;
  for (auto& v : got) {
    for (hazptr_rec* r : v) {
      EXPECT_EQ(r->domain(), &d);
      EXPECT_EQ(r->hazptr(), r);
      all.insert(r);
    }
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(d.hprec_count(), kThreads * kPerThread);
  EXPECT_EQ(gLive.load(), before);
  // The newest record is found by a pass.
  hazptr_rec* last = got[kThreads - 1].back();
  auto* n = new Node(2);
  last->reset_hazptr(n);
  n->retire(d);
  d.cleanup();
  EXPECT_EQ(gLive.load(), before + 1);
  last->reset_hazptr();
  d.cleanup();
  EXPECT_EQ(gLive.load(), before);
}

// Readers protect and read the current node while writers replace and
// retire it; a reader must never see a reclaimed node.
TEST(HazptrStress, RetiredWhileProtectedIsNeverFreedEarly) {
  int before = gLive.load();
  {
    std::atomic<Node*> shared{new Node(7)};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> ts;
    for (int r = 0; r < 4; ++r) {
      ts.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          auto h = make_hazard_pointer();
          Node* n = h.protect(shared);
          int v = n->value.load(std::memory_order_relaxed);
          std::this_thread::yield();
          ASSERT_EQ(n->value.load(std::memory_order_relaxed), v);
          ASSERT_GE(v, 0);
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < 30000; ++i) {
          Node* old = shared.exchange(new Node(i + w));
          old->retire();
        }
      });
    }
    for (size_t i = 4; i < ts.size(); ++i) {
      ts[i].join();
    }
    stop.store(true);
    for (size_t i = 0; i < 4; ++i) {
      ts[i].join();
    }
    EXPECT_GT(reads.load(), 0);
    shared.load()->retire();
  }
  default_hazptr_domain().cleanup();
  EXPECT_EQ(gLive.load(), before);
}

namespace {
struct GuardAtThreadExit {
  ~GuardAtThreadExit() {
    std::atomic<Node*> src{nullptr};
    auto h = make_hazard_pointer();
    EXPECT_EQ(h.protect(src), nullptr);
  }
};
} // namespace

TEST(Hazptr, GuardsStillWorkAfterTheThreadCacheIsGone) {
  std::thread([] {
    static thread_local GuardAtThreadExit late;  // made first, destroyed after the cache
    (void)late;
    auto h = make_hazard_pointer();
  }).join();
}

namespace {
// Runs in the second round of thread-exit key destructors, after the round
// that destroyed the thread's record cache.
pthread_key_t gLateKey;
std::atomic<int> gLateGuardsOk{0};
void lateKeyDestructor(void* round) {
  if (round == reinterpret_cast<void*>(1)) {
    pthread_setspecific(gLateKey, reinterpret_cast<void*>(2));
    return;
  }
  Node n(5);
  std::atomic<Node*> src{&n};
  auto h = make_hazard_pointer();
  if (h.protect(src) == &n) {
    gLateGuardsOk.fetch_add(1);
  }
}
} // namespace

TEST(Hazptr, GuardsInLateThreadTeardownGiveTheirRecordsBack) {
  ASSERT_EQ(pthread_key_create(&gLateKey, &lateKeyDestructor), 0);
  auto runThread = [] {
    std::thread([] {
      auto h = make_hazard_pointer();  // the cache exists before the key is set
      pthread_setspecific(gLateKey, reinterpret_cast<void*>(1));
    }).join();
  };
  runThread();
  int records = default_hazptr_domain().hprec_count();
  for (int i = 0; i < 20; ++i) {
    runThread();
  }
  EXPECT_EQ(gLateGuardsOk.load(), 21);
  // A record stranded in a cache nobody empties would be replaced by a new one.
  EXPECT_EQ(default_hazptr_domain().hprec_count(), records);
  pthread_key_delete(gLateKey);
}

#include <zelko/SingletonThreadLocal.h>
#include <zelko/ThreadLocal.h>
#include <zelko/concurrency/container/AtomicGrowArray.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <new>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zelko::ThreadLocal;
using zelko::ThreadLocalPtr;
using zelko::TLPDestructionMode;

namespace {

std::atomic<int> liveWidgets{0};
struct Widget {
  int value = 0;
  Widget() { ++liveWidgets; }
  explicit Widget(int v) : value(v) { ++liveWidgets; }
  ~Widget() { --liveWidgets; }
};

template <typename Tag>
std::uint32_t idOf(ThreadLocalPtr<Widget, Tag>& p) {
  // The id is the slot index; read it through a reset and the registry.
  return reinterpret_cast<zelko::threadlocal_detail::StaticMetaBase::EntryID&>(p).getOrInvalid();
}

struct FreshTag {};
struct ExitTag {};
struct ForkTag {};
struct StressTag {};
struct AccessTag {};

// Threads that run `setup(i)` and then idle until destroyed, so that a fork
// taken meanwhile sees them holding their elements.
class IdleThreads {
 public:
  IdleThreads(int n, const std::function<void(int)>& setup) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i, &setup] {
        setup(i);
        ++ready_;
        while (!stop_) {
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    while (ready_ < n) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~IdleThreads() {
    stop_ = true;
    for (auto& t : threads_) {
      t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::vector<std::thread> threads_;
};

void expectChildExitedWithZero(pid_t pid) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

TEST(ThreadLocal, IdsStartAtOneAndAreRecycled) {
  auto* a = new ThreadLocalPtr<Widget, FreshTag>();
  a->reset(new Widget(1));
  EXPECT_EQ(idOf(*a), 1u);
  ThreadLocalPtr<Widget, FreshTag> b;
  b.reset(new Widget(2));
  EXPECT_EQ(idOf(b), 2u);
  delete a;
  ThreadLocalPtr<Widget, FreshTag> c;
  c.reset(new Widget(3));
  EXPECT_EQ(idOf(c), 1u);
  EXPECT_EQ(c->value, 3);
}

TEST(ThreadLocal, PerThreadElementsDieWithTheirThreads) {
  int before = liveWidgets;
  ThreadLocal<Widget> tl;
  tl->value = 7;
  std::thread([&] {
    EXPECT_EQ(tl->value, 0);
    tl->value = 8;
    EXPECT_EQ(liveWidgets.load(), before + 2);
  }).join();
  EXPECT_EQ(liveWidgets.load(), before + 1);
  EXPECT_EQ(tl->value, 7);
}

TEST(ThreadLocal, DestroyOfUnusedOrTwiceDoesNothing) {
  { ThreadLocalPtr<Widget> unused; }
  ThreadLocalPtr<Widget> p;
  p.reset(new Widget());
  ThreadLocalPtr<Widget> q(std::move(p));
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_NE(q.get(), nullptr);
}

TEST(ThreadLocal, ReleaseKeepsObjectAndSkipsDeleter) {
  int deletions = 0;
  Widget* released;
  {
    ThreadLocalPtr<Widget> p;
    EXPECT_EQ(p.release(), nullptr); // no id, no slot
    p.reset(new Widget(5), [&](Widget* w, TLPDestructionMode) {
      ++deletions;
      delete w;
    });
    released = p.release();
    EXPECT_EQ(released->value, 5);
    EXPECT_EQ(p.get(), nullptr);
  }
  EXPECT_EQ(deletions, 0);
  delete released;
  // An id far beyond this thread's slot array.
  std::vector<std::unique_ptr<ThreadLocalPtr<Widget, ExitTag>>> many;
  for (int i = 0; i < 64; ++i) {
    many.push_back(std::make_unique<ThreadLocalPtr<Widget, ExitTag>>());
  }
  std::thread other([&] { many.back()->reset(new Widget()); }); // allocates ids
  other.join();
  std::thread([&] { EXPECT_EQ(many.back()->release(), nullptr); }).join();
}

TEST(ThreadLocal, DeleterThatResetsDuringExitIsSweptAgain) {
  ThreadLocalPtr<Widget, ExitTag> p;
  std::atomic<int> calls{0};
  std::thread([&] {
    p.reset(new Widget(1), [&](Widget* w, TLPDestructionMode mode) {
      EXPECT_EQ(mode, TLPDestructionMode::OwnerThreadExit);
      EXPECT_TRUE(zelko::detail::thread_is_dying());
      ++calls;
      int v = w->value;
      delete w;
      if (v < 3) {
        // A new element set during exit: the next sweep destroys it.
        p.reset(new Widget(v + 1), [&](Widget* w2, TLPDestructionMode) {
          ++calls;
          delete w2;
        });
      }
    });
  }).join();
  EXPECT_EQ(calls.load(), 2);
}

TEST(ThreadLocal, ElementSetWhileExitingIsNotDestroyedById) {
  auto* late = new ThreadLocalPtr<Widget, ExitTag>();
  ThreadLocalPtr<Widget, ExitTag> trigger;
  std::atomic<int> lateDeleted{0};
  std::atomic<bool> idDestroyedMode{false};
  int before = liveWidgets;
  std::thread([&] {
    trigger.reset(new Widget(), [&](Widget* w, TLPDestructionMode) {
      delete w;
      late->reset(new Widget(), [&](Widget* w2, TLPDestructionMode mode) {
        idDestroyedMode = mode == TLPDestructionMode::IdDestroyed;
        ++lateDeleted;
        delete w2;
      });
    });
  }).join();
  delete late;
  EXPECT_EQ(lateDeleted.load(), 1);
  EXPECT_FALSE(idDestroyedMode.load());
  EXPECT_EQ(liveWidgets.load(), before);
}

TEST(ThreadLocal, DestroyCallsDeletersOfAllThreads) {
  auto* p = new ThreadLocalPtr<Widget, AccessTag>();
  std::atomic<int> idDestroyed{0};
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      p->reset(new Widget(), [&](Widget* w, TLPDestructionMode mode) {
        if (mode == TLPDestructionMode::IdDestroyed) {
          ++idDestroyed;
        }
        delete w;
      });
      ++ready;
      while (!go) {
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (ready < 4) {
    std::this_thread::sleep_for(1ms);
  }
  int sum = 0;
  for (auto& w : p->accessAllThreads()) {
    sum += 1 + w.value;
  }
  EXPECT_EQ(sum, 4);
  delete p;
  EXPECT_EQ(idDestroyed.load(), 4);
  go = true;
  for (auto& t : threads) {
    t.join();
  }
}

TEST(ThreadLocal, ForkKeepsOnlyForkingThreadsElement) {
  ThreadLocal<Widget, ForkTag> tl;
  tl->value = 100;
  IdleThreads others(3, [&](int i) { tl->value = i + 1; });
  int parentCount = 0;
  for (auto& w : tl.accessAllThreads()) {
    (void)w;
    ++parentCount;
  }
  EXPECT_EQ(parentCount, 4);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int count = 0, sum = 0;
    for (auto& w : tl.accessAllThreads()) {
      ++count;
      sum += w.value;
    }
#ifndef VESK_SANITIZE_THREAD
    // A new thread in the child works as usual (the thread sanitizer cannot
    // start threads after a multi-threaded fork).
    std::thread([&] { tl->value = 5; }).join();
#endif
    _exit(count == 1 && sum == 100 ? 0 : 10 + count);
  }
  expectChildExitedWithZero(pid);
}

TEST(ThreadEntrySet, InsertEraseIndexes) {
  using zelko::threadlocal_detail::ThreadEntry;
  zelko::threadlocal_detail::ThreadEntrySet set;
  ThreadEntry a, b, c;
  EXPECT_TRUE(set.insert(&a));
  EXPECT_FALSE(set.insert(&a));
  EXPECT_TRUE(set.insert(&b));
  EXPECT_TRUE(set.insert(&c));
  EXPECT_EQ(set.members.size(), 3u);
  set.erase(&a);
  EXPECT_EQ(set.getIndexFor(&c), 0);
  EXPECT_EQ(set.getIndexFor(&a), -1);
  auto none = set.erase(&a);
  EXPECT_EQ(none.memberEntry, nullptr);
  EXPECT_EQ(none.slotCopy.ptr, nullptr);
  EXPECT_EQ(set.members.capacity(), 4u);
  set.erase(&b); // capacity 4 >= 4 x size 1: compressed
  EXPECT_EQ(set.members.capacity(), 1u);
  set.erase(&c); // capacity 1 is kept
  EXPECT_EQ(set.members.capacity(), 1u);
  EXPECT_TRUE(set.members.empty());
}

TEST(AtomicGrowArray, GrowsByPowersOfTwoAndKeepsAddresses) {
  zelko::atomic_grow_array<int> arr;
  EXPECT_EQ(arr.size(), 0u);
  int* first = &arr[0];
  EXPECT_EQ(arr.size(), 1u);
  arr[1] = 1;
  EXPECT_EQ(arr.size(), 2u);
  arr[2] = 2;
  EXPECT_EQ(arr.size(), 4u);
  arr[5] = 5;
  EXPECT_EQ(arr.size(), 8u);
  EXPECT_EQ(&arr[0], first);
  EXPECT_EQ(arr[3], 0);
}

TEST(AtomicGrowArray, RacingGrowersAgree) {
  for (int round = 0; round < 50; ++round) {
    zelko::atomic_grow_array<std::atomic<int>> arr;
    std::vector<std::thread> threads;
    std::vector<std::atomic<int>*> seen(6);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          arr[i].fetch_add(1);
        }
        seen[t] = &arr[100];
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(arr[i].load(), 6);
    }
    for (auto* p : seen) {
      EXPECT_EQ(p, seen[0]);
    }
  }
}

// Readers index just below what a growing thread has published: every read
// must land in an array long enough for it, holding the grower's value.
TEST(AtomicGrowArray, ReadersRacingGrowthSeeGrownElements) {
  constexpr std::size_t kCount = 1 << 14;
  zelko::atomic_grow_array<std::atomic<std::size_t>> arr;
  std::atomic<std::size_t> high{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::minstd_rand rng(static_cast<unsigned>(r + 1));
      while (!done.load(std::memory_order_acquire)) {
        std::size_t h = high.load(std::memory_order_acquire);
        if (h == 0) {
          continue;
        }
        // Mostly the newest elements, where a stale array would show.
        std::size_t idx = rng() % 4 == 0 ? rng() % h : h - 1;
        if (arr[idx].load(std::memory_order_acquire) != idx + 1) {
          ++mismatches;
        }
      }
    });
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    arr[i].store(i + 1, std::memory_order_release);
    high.store(i + 1, std::memory_order_release);
  }
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(arr.size(), kCount);
}

namespace {
struct StlTag {};
std::atomic<int> stlLive{0};
struct PerThread {
  int n = 0;
  PerThread() { ++stlLive; }
  ~PerThread() { --stlLive; }
};
} // namespace

TEST(SingletonThreadLocal, OneObjectPerThread) {
  auto& mine = zelko::SingletonThreadLocal<PerThread, StlTag>::get();
  EXPECT_EQ(&mine, &(zelko::SingletonThreadLocal<PerThread, StlTag>::get()));
  int live = stlLive;
  PerThread* other = nullptr;
  std::thread([&] {
    other = &zelko::SingletonThreadLocal<PerThread, StlTag>::get();
    other->n = 3;
    EXPECT_EQ(stlLive.load(), live + 1);
  }).join();
  EXPECT_NE(other, &mine);
  EXPECT_EQ(stlLive.load(), live);
}

TEST(SingletonThreadLocal, LookupWithoutCreatingNeverMakesTheObject) {
  using STL = zelko::SingletonThreadLocal<PerThread, StlTag>;
  std::thread([] {
    int live = stlLive;
    EXPECT_EQ(STL::try_get(), nullptr);
    EXPECT_EQ(STL::try_get(), nullptr);
    EXPECT_EQ(stlLive.load(), live);  // nothing was made
    EXPECT_FALSE(STL::cached());
    auto& made = STL::get();
    EXPECT_EQ(STL::try_get(), &made);
    EXPECT_EQ(stlLive.load(), live + 1);
    // Another site finds the object through the slow path, still without
    // making a second one.
    EXPECT_EQ((zelko::SingletonThreadLocal<PerThread, StlTag>::try_get()), &made);
    EXPECT_EQ(stlLive.load(), live + 1);
  }).join();
}

namespace {
// One written-out call: every caller of this function shares its cache.
PerThread& sharedSite() { return zelko::SingletonThreadLocal<PerThread, StlTag>::get(); }
} // namespace

TEST(SingletonThreadLocal, EachSiteHasItsOwnCacheOnTheOneObject) {
  using A = zelko::SingletonThreadLocal<PerThread, StlTag>;
  using B = zelko::SingletonThreadLocal<PerThread, StlTag>;
  using AlsoA = A;
  static_assert(!std::is_same_v<A, B>);
  std::thread([] {
    EXPECT_FALSE(A::cached());
    EXPECT_FALSE(B::cached());
    auto& object = A::get();
    EXPECT_TRUE(A::cached());
    EXPECT_TRUE(AlsoA::cached());  // an alias is the same site
    EXPECT_FALSE(B::cached());     // a second site starts empty...
    EXPECT_EQ(&B::get(), &object);  // ...and finds the same object
    EXPECT_TRUE(B::cached());
    for (int i = 0; i < 3; ++i) {  // one site reached again and again
      EXPECT_EQ(&sharedSite(), &object);
    }
    // Calls written out inline are sites of their own.
    EXPECT_EQ((&zelko::SingletonThreadLocal<PerThread, StlTag>::get()), &object);
    EXPECT_FALSE((zelko::SingletonThreadLocal<PerThread, StlTag>::cached()));
  }).join();
  // Caches are per thread: the object of a thread that ended is not seen.
  int live = stlLive;
  std::thread([&] {
    EXPECT_FALSE(A::cached());
    EXPECT_EQ(A::try_get(), nullptr);
    A::get();
    EXPECT_EQ(stlLive.load(), live + 1);
  }).join();
  EXPECT_EQ(stlLive.load(), live);
}

namespace {
struct DyingTag {};
struct Dying {
  int n = 0;
};
using DyingSite = zelko::SingletonThreadLocal<Dying, DyingTag>;
struct AtExitProbe {
  bool sawObject = false;
  bool cachedWhileDying = true;
};
} // namespace

// A thread that has begun to exit still reaches its object but caches
// nothing: the cache would outlive the object.
TEST(SingletonThreadLocal, ThreadThatIsExitingGetsItsObjectUncached) {
  AtExitProbe probe;
  std::thread([&] {
    DyingSite::get().n = 9;
    // Same registry, so the probe runs during the thread's exit sweeps,
    // before or after the singleton's own element; either way it must get
    // an object and leave the site's cache empty.
    static ThreadLocalPtr<AtExitProbe*, DyingTag> hook;
    hook.reset(new AtExitProbe*(&probe), [](AtExitProbe** p, TLPDestructionMode mode) {
      if (mode == TLPDestructionMode::OwnerThreadExit) {
        using Late = zelko::SingletonThreadLocal<Dying, DyingTag>;
        const int n = Late::get().n;  // the thread's object, or a fresh one if it already died
        (*p)->sawObject = n == 9 || n == 0;
        (*p)->cachedWhileDying = Late::cached();
      }
      delete p;
    });
  }).join();
  EXPECT_TRUE(probe.sawObject);
  EXPECT_FALSE(probe.cachedWhileDying);
}

TEST(SingletonThreadLocal, ForkedChildKeepsTheForkingThreadsObjectAndCache) {
  using STL = zelko::SingletonThreadLocal<PerThread, StlTag>;
  STL::get().n = 41;
  IdleThreads others(3, [](int) { STL::get().n = -1; });
  PerThread* mine = &STL::get();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (!STL::cached() || &STL::get() != mine || mine->n != 41) {
      code = 1;
    }
    int count = 0;
    for (auto& o : STL::accessAllThreads()) {
      ++count;
      code |= o.n == 41 ? 0 : 2;
    }
    code |= count == 1 ? 0 : 4;
    _exit(code);
  }
  expectChildExitedWithZero(pid);
}

namespace {
struct StressStlTag {};
std::atomic<long> stressLive{0};
struct StressObject {
  std::atomic<long> uses{0};
  StressObject() { stressLive.fetch_add(1); }
  ~StressObject() { stressLive.fetch_sub(1); }
};
} // namespace

// Threads come and go using several sites while others walk every thread's
// object: all sites of a thread agree, and every object dies with its thread.
TEST(SingletonThreadLocal, StressSitesThreadsAndWalkers) {
  using A = zelko::SingletonThreadLocal<StressObject, StressStlTag>;
  using B = zelko::SingletonThreadLocal<StressObject, StressStlTag>;
  using C = zelko::SingletonThreadLocal<StressObject, StressStlTag>;
  const long baseline = stressLive.load();
  std::atomic<int> disagreements{0};
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  std::vector<std::thread> walkers;
  for (int w = 0; w < 2; ++w) {
    walkers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        long sum = 0;
        for (auto& o : A::accessAllThreads()) {
          sum += o.uses.load(std::memory_order_relaxed);
        }
        EXPECT_GE(sum, 0);
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < 12; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::thread([&, t, round] {
          if ((t + round) % 3 == 0 && A::try_get() != nullptr) {
            disagreements.fetch_add(1);  // a fresh thread has no object yet
          }
          for (int i = 0; i < 50; ++i) {
            StressObject* a = &A::get();
            StressObject* b = &B::get();
            StressObject* c = C::try_get();
            if (a != b || c != a) {
              disagreements.fetch_add(1);
            }
            a->uses.fetch_add(1, std::memory_order_relaxed);
          }
        }).join();
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  stop = true;
  for (auto& w : walkers) {
    w.join();
  }
  EXPECT_EQ(disagreements.load(), 0);
  EXPECT_EQ(stressLive.load(), baseline);
}

TEST(SingletonThreadLocal, AccessAllThreadsSeesEveryLiveThreadsObject) {
  using STL = zelko::SingletonThreadLocal<PerThread, StlTag>;
  STL::get().n = 100;
  std::atomic<int> ready{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 3; ++i) {
    threads.emplace_back([&, i] {
      STL::get().n = 100 + i;
      ++ready;
      while (!leave) {
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (ready < 3) {
    std::this_thread::sleep_for(1ms);
  }
  std::set<int> seen;
  {
    auto all = STL::accessAllThreads();
    for (auto it = all.begin(); it != all.end(); ++it) {
      seen.insert(it->n);
    }
  }
  leave = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(seen, (std::set<int>{100, 101, 102, 103}));
}

TEST(SingletonThreadLocalState, CacheTrackedByTwoLifetimes) {
  using State = zelko::detail::SingletonThreadLocalState;
  State::Tracking tracking;
  State::LocalCache cache;
  State::LocalLifetime l1, l2;
  int object = 0;
  l1.track(cache, tracking, &object);
  l2.track(cache, tracking, &object);
  l1.track(cache, tracking, &object); // same pair again: no extra reference
  l1.destroy(tracking);
  EXPECT_EQ(cache.cachedObject, &object);
  l2.destroy(tracking);
  EXPECT_EQ(cache.cachedObject, nullptr);
  State::LocalCache other;
  {
    State::Tracking t2;
    l1.track(other, t2, &object);
  }
  EXPECT_EQ(other.cachedObject, nullptr);
}

// Threads that come and go while objects are created, set, iterated and
// destroyed: every element is destroyed exactly once.
TEST(ThreadLocal, StressThreadsAndObjectsComeAndGo) {
  std::atomic<long> created{0}, destroyed{0};
  struct Counted {
    std::atomic<long>* d;
    ~Counted() { d->fetch_add(1); }
  };
  const auto stopAt = std::chrono::steady_clock::now() + 2s;
  std::vector<std::unique_ptr<ThreadLocalPtr<Counted, StressTag>>> objects(8);
  std::vector<std::unique_ptr<std::mutex>> locks;
  for (auto& o : objects) {
    o = std::make_unique<ThreadLocalPtr<Counted, StressTag>>();
    locks.push_back(std::make_unique<std::mutex>());
  }
  std::vector<std::thread> spawners;
  for (int s = 0; s < 4; ++s) {
    spawners.emplace_back([&, s] {
      std::mt19937 rng(s);
      while (std::chrono::steady_clock::now() < stopAt) {
        std::thread worker([&] {
          for (int i = 0; i < 20; ++i) {
            auto k = rng() % objects.size();
            std::lock_guard<std::mutex> g(*locks[k]);
            created.fetch_add(1);
            objects[k]->reset(new Counted{&destroyed});
          }
        });
        worker.join();
      }
    });
  }
  std::thread churn([&] {
    std::mt19937 rng(99);
    while (std::chrono::steady_clock::now() < stopAt) {
      auto k = rng() % objects.size();
      std::lock_guard<std::mutex> g(*locks[k]);
      if (rng() % 2) {
        objects[k] = std::make_unique<ThreadLocalPtr<Counted, StressTag>>();
      } else {
        long n = 0;
        for (auto& c : objects[k]->accessAllThreads()) {
          (void)c;
          ++n;
        }
        EXPECT_GE(n, 0);
      }
    }
  });
  for (auto& t : spawners) {
    t.join();
  }
  churn.join();
  objects.clear();
  EXPECT_EQ(created.load(), destroyed.load());
}

namespace {

// Every allocation of the thread that sets it fails: lets a test make the
// registry's own bookkeeping throw.
thread_local bool failAllocations = false;

// Its storage is static, so a second destruction is counted instead of
// freeing twice.
struct SelfCounted {
  static inline std::atomic<int> destructions{0};
  static inline std::atomic<int> frees{0};
  alignas(16) static inline unsigned char storage[64];
  ~SelfCounted() { ++destructions; }
  static void* operator new(std::size_t) { return storage; }
  static void operator delete(void*) { ++frees; }
};

struct ReleaseForkTag {};
struct ThrowingInsertTag {};

} // namespace

// Out of line, so that the compiler does not pair a new expression with the
// free() inside.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (failAllocations) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

// A thread that is not yet in the id's set of threads stores its first
// element; joining the set fails for lack of memory. The element must be
// destroyed once: by reset's clean-up, not again at thread exit.
TEST(ThreadLocal, ResetWhoseSetInsertThrowsDestroysTheElementOnce) {
  ThreadLocalPtr<SelfCounted, ThrowingInsertTag> p;
  std::thread([&] {
    EXPECT_EQ(p.get(), nullptr); // reserves this thread's slots
    auto* element = new SelfCounted;
    failAllocations = true;
    EXPECT_THROW(p.reset(element), std::bad_alloc);
    failAllocations = false;
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(SelfCounted::destructions.load(), 1);
  }).join();
  EXPECT_EQ(SelfCounted::destructions.load(), 1);
  EXPECT_EQ(SelfCounted::frees.load(), 1);
}

// release() reads the id's set under its lock; a fork taken while another
// thread holds that lock must not leave the child waiting for it.
TEST(ThreadLocal, ForkWhileOtherThreadsReleaseLeavesAWorkingChild) {
  ThreadLocalPtr<Widget, ReleaseForkTag> p;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      p.reset(new Widget());
      delete p.release();
      ++ready;
      while (!stop.load(std::memory_order_relaxed)) {
        EXPECT_EQ(p.release(), nullptr);
      }
    });
  }
  while (ready < 4) {
    std::this_thread::sleep_for(1ms);
  }
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's fork handler has rebuilt the sets; using one must work.
      p.reset(new Widget(7));
      _exit(p->value == 7 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child of fork " << round << " hung";
      break;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
}

// Our baton, LIFO semaphore and distributed mutex beside the standard
// library's semaphores and mutex, on identical work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include <zelko/synchronization/Baton.h>
#include <zelko/synchronization/DistributedMutex.h>
#include <zelko/synchronization/LifoSem.h>

using namespace zelko;

// Two threads hand a token back and forth; one iteration is one round trip.
static void BM_Ours_BatonPingPong(benchmark::State& state) {
  Baton<> ping, pong;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (true) {
      ping.wait();
      ping.reset();
      if (stop.load(std::memory_order_relaxed)) {
        return;
      }
      pong.post();
    }
  });
  for (auto _ : state) {
    ping.post();
    pong.wait();
    pong.reset();
  }
  stop.store(true);
  ping.post();
  peer.join();
}
BENCHMARK(BM_Ours_BatonPingPong)->UseRealTime();

static void BM_Anchor_BinarySemaphorePingPong(benchmark::State& state) {
  std::binary_semaphore ping(0), pong(0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (true) {
      ping.acquire();
      if (stop.load(std::memory_order_relaxed)) {
        return;
      }
      pong.release();
    }
  });
  for (auto _ : state) {
    ping.release();
    pong.acquire();
  }
  stop.store(true);
  ping.release();
  peer.join();
}
BENCHMARK(BM_Anchor_BinarySemaphorePingPong)->UseRealTime();

static void BM_Ours_LifoSemPingPong(benchmark::State& state) {
  LifoSem ping, pong;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (true) {
      ping.wait();
      if (stop.load(std::memory_order_relaxed)) {
        return;
      }
      pong.post();
    }
  });
  for (auto _ : state) {
    ping.post();
    pong.wait();
  }
  stop.store(true);
  ping.post();
  peer.join();
}
BENCHMARK(BM_Ours_LifoSemPingPong)->UseRealTime();

static void BM_Anchor_CountingSemaphorePingPong(benchmark::State& state) {
  std::counting_semaphore<> ping(0), pong(0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (true) {
      ping.acquire();
      if (stop.load(std::memory_order_relaxed)) {
        return;
      }
      pong.release();
    }
  });
  for (auto _ : state) {
    ping.release();
    pong.acquire();
  }
  stop.store(true);
  ping.release();
  peer.join();
}
BENCHMARK(BM_Anchor_CountingSemaphorePingPong)->UseRealTime();

// Uncontended post then wait on one thread.
static void BM_Ours_LifoSemPostWait(benchmark::State& state) {
  LifoSem sem;
  for (auto _ : state) {
    sem.post();
    sem.wait();
  }
}
BENCHMARK(BM_Ours_LifoSemPostWait);

static void BM_Anchor_CountingSemaphorePostWait(benchmark::State& state) {
  std::counting_semaphore<> sem(0);
  for (auto _ : state) {
    sem.release();
    sem.acquire();
  }
}
BENCHMARK(BM_Anchor_CountingSemaphorePostWait);

// Every thread increments one shared counter under the lock, back to back:
// the smallest critical section, all contention.
static DistributedMutex gDMutex;
static std::mutex gStdMutex;
static long gCounter = 0;

static void BM_Ours_DistributedMutexLock_1Line(benchmark::State& state) {
  for (auto _ : state) {
    auto p = gDMutex.lock();
    benchmark::DoNotOptimize(++gCounter);
    gDMutex.unlock(p);
  }
}
BENCHMARK(BM_Ours_DistributedMutexLock_1Line)->ThreadRange(1, 8)->UseRealTime();

static void BM_Ours_DistributedMutexCombine_1Line(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(gDMutex.lock_combine([] { return ++gCounter; }));
  }
}
BENCHMARK(BM_Ours_DistributedMutexCombine_1Line)->ThreadRange(1, 8)->UseRealTime();

static void BM_Anchor_StdMutexLock_1Line(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard g(gStdMutex);
    benchmark::DoNotOptimize(++gCounter);
  }
}
BENCHMARK(BM_Anchor_StdMutexLock_1Line)->ThreadRange(1, 8)->UseRealTime();

// A critical section that updates four cache lines of shared data, with
// private work between acquisitions, as a queue or a pool's bookkeeping
// would: kWork rounds of a multiply-add chain (48 rounds take about 40 ns
// here, 512 about 0.6 us).
namespace {
struct alignas(64) Line {
  long v = 0;
};
Line gShared[4];

template <int kWork>
long privateWork(long seed) {
  for (int i = 0; i < kWork; ++i) {
    seed = seed * 6364136223846793005L + 1442695040888963407L;
    benchmark::DoNotOptimize(seed);
  }
  return seed;
}

long touchFourLines() {
  long sum = 0;
  for (auto& l : gShared) {
    sum += ++l.v;
  }
  return sum;
}
} // namespace

template <int kWork>
static void BM_Ours_DistributedMutexLock_4Lines_Work(benchmark::State& state) {
  long seed = state.thread_index();
  for (auto _ : state) {
    seed = privateWork<kWork>(seed);
    auto p = gDMutex.lock();
    benchmark::DoNotOptimize(touchFourLines());
    gDMutex.unlock(p);
  }
}

template <int kWork>
static void BM_Ours_DistributedMutexCombine_4Lines_Work(benchmark::State& state) {
  long seed = state.thread_index();
  for (auto _ : state) {
    seed = privateWork<kWork>(seed);
    benchmark::DoNotOptimize(gDMutex.lock_combine([] { return touchFourLines(); }));
  }
}

template <int kWork>
static void BM_Anchor_StdMutexLock_4Lines_Work(benchmark::State& state) {
  long seed = state.thread_index();
  for (auto _ : state) {
    seed = privateWork<kWork>(seed);
    std::lock_guard g(gStdMutex);
    benchmark::DoNotOptimize(touchFourLines());
  }
}

BENCHMARK_TEMPLATE(BM_Ours_DistributedMutexLock_4Lines_Work, 48)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Ours_DistributedMutexCombine_4Lines_Work, 48)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Anchor_StdMutexLock_4Lines_Work, 48)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Ours_DistributedMutexLock_4Lines_Work, 512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Ours_DistributedMutexCombine_4Lines_Work, 512)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Anchor_StdMutexLock_4Lines_Work, 512)->ThreadRange(1, 8)->UseRealTime();

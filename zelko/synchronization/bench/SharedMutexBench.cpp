// Read-mostly locking: every thread takes the shared lock for a read and,
// once in 1000 operations, the exclusive lock for a write. Ours beside the
// standard shared mutex and the POSIX reader-writer lock, same loop.
#include <zelko/synchronization/SharedMutex.h>

#include <pthread.h>

#include <shared_mutex>

#include <benchmark/benchmark.h>

namespace {

struct PthreadRw {
  pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
  void lock_shared() { pthread_rwlock_rdlock(&rw); }
  void unlock_shared() { pthread_rwlock_unlock(&rw); }
  void lock() { pthread_rwlock_wrlock(&rw); }
  void unlock() { pthread_rwlock_unlock(&rw); }
};

template <typename Mutex>
struct Shared {
  alignas(64) Mutex mutex;
  alignas(64) long value = 0;
};

template <typename Mutex>
void readMostly(benchmark::State& state) {
  static Shared<Mutex> shared;
  long sum = 0;
  unsigned op = static_cast<unsigned>(state.thread_index()) * 7;
  for (auto _ : state) {
    if (++op % 1000 == 0) {
      shared.mutex.lock();
      ++shared.value;
      shared.mutex.unlock();
    } else {
      shared.mutex.lock_shared();
      sum += shared.value;
      shared.mutex.unlock_shared();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

template <typename Mutex>
void readOnlyTokens(benchmark::State& state) {
  static Shared<Mutex> shared;
  long sum = 0;
  for (auto _ : state) {
    zelko::SharedMutexToken token;
    shared.mutex.lock_shared(token);
    sum += shared.value;
    shared.mutex.unlock_shared(token);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void applyThreads(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2, 4, 8, 14}) {
    b->Threads(t);
  }
  b->UseRealTime();
}

} // namespace

BENCHMARK(readMostly<zelko::SharedMutex>)->Name("BM_Ours/SharedMutex/read_mostly")->Apply(applyThreads);
BENCHMARK(readMostly<std::shared_mutex>)->Name("BM_Anchor/std_shared_mutex/read_mostly")->Apply(applyThreads);
BENCHMARK(readMostly<PthreadRw>)->Name("BM_Anchor/pthread_rwlock/read_mostly")->Apply(applyThreads);
BENCHMARK(readOnlyTokens<zelko::SharedMutex>)->Name("BM_Ours/SharedMutex/read_only_token")->Apply(applyThreads);

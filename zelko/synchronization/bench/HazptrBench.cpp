// Hazard pointers beside std::shared_ptr on the same object: protecting and
// releasing a pointer read from a shared atomic (against an atomic load of a
// shared_ptr), and retiring objects until they are reclaimed (against
// replacing the object in an atomic shared_ptr, which frees the old one).
// Each from 1 and from 15 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include <zelko/synchronization/Hazptr.h>

using namespace zelko;

namespace {

struct Payload : hazptr_obj_base<Payload> {
  explicit Payload(int v) : value(v) {}
  int value;
};

std::atomic<Payload*> gHazSource{new Payload(1)};
std::atomic<std::shared_ptr<Payload>> gSharedSource{std::make_shared<Payload>(1)};

} // namespace

static void BM_Ours_ProtectReset(benchmark::State& state) {
  auto h = make_hazard_pointer();
  int sum = 0;
  for (auto _ : state) {
    Payload* p = h.protect(gHazSource);
    sum += p->value;
    h.reset_protection();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

static void BM_Anchor_SharedPtrAtomicLoad(benchmark::State& state) {
  int sum = 0;
  for (auto _ : state) {
    std::shared_ptr<Payload> p = gSharedSource.load();
    sum += p->value;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

static void BM_Ours_RetireReclaim(benchmark::State& state) {
  for (auto _ : state) {
    (new Payload(2))->retire();
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_Anchor_SharedPtrReplace(benchmark::State& state) {
  for (auto _ : state) {
    gSharedSource.store(std::make_shared<Payload>(2));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ours_ProtectReset)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_Anchor_SharedPtrAtomicLoad)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_Ours_RetireReclaim)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_Anchor_SharedPtrReplace)->Threads(1)->Threads(15)->UseRealTime();

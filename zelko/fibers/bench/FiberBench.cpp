// One fiber switch round trip (into the fiber and back): our fiber yielding
// to its manager beside a Boost.Context fiber resumed and suspending. The
// second of ours runs the fiber under a request context of its own, which
// the manager swaps in and out on every switch.
#include <benchmark/benchmark.h>

#include <boost/context/fiber.hpp>

#include <zelko/fibers/FiberManager.h>
#include <zelko/io/async/Request.h>

namespace ctx = boost::context;

namespace {

void yieldRoundTrips(benchmark::State& state, std::shared_ptr<zelko::RequestContext> fiberContext) {
  auto controller = std::make_unique<zelko::fibers::SimpleLoopController>();
  auto* loop = controller.get();
  zelko::fibers::FiberManager::Options options;
  options.stackSize = 64 * 1024;
  zelko::fibers::FiberManager fm(std::move(controller), options);
  {
    zelko::RequestContextScopeGuard taskContext(std::move(fiberContext));
    fm.addTask([&] {
      auto* self = zelko::fibers::FiberManager::getCurrentFiberManager();
      for (auto _ : state) {
        self->yield();
      }
    });
  }
  loop->loop();
}

void BM_Ours_FiberYieldRoundTrip(benchmark::State& state) { yieldRoundTrips(state, nullptr); }
BENCHMARK(BM_Ours_FiberYieldRoundTrip);

void BM_Ours_FiberYieldRoundTripOwnRequestContext(benchmark::State& state) {
  yieldRoundTrips(state, std::make_shared<zelko::RequestContext>());
}
BENCHMARK(BM_Ours_FiberYieldRoundTripOwnRequestContext);

void BM_Anchor_BoostContextFiberRoundTrip(benchmark::State& state) {
  bool done = false;
  ctx::fiber f{std::allocator_arg, ctx::fixedsize_stack(64 * 1024), [&done](ctx::fiber&& main) {
                 while (!done) {
                   main = std::move(main).resume();
                 }
                 return std::move(main);
               }};
  for (auto _ : state) {
    f = std::move(f).resume();
  }
  done = true;
  f = std::move(f).resume();
}
BENCHMARK(BM_Anchor_BoostContextFiberRoundTrip);

} // namespace

BENCHMARK_MAIN();

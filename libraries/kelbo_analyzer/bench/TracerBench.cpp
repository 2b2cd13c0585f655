// One tracer scope with no session and with a tracing session, beside the
// pair of steady-clock reads that a scope needs at the least.
#include <chrono>

#include <benchmark/benchmark.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>

namespace {

using namespace kelbo::analyzer;

void BM_Ours_TracerScope_Off(benchmark::State& state) {
  (void)detail::stopSession();
  for (auto _ : state) {
    Tracer t("Frame");
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_Ours_TracerScope_Off)->Name("BM_Ours/TracerScope/off");

void BM_Ours_TracerScope_On(benchmark::State& state) {
  enableTracing(true, false, false);
  std::size_t recorded = 0;
  for (auto _ : state) {
    Tracer t("Frame");
    benchmark::DoNotOptimize(&t);
    // Drop the log now and then so the queue stays in cache-sized pieces.
    if (++recorded == 1 << 16) {
      state.PauseTiming();
      enableTracing(true, false, false);
      recorded = 0;
      state.ResumeTiming();
    }
  }
  (void)detail::stopSession();
}
BENCHMARK(BM_Ours_TracerScope_On)->Name("BM_Ours/TracerScope/on");

void BM_Anchor_SteadyClockPair(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(start);
    auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stop);
  }
}
BENCHMARK(BM_Anchor_SteadyClockPair)->Name("BM_Anchor/SteadyClockPair");

} // namespace

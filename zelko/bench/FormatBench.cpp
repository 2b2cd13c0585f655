// sformat beside fmt::format on the same format strings and arguments.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <zelko/Format.h>

namespace {

void BM_Ours_Sformat_Mixed5Args(benchmark::State& state) {
  std::string const name = "sensor-left";
  for (auto _ : state) {
    auto s = zelko::sformat("{} read {} samples at {:.2f} Hz ({:>8}) id={:#x}", name, 12345, 999.5,
                            "ok", 0xbeef);
    benchmark::DoNotOptimize(s.data());
  }
}
void BM_Anchor_FmtFormat_Mixed5Args(benchmark::State& state) {
  std::string const name = "sensor-left";
  for (auto _ : state) {
    auto s = fmt::format("{} read {} samples at {:.2f} Hz ({:>8}) id={:#x}", name, 12345, 999.5,
                         "ok", 0xbeef);
    benchmark::DoNotOptimize(s.data());
  }
}
void BM_Ours_Sformat_Plain2Args(benchmark::State& state) {
  for (auto _ : state) {
    auto s = zelko::sformat("key={} value={}", "abc", 42);
    benchmark::DoNotOptimize(s.data());
  }
}
void BM_Anchor_FmtFormat_Plain2Args(benchmark::State& state) {
  for (auto _ : state) {
    auto s = fmt::format("key={} value={}", "abc", 42);
    benchmark::DoNotOptimize(s.data());
  }
}

BENCHMARK(BM_Ours_Sformat_Mixed5Args);
BENCHMARK(BM_Anchor_FmtFormat_Mixed5Args);
BENCHMARK(BM_Ours_Sformat_Plain2Args);
BENCHMARK(BM_Anchor_FmtFormat_Plain2Args);

} // namespace

// Splitting at a character: ours beside a string_view::find loop and
// absl::StrSplit, on the same comma-separated text.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <absl/strings/str_split.h>
#include <benchmark/benchmark.h>

#include <zelko/String.h>

namespace {

std::string makeText(std::size_t size, std::size_t avgField) {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < size) {
    s.push_back(rng() % avgField == 0 ? ',' : static_cast<char>('a' + rng() % 26));
  }
  return s;
}

void BM_Ours_Split(benchmark::State& state) {
  auto const text = makeText(static_cast<std::size_t>(state.range(0)), 16);
  std::vector<zelko::StringPiece> out;
  for (auto _ : state) {
    out.clear();
    zelko::split(',', text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations() * text.size()));
}
void BM_Anchor_FindLoop(benchmark::State& state) {
  auto const text = makeText(static_cast<std::size_t>(state.range(0)), 16);
  std::vector<std::string_view> out;
  for (auto _ : state) {
    out.clear();
    std::string_view sv(text);
    std::size_t start = 0;
    for (;;) {
      auto const pos = sv.find(',', start);
      if (pos == std::string_view::npos) {
        out.push_back(sv.substr(start));
        break;
      }
      out.push_back(sv.substr(start, pos - start));
      start = pos + 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations() * text.size()));
}
void BM_Anchor_AbslStrSplit(benchmark::State& state) {
  auto const text = makeText(static_cast<std::size_t>(state.range(0)), 16);
  std::vector<std::string_view> out;
  for (auto _ : state) {
    out.clear();
    for (absl::string_view piece : absl::StrSplit(text, ',')) {
      out.emplace_back(piece.data(), piece.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations() * text.size()));
}

BENCHMARK(BM_Ours_Split)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Anchor_FindLoop)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Anchor_AbslStrSplit)->Arg(64)->Arg(4096)->Arg(1 << 20);

} // namespace

// basic_zqstring beside std::string: append and copy at several sizes.
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include <zelko/ZqString.h>

namespace {

template <class S>
void appendChars(benchmark::State& state) {
  auto const n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    S s;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(static_cast<char>('a' + i % 26));
    }
    benchmark::DoNotOptimize(s.data());
  }
}
template <class S>
void appendPieces(benchmark::State& state) {
  auto const n = static_cast<std::size_t>(state.range(0));
  char const piece[] = "0123456789abcdef";
  for (auto _ : state) {
    S s;
    for (std::size_t i = 0; i < n / 16; ++i) {
      s.append(piece, 16);
    }
    benchmark::DoNotOptimize(s.data());
  }
}
template <class S>
void copy(benchmark::State& state) {
  S const src(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    S c = src;
    // Read-only access: the non-const data() of a shared string unshares it.
    benchmark::DoNotOptimize(std::as_const(c).data());
  }
}

void BM_Ours_PushBack(benchmark::State& s) { appendChars<zelko::zqstring>(s); }
void BM_Anchor_PushBack(benchmark::State& s) { appendChars<std::string>(s); }
void BM_Ours_Append16(benchmark::State& s) { appendPieces<zelko::zqstring>(s); }
void BM_Anchor_Append16(benchmark::State& s) { appendPieces<std::string>(s); }
void BM_Ours_Copy(benchmark::State& s) { copy<zelko::zqstring>(s); }
void BM_Anchor_Copy(benchmark::State& s) { copy<std::string>(s); }

BENCHMARK(BM_Ours_PushBack)->Arg(16)->Arg(200)->Arg(4096);
BENCHMARK(BM_Anchor_PushBack)->Arg(16)->Arg(200)->Arg(4096);
BENCHMARK(BM_Ours_Append16)->Arg(16)->Arg(200)->Arg(4096);
BENCHMARK(BM_Anchor_Append16)->Arg(16)->Arg(200)->Arg(4096);
BENCHMARK(BM_Ours_Copy)->Arg(16)->Arg(200)->Arg(4096);
BENCHMARK(BM_Anchor_Copy)->Arg(16)->Arg(200)->Arg(4096);

} // namespace

// Text <-> number conversions beside their anchors on identical input.
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fast_float/fast_float.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <zelko/Conv.h>

namespace {

std::vector<std::string> intTexts(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(std::to_string(static_cast<int>(rng() % 2000000000) - 1000000000));
  }
  return v;
}

std::vector<std::string> doubleTexts(std::size_t n) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(fmt::format("{}", dist(rng)));
  }
  return v;
}

std::vector<double> doubles(std::size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(dist(rng));
  }
  return v;
}

std::vector<std::int64_t> ints(std::size_t n) {
  std::mt19937_64 rng(4);
  std::vector<std::int64_t> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 60));
  }
  return v;
}

constexpr std::size_t kN = 1024;

// Parses every text with `parse` and sums the results, so nothing is elided.
template <typename T, typename Parse>
void parseLoop(benchmark::State& state, std::vector<std::string> const& texts, Parse parse) {
  for (auto _ : state) {
    T sum = 0;
    for (auto const& t : texts) {
      sum += parse(t);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * texts.size()));
}

// Appends every value's text to one string with `append`.
template <typename V, typename Append>
void printLoop(benchmark::State& state, std::vector<V> const& values, Append append) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      append(v, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * values.size()));
}

template <typename T>
T fromChars(std::string const& t) {
  T v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

template <typename V, std::size_t N>
void toCharsAppend(V v, std::string& out) {
  char buf[N];
  auto r = std::to_chars(buf, buf + N, v);
  out.append(buf, r.ptr);
}

template <typename V>
void fmtAppend(V v, std::string& out) {
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), v);
}

template <typename V>
void zelkoAppend(V v, std::string& out) {
  zelko::toAppend(v, &out);
}

void BM_Ours_ToInt_1024(benchmark::State& state) {
  parseLoop<long>(state, intTexts(kN), [](std::string const& t) { return zelko::to<int>(t); });
}
void BM_Anchor_FromCharsInt_1024(benchmark::State& state) {
  parseLoop<long>(state, intTexts(kN), fromChars<int>);
}
void BM_Ours_ToDouble_1024(benchmark::State& state) {
  parseLoop<double>(state, doubleTexts(kN), [](std::string const& t) { return zelko::to<double>(t); });
}
void BM_Anchor_FastFloat_1024(benchmark::State& state) {
  parseLoop<double>(state, doubleTexts(kN), [](std::string const& t) {
    double v = 0;
    fast_float::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  });
}
void BM_Anchor_FromCharsDouble_1024(benchmark::State& state) {
  parseLoop<double>(state, doubleTexts(kN), fromChars<double>);
}

void BM_Ours_IntToText_1024(benchmark::State& state) {
  printLoop(state, ints(kN), zelkoAppend<std::int64_t>);
}
void BM_Anchor_ToCharsInt_1024(benchmark::State& state) {
  printLoop(state, ints(kN), toCharsAppend<std::int64_t, 24>);
}
void BM_Anchor_FmtFormatToInt_1024(benchmark::State& state) {
  printLoop(state, ints(kN), fmtAppend<std::int64_t>);
}
void BM_Ours_DoubleToText_1024(benchmark::State& state) {
  printLoop(state, doubles(kN), zelkoAppend<double>);
}
void BM_Anchor_ToCharsDouble_1024(benchmark::State& state) {
  printLoop(state, doubles(kN), toCharsAppend<double, 32>);
}
void BM_Anchor_FmtFormatToDouble_1024(benchmark::State& state) {
  printLoop(state, doubles(kN), fmtAppend<double>);
}

BENCHMARK(BM_Ours_ToInt_1024);
BENCHMARK(BM_Anchor_FromCharsInt_1024);
BENCHMARK(BM_Ours_ToDouble_1024);
BENCHMARK(BM_Anchor_FastFloat_1024);
BENCHMARK(BM_Anchor_FromCharsDouble_1024);
BENCHMARK(BM_Ours_IntToText_1024);
BENCHMARK(BM_Anchor_ToCharsInt_1024);
BENCHMARK(BM_Anchor_FmtFormatToInt_1024);
BENCHMARK(BM_Ours_DoubleToText_1024);
BENCHMARK(BM_Anchor_ToCharsDouble_1024);
BENCHMARK(BM_Anchor_FmtFormatToDouble_1024);

} // namespace

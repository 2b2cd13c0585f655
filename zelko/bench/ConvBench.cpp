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

void BM_Ours_ToInt_1024(benchmark::State& state) {
  auto const texts = intTexts(kN);
  for (auto _ : state) {
    long sum = 0;
    for (auto const& t : texts) {
      sum += zelko::to<int>(t);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_FromCharsInt_1024(benchmark::State& state) {
  auto const texts = intTexts(kN);
  for (auto _ : state) {
    long sum = 0;
    for (auto const& t : texts) {
      int v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}

void BM_Ours_ToDouble_1024(benchmark::State& state) {
  auto const texts = doubleTexts(kN);
  for (auto _ : state) {
    double sum = 0;
    for (auto const& t : texts) {
      sum += zelko::to<double>(t);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_FastFloat_1024(benchmark::State& state) {
  auto const texts = doubleTexts(kN);
  for (auto _ : state) {
    double sum = 0;
    for (auto const& t : texts) {
      double v = 0;
      fast_float::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_FromCharsDouble_1024(benchmark::State& state) {
  auto const texts = doubleTexts(kN);
  for (auto _ : state) {
    double sum = 0;
    for (auto const& t : texts) {
      double v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}

void BM_Ours_IntToText_1024(benchmark::State& state) {
  auto const values = ints(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      zelko::toAppend(v, &out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_ToCharsInt_1024(benchmark::State& state) {
  auto const values = ints(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), v);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_FmtFormatToInt_1024(benchmark::State& state) {
  auto const values = ints(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), v);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}

void BM_Ours_DoubleToText_1024(benchmark::State& state) {
  auto const values = doubles(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      zelko::toAppend(v, &out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_ToCharsDouble_1024(benchmark::State& state) {
  auto const values = doubles(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof(buf), v);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
}
void BM_Anchor_FmtFormatToDouble_1024(benchmark::State& state) {
  auto const values = doubles(kN);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (auto v : values) {
      fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), v);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations() * kN));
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

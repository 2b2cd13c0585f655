// JSON reading and writing of 1 MB and 20 MB documents (objects, arrays,
// integers, doubles, strings with escapes, nesting 60 deep), ours beside two
// anchors on the same text: RapidJSON's DOM and nlohmann-json.
#include <cstdint>
#include <random>
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <zelko/Conv.h>
#include <zelko/json/json.h>

namespace {

std::string makeDocument(std::size_t targetBytes) {
  std::mt19937_64 rng(42);
  std::string doc = "[";
  int record = 0;
  while (doc.size() < targetBytes) {
    if (record != 0) {
      doc += ',';
    }
    doc += "{\"id\":";
    zelko::toAppend(record, &doc);
    doc += ",\"name\":\"record \\\"";
    zelko::toAppend(record, &doc);
    doc += "\\\" with\\ttabs, \\\\slashes\\\\ and caf\xC3\xA9 \\u00e9\\n\",\"score\":";
    zelko::toAppend(static_cast<double>(rng() % 1000000) / 997.0, &doc);
    doc += ",\"big\":";
    zelko::toAppend(static_cast<std::int64_t>(rng() >> 2), &doc);
    doc += ",\"values\":[";
    for (int i = 0; i < 8; ++i) {
      if (i != 0) {
        doc += ',';
      }
      zelko::toAppend(static_cast<double>(static_cast<std::int32_t>(rng())) * 1e-3, &doc);
    }
    doc += "],\"flags\":[true,false,null],\"tags\":{\"kind\":\"sample\",\"group\":\"g";
    zelko::toAppend(record % 17, &doc);
    doc += "\",\"plain\":\"an ordinary ascii string that needs no escaping at all\"}";
    if (record % 50 == 0) {
      doc += ",\"deep\":";
      for (int i = 0; i < 60; ++i) {
        doc += i % 2 == 0 ? "[" : "{\"d\":";
      }
      doc += "0";
      for (int i = 59; i >= 0; --i) {
        doc += i % 2 == 0 ? "]" : "}";
      }
    }
    doc += '}';
    ++record;
  }
  doc += ']';
  return doc;
}

std::string const& document(std::size_t mb) {
  static std::string const one = makeDocument(1u << 20);
  static std::string const twenty = makeDocument(20u << 20);
  return mb == 1 ? one : twenty;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Page faults of the process so far: a large parse costs as much in faults
// on fresh memory as in reading the text.
long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void setFaults(benchmark::State& state, long before) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(pageFaults() - before), benchmark::Counter::kAvgIterations);
}

void oursParse(benchmark::State& state, std::size_t mb) {
  auto const& text = document(mb);
  long const faults = pageFaults();
  for (auto _ : state) {
    zelko::dynamic d = zelko::parseJson(text);
    benchmark::DoNotOptimize(d);
  }
  setFaults(state, faults);
  setBytes(state, text.size());
}

void rapidParse(benchmark::State& state, std::size_t mb) {
  auto const& text = document(mb);
  long const faults = pageFaults();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) {
      state.SkipWithError("rapidjson parse error");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  setFaults(state, faults);
  setBytes(state, text.size());
}

void nlohmannParse(benchmark::State& state, std::size_t mb) {
  auto const& text = document(mb);
  long const faults = pageFaults();
  for (auto _ : state) {
    auto d = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(d);
  }
  setFaults(state, faults);
  setBytes(state, text.size());
}

void oursSerialize(benchmark::State& state, std::size_t mb) {
  auto const d = zelko::parseJson(document(mb));
  std::size_t bytes = 0;
  long const faults = pageFaults();
  for (auto _ : state) {
    std::string out = zelko::toJson(d);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setFaults(state, faults);
  setBytes(state, bytes);
}

void rapidSerialize(benchmark::State& state, std::size_t mb) {
  rapidjson::Document d;
  auto const& text = document(mb);
  d.Parse(text.data(), text.size());
  std::size_t bytes = 0;
  long const faults = pageFaults();
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  setFaults(state, faults);
  setBytes(state, bytes);
}

void nlohmannSerialize(benchmark::State& state, std::size_t mb) {
  auto const d = nlohmann::json::parse(document(mb));
  std::size_t bytes = 0;
  long const faults = pageFaults();
  for (auto _ : state) {
    std::string out = d.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setFaults(state, faults);
  setBytes(state, bytes);
}

int registerAll() {
  for (std::size_t mb : {1u, 20u}) {
    std::string const size = std::to_string(mb) + "MB";
    benchmark::RegisterBenchmark(("BM_Ours/parse/" + size).c_str(), oursParse, mb)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Anchor/rapidjson/parse/" + size).c_str(), rapidParse, mb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Anchor/nlohmann/parse/" + size).c_str(), nlohmannParse, mb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Ours/serialize/" + size).c_str(), oursSerialize, mb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Anchor/rapidjson/serialize/" + size).c_str(), rapidSerialize, mb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Anchor/nlohmann/serialize/" + size).c_str(), nlohmannSerialize, mb)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

int const registered = registerAll();

} // namespace

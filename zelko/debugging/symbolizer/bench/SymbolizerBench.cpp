// Addresses symbolized per second (function, file, line and inlined calls)
// on the same addresses of a -g -O2 fixture built by g++ (with an address
// range table) and by clang (without one): ours with cold caches (file opened
// and every address looked up), with the file cached, with the symbol cache
// warm, and binutils' addr2line given the whole batch in one run.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zelko/debugging/symbolizer/Dwarf.h>
#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/SymbolCache.h>
#include <zelko/debugging/symbolizer/Symbolizer.h>

using namespace zelko;
using namespace zelko::symbolizer;

namespace {

std::string fixture(const std::string& variant) {
  return std::string(VESK_BENCH_BINARY_DIR) + "/zelko/symbolizer_fixtures/" + variant + "/InlineChain";
}

// Every byte of the fixture's own functions.
std::vector<uint64_t> addresses(const std::string& variant) {
  std::vector<uint64_t> out;
  ElfFile elf;
  if (elf.openNoThrow(fixture(variant).c_str()).status != ElfFile::kSuccess) {
    return out;
  }
  for (const char* name : {"main", "_Z8topLevelPVii", "_ZL12staticHelperPVii",
                           "_ZN7fixture6Widget3runEPVii"}) {
    auto sym = elf.getSymbolByName(name, {STT_FUNC});
    if (sym.second != nullptr) {
      for (uint64_t a = sym.second->st_value; a < sym.second->st_value + sym.second->st_size; ++a) {
        out.push_back(a);
      }
    }
  }
  return out;
}

void lookup(ElfCacheBase& cache, const ElfFile& elf, uint64_t addr, SymbolizedFrames& out) {
  SymbolizedFrame inlineFrames[kMaxInlineFramesPerAddress];
  SymbolizedFrame frame;
  frame.found = true;
  frame.addr = addr;
  frame.name = elf.getSymbolName(elf.getDefinitionByAddress(addr));
  Dwarf(&cache, &elf).findAddress(addr, LocationInfoMode::THOROUGH_WITH_INLINE, frame,
                                  Range<SymbolizedFrame*>(inlineFrames, kMaxInlineFramesPerAddress));
  out.clear();
  for (auto& f : inlineFrames) {
    if (!f.found) {
      break;
    }
    out.push_back(f);
  }
  out.push_back(frame);
}

void BM_Ours_Cold(benchmark::State& state, const std::string& variant) {
  const auto addrs = addresses(variant);
  SymbolizedFrames out;
  for (auto _ : state) {
    ElfCache cache;
    auto elf = cache.getFile(StringPiece(fixture(variant)));
    for (uint64_t a : addrs) {
      lookup(cache, *elf, a, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
}

void BM_Ours_FileCached(benchmark::State& state, const std::string& variant) {
  const auto addrs = addresses(variant);
  ElfCache cache;
  auto elf = cache.getFile(StringPiece(fixture(variant)));
  SymbolizedFrames out;
  for (auto _ : state) {
    for (uint64_t a : addrs) {
      lookup(cache, *elf, a, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
}

void BM_Ours_Warm(benchmark::State& state, const std::string& variant) {
  const auto addrs = addresses(variant);
  ElfCache cache;
  auto elf = cache.getFile(StringPiece(fixture(variant)));
  auto symbols = makeLruSymbolCache(addrs.size() + 1);
  SymbolizedFrames out;
  for (uint64_t a : addrs) {
    lookup(cache, *elf, a, out);
    symbols->set(a, SymbolizedFrames(out));
  }
  for (auto _ : state) {
    for (uint64_t a : addrs) {
      if (!symbols->find(a, out)) {
        lookup(cache, *elf, a, out);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
}

void BM_Anchor_Addr2Line(benchmark::State& state, const std::string& variant) {
  const auto addrs = addresses(variant);
  std::string cmd = "addr2line -f -i -C -e '" + fixture(variant) + "'";
  char hex[32];
  for (uint64_t a : addrs) {
    std::snprintf(hex, sizeof(hex), " 0x%llx", static_cast<unsigned long long>(a));
    cmd += hex;
  }
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    size_t total = 0;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
      total += n;
    }
    ::pclose(p);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
}
const bool registered = [] {
  for (std::string variant : {"gcc-dwarf5", "clang-dwarf5"}) {
    std::string suffix = "/addresses:" + variant;
    benchmark::RegisterBenchmark(("BM_Ours/ColdCaches" + suffix).c_str(), BM_Ours_Cold, variant);
    benchmark::RegisterBenchmark(("BM_Ours/FileCached" + suffix).c_str(), BM_Ours_FileCached, variant);
    benchmark::RegisterBenchmark(("BM_Ours/WarmSymbolCache" + suffix).c_str(), BM_Ours_Warm, variant);
    benchmark::RegisterBenchmark(("BM_Anchor/Addr2Line" + suffix).c_str(), BM_Anchor_Addr2Line, variant)
        ->UseRealTime();
  }
  return true;
}();

} // namespace

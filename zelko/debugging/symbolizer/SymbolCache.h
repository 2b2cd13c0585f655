// Symbolization results remembered per absolute address: an LRU cache owned
// by one symbolizer, process-wide caches shared by every stack-trace string,
// and a cache that stores nothing.
//
//   auto cache = zelko::symbolizer::makeLruSymbolCache(1000);
//   SymbolizedFrames frames;
//   if (!cache->find(addr, frames)) { ...; cache->set(addr, std::move(frames)); }
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <zelko/debugging/symbolizer/SymbolizedFrame.h>

namespace zelko::symbolizer {

// The frames one address resolved to: inlined calls innermost first, then the
// frame of the function that holds the address.
using SymbolizedFrames = std::vector<SymbolizedFrame>;

class SymbolCacheBase {
 public:
  virtual ~SymbolCacheBase() = default;
  // On a hit copies the cached frames into `frames` and returns true; a miss
  // leaves `frames` alone.
  virtual bool find(uintptr_t address, SymbolizedFrames& frames) = 0;
  virtual void set(uintptr_t address, SymbolizedFrames&& frames) = 0;
};

// Capacity 0 never evicts.
std::unique_ptr<SymbolCacheBase> makeLruSymbolCache(size_t capacity);
std::unique_ptr<SymbolCacheBase> makeGenerationalSymbolCache(size_t capacity);
std::unique_ptr<SymbolCacheBase> makeNullSymbolCache();

// The process-wide cache of `mode`, sized by --zelko_symbolizer_symbol_cache_capacity
// at the first call (0: null caches). Never destroyed.
SymbolCacheBase& getSharedSymbolCache(LocationInfoMode mode);

} // namespace zelko::symbolizer

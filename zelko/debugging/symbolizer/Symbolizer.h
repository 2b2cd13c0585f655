// Turns captured return addresses into symbolized frames: function name from
// the ELF symbol table (or the debugging information), source file and line,
// and optionally the chain of inlined calls.
//
//   zelko::symbolizer::Symbolizer s(nullptr, LocationInfoMode::THOROUGH);
//   FrameArray<100> fa;
//   fixFrameArray(fa, getStackTrace(fa.addresses, 100));
//   s.symbolize(fa);
//
// With a SignalSafeElfCache, no symbol cache and a mode other than
// THOROUGH_WITH_INLINE, symbolize() allocates nothing: the crash report runs
// it inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelko/Range.h>
#include <zelko/debugging/symbolizer/SymbolizedFrame.h>

namespace zelko::symbolizer {

class ElfCacheBase;
class ElfCache;
class SymbolCacheBase;

constexpr size_t kMaxInlineFramesPerAddress = 20;

// The process-wide cache used when a symbolizer is given none.
ElfCache* defaultElfCache();

class Symbolizer {
 public:
  // A null cache selects defaultElfCache(); a non-zero symbolCacheSize makes
  // an owned LRU symbol cache of that capacity.
  explicit Symbolizer(ElfCacheBase* cache = nullptr,
                      LocationInfoMode mode = LocationInfoMode::QUICK, size_t symbolCacheSize = 0,
                      std::string exePath = "/proc/self/exe");
  // Uses a borrowed symbol cache.
  Symbolizer(ElfCacheBase* cache, LocationInfoMode mode, SymbolCacheBase& symbolCache,
             std::string exePath = "/proc/self/exe");
  ~Symbolizer();

  // Whether the dynamic loader's list of loaded objects can be read.
  static bool isAvailable();

  // Resolves addresses[i] into frames; frames past addresses.size() are room
  // for inline frames, which shift later frames right. Returns the number of
  // frames produced, or 0 when frames is shorter than addresses or the
  // loaded objects cannot be listed. Frames already found are kept.
  size_t symbolize(Range<const uintptr_t*> addresses, Range<SymbolizedFrame*> frames);

  template <size_t N>
  size_t symbolize(FrameArray<N>& fa) {
    return symbolize(Range<const uintptr_t*>(fa.addresses, fa.frameCount),
                     Range<SymbolizedFrame*>(fa.frames, N));
  }

 private:
  ElfCacheBase* const cache_;
  const LocationInfoMode mode_;
  const std::string exePath_;
  std::unique_ptr<SymbolCacheBase> ownedSymbolCache_;
  SymbolCacheBase* symbolCache_ = nullptr;
};

} // namespace zelko::symbolizer

// Source locations from DWARF debugging information (versions 2 to 5, split
// units included): for an address of one ELF file, its source file and line,
// the unit's main file, the function's name and the chain of inlined calls.
//
//   zelko::symbolizer::Dwarf dwarf(&elfCache, elfFile);
//   dwarf.findAddress(address, LocationInfoMode::THOROUGH, frame, {});
//
// Through a signal-safe ELF cache it allocates nothing (about 40 KB of stack
// per lookup) and takes no lock: it runs in the fatal-signal handler. Through
// the ordinary ELF cache it uses the file's lookup tables, which that cache
// builds on first use, instead of walking the data for every address; the
// answers are the same. Damaged debugging data gives no location, never a
// read outside the mapped file.
#pragma once

#include <cstdint>

#include <zelko/Function.h>
#include <zelko/Range.h>
#include <zelko/debugging/symbolizer/SymbolizedFrame.h>
#include <zelko/debugging/symbolizer/detail/DwarfUtil.h>

namespace zelko::symbolizer {

class ElfCacheBase;
namespace detail {
class DwarfIndex;
} // namespace detail

class Dwarf {
 public:
  // `elfCache` opens split-debug files; both must outlive the Dwarf.
  Dwarf(ElfCacheBase* elfCache, const ElfFile* elf);

  // Fills frame.location (and may replace frame.name with the debugging
  // name); in THOROUGH_WITH_INLINE mode fills leading `inlineFrames`, which
  // the caller offers as default frames. True when a line was found.
  bool findAddress(uintptr_t address, LocationInfoMode mode, SymbolizedFrame& frame,
                   Range<SymbolizedFrame*> inlineFrames = {},
                   FunctionRef<void(StringPiece)> eachParameterName = {}) const;

 private:
  ElfCacheBase* elfCache_;
  detail::DwarfIndex* index_;  // null: walk the data (signal-safe)
  DebugSections defaultDebugSections_;
};

} // namespace zelko::symbolizer

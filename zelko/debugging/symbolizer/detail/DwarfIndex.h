// Lookup tables for one ELF file's DWARF data, built on first use and kept
// by the ordinary (heap) ELF cache beside the file: the address-range table
// of .debug_aranges, the units' own address ranges, and per unit the
// functions' address ranges and its abbreviation table. They answer exactly
// what the walks of Dwarf::findAddress answer (the first matching tuple,
// unit or function in file order), in logarithmic time instead of a walk.
//
// Not for the fatal-signal path: building allocates and takes a lock. A
// signal-safe ELF cache offers no index, and the lookup walks the data.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zelko/Function.h>
#include <zelko/debugging/symbolizer/detail/DwarfLineNumberVM.h>
#include <zelko/debugging/symbolizer/detail/DwarfUtil.h>

namespace zelko::symbolizer::detail {

// Abbreviation codes above this are looked up by scanning the table.
constexpr uint64_t kMaxCachedAbbreviation = 1000;

// Address ranges, each naming a target and carrying its place in file order.
class AddressRangeTable {
 public:
  void add(uint64_t first, uint64_t last, uint64_t target, uint32_t order);
  // Sorts; call once after the last add.
  void finish();
  // The target of the earliest range (in file order) holding `address`.
  std::optional<uint64_t> earliest(uint64_t address) const;
  // The targets of all ranges holding `address`, in file order, each once.
  void allContaining(uint64_t address, std::vector<uint64_t>& out) const;
  size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    uint64_t first;
    uint64_t last;
    uint64_t target;
    uint32_t order;
  };
  template <typename F>
  void forEachContaining(uint64_t address, F&& f) const;

  std::vector<Entry> entries_;       // by first address
  std::vector<uint64_t> coverEnd_;   // the highest `last` up to each entry
};

// The functions of one unit (or its split unit) and its abbreviations.
struct UnitFunctionIndex {
  AddressRangeTable subprograms;  // target: the subprogram DIE's offset
  std::vector<DIEAbbreviation> abbreviations;  // entry k-1 holds code k
  bool usable = false;  // false: damaged or too large; walk instead
};

// The rows of one line program, by sequence, with the program's header read
// once (for file names).
struct LineTableIndex {
  struct Row {
    uint64_t address;
    uint64_t file;
    uint64_t line;
  };
  std::optional<DwarfLineNumberVM> vm;
  std::vector<Row> rows;                              // sequences one after another
  std::vector<std::pair<size_t, size_t>> sequences;   // [begin, end) into rows
  AddressRangeTable ranges;  // target: sequence number
  bool usable = false;       // false: a sequence whose addresses go back; run the program

  // What vm->findAddress answers: the row before the first row past
  // `address` in the first sequence that starts at or below it.
  bool find(uint64_t address, Path& file, uint64_t& line) const;
};

// A unit as getCompilationUnits reads it, with the main unit's abbreviations
// attached (first definition of each code, as a scan of the table finds it).
struct CachedUnits {
  CompilationUnits units;
  std::vector<DIEAbbreviation> mainAbbreviations;
};

class DwarfIndex {
 public:
  explicit DwarfIndex(const ElfFile* elf);
  DwarfIndex(const DwarfIndex&) = delete;
  DwarfIndex& operator=(const DwarfIndex&) = delete;

  const DebugSections& sections() const noexcept { return sections_; }

  // The unit that the first .debug_aranges tuple holding `address` names.
  std::optional<uint64_t> arangesUnit(uint64_t address);

  // Offsets of the units whose own pc attributes may hold `address`, in
  // .debug_info order; false when the units could not all be read (walk
  // them instead).
  bool unitsContaining(ElfCacheBase* elfCache, uint64_t address, std::vector<uint64_t>& out);

  // The unit at `unitOffset` (with its split unit when `split`), read on
  // first use through `elfCache`; a read that throws is not kept.
  const CachedUnits& units(ElfCacheBase* elfCache, uint64_t unitOffset, bool split);

  // The line rows of the unit at `unitOffset`, made by `build` on first use.
  const LineTableIndex& lines(uint64_t unitOffset, FunctionRef<void(LineTableIndex&)> build);

  // The function index of the unit at `unitOffset` (`split`: of its split
  // unit), made by `build` on first use.
  const UnitFunctionIndex& functions(uint64_t unitOffset, bool split,
                                     FunctionRef<void(UnitFunctionIndex&)> build);

 private:
  void buildUnits(ElfCacheBase* elfCache);

  DebugSections sections_;
  std::mutex mutex_;  // guards everything below; tables never change once built
  std::optional<AddressRangeTable> aranges_;
  std::optional<AddressRangeTable> units_;
  bool unitsUsable_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<UnitFunctionIndex>> functions_;
  std::unordered_map<uint64_t, std::unique_ptr<CachedUnits>> cachedUnits_;
  std::unordered_map<uint64_t, std::unique_ptr<LineTableIndex>> lines_;
};

// Reads the line program at `program` (of `sections`, file names relative to
// `compDir`) into `index`.
void buildLineTableIndex(StringPiece program, StringPiece compDir, const DebugSections& sections,
                         LineTableIndex& index);

// The debug sections of `elf` that the lookup reads (.elf null when the
// file lacks what a lookup needs).
DebugSections readDebugSections(const ElfFile* elf) noexcept;

} // namespace zelko::symbolizer::detail

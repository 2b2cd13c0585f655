#include <zelko/debugging/symbolizer/detail/DwarfIndex.h>

#include <algorithm>

#include <zelko/debugging/symbolizer/detail/DwarfConstants.h>

namespace zelko::symbolizer::detail {

void AddressRangeTable::add(uint64_t first, uint64_t last, uint64_t target, uint32_t order) {
  entries_.push_back(Entry{first, last, target, order});
}

void AddressRangeTable::finish() {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.first != b.first ? a.first < b.first : a.order < b.order;
  });
  coverEnd_.resize(entries_.size());
  uint64_t end = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    end = std::max(end, entries_[i].last);
    coverEnd_[i] = end;
  }
}

// Every range holding `address` starts at or below it; walking down from the
// last such start, the running cover end says when no earlier range can
// reach the address any more.
template <typename F>
void AddressRangeTable::forEachContaining(uint64_t address, F&& f) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), address,
                             [](uint64_t a, const Entry& e) { return a < e.first; });
  for (size_t i = static_cast<size_t>(it - entries_.begin()); i-- > 0;) {
    if (coverEnd_[i] < address) {
      break;
    }
    if (entries_[i].last >= address) {
      f(entries_[i]);
    }
  }
}

std::optional<uint64_t> AddressRangeTable::earliest(uint64_t address) const {
  const Entry* best = nullptr;
  forEachContaining(address, [&](const Entry& e) {
    if (best == nullptr || e.order < best->order) {
      best = &e;
    }
  });
  return best != nullptr ? std::optional<uint64_t>(best->target) : std::nullopt;
}

void AddressRangeTable::allContaining(uint64_t address, std::vector<uint64_t>& out) const {
  std::vector<const Entry*> found;
  forEachContaining(address, [&](const Entry& e) { found.push_back(&e); });
  std::sort(found.begin(), found.end(),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  out.clear();
  for (const Entry* e : found) {
    if (out.empty() || out.back() != e->target) {
      out.push_back(e->target);
    }
  }
}

bool LineTableIndex::find(uint64_t address, Path& file, uint64_t& line) const {
  std::optional<uint64_t> seq = ranges.earliest(address);
  if (!seq) {
    return false;
  }
  auto [begin, end] = sequences[*seq];
  // The sequence starts at or below the address and ends above it.
  auto past = std::upper_bound(rows.begin() + static_cast<ptrdiff_t>(begin),
                               rows.begin() + static_cast<ptrdiff_t>(end), address,
                               [](uint64_t a, const Row& r) { return a < r.address; });
  const Row& row = *(past - 1);
  if (vm->version() <= 4 && row.file == 0) {
    return false;
  }
  file = vm->getFullFileName(row.file);
  line = row.line;
  return true;
}

void buildLineTableIndex(StringPiece program, StringPiece compDir, const DebugSections& sections,
                         LineTableIndex& index) {
  index.vm.emplace(program, compDir, sections);
  if (!index.vm->initialized()) {
    return;
  }
  std::vector<LineTableIndex::Row>& rows = index.rows;
  size_t begin = 0;
  bool monotonic = true;
  auto close = [&](bool endedByEnd) {
    // A sequence whose first row ends it gives no answer.
    bool onlyEnd = endedByEnd && rows.size() - begin == 1;
    if (rows.size() > begin && !onlyEnd) {
      index.sequences.emplace_back(begin, rows.size());
    }
    begin = rows.size();
  };
  index.vm->forEachRow([&](uint64_t address, uint64_t file, uint64_t line, bool endsSequence) {
    if (rows.size() > begin && address < rows.back().address) {
      monotonic = false;
    }
    rows.push_back({address, file, line});
    if (endsSequence) {
      close(true);
    }
  });
  close(false);
  for (size_t i = 0; i < index.sequences.size(); ++i) {
    auto [b, e] = index.sequences[i];
    uint64_t first = rows[b].address;
    uint64_t last = rows[e - 1].address;
    if (last > first) {
      index.ranges.add(first, last - 1, i, static_cast<uint32_t>(i));
    }
  }
  index.ranges.finish();
  index.usable = monotonic;
}

DebugSections readDebugSections(const ElfFile* elf) noexcept {
  DebugSections ds;
  ds.elf = elf;
  ds.debugCuIndex = getElfSection(elf, ".debug_cu_index");
  ds.debugAbbrev = getElfSection(elf, ".debug_abbrev");
  ds.debugAddr = getElfSection(elf, ".debug_addr");
  ds.debugAranges = getElfSection(elf, ".debug_aranges");
  ds.debugInfo = getElfSection(elf, ".debug_info");
  ds.debugLine = getElfSection(elf, ".debug_line");
  ds.debugLineStr = getElfSection(elf, ".debug_line_str");
  ds.debugLoclists = getElfSection(elf, ".debug_loclists");
  ds.debugRanges = getElfSection(elf, ".debug_ranges");
  ds.debugRnglists = getElfSection(elf, ".debug_rnglists");
  ds.debugStr = getElfSection(elf, ".debug_str");
  ds.debugStrOffsets = getElfSection(elf, ".debug_str_offsets");
  if (ds.debugInfo.empty() || ds.debugAbbrev.empty() || ds.debugLine.empty() ||
      ds.debugStr.empty()) {
    ds.elf = nullptr;
  }
  return ds;
}

DwarfIndex::DwarfIndex(const ElfFile* elf) : sections_(readDebugSections(elf)) {}

std::optional<uint64_t> DwarfIndex::arangesUnit(uint64_t address) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!aranges_) {
    // The tuples the lookup's walk reads, numbered in its order.
    AddressRangeTable table;
    uint32_t order = 0;
    forEachArangesTuple(sections_.debugAranges,
                        [&](uint64_t start, uint64_t length, uint64_t infoOffset) {
                          if (length != 0) {
                            uint64_t room = UINT64_MAX - start;
                            table.add(start, start + std::min(length - 1, room), infoOffset, order);
                          }
                          ++order;
                          return false;
                        });
    table.finish();
    aranges_ = std::move(table);
  }
  return aranges_->earliest(address);
}

namespace {

// The ranges for which the lookup's unit test (low_pc with high_pc, else
// low_pc with a range list) holds.
void addUnitRanges(const CompilationUnit& main, uint64_t unitOffset, uint32_t order,
                   AddressRangeTable& table) {
  Die die = getDieAtOffset(main, main.firstDie);
  if (die.abbr.tag != dw::TAG_compile_unit && die.abbr.tag != dw::TAG_skeleton_unit) {
    return;
  }
  std::optional<uint64_t> lowPc, highPc, ranges;
  bool highIsAddr = false;
  forEachAttribute(main, die, [&](const Attribute& attr) {
    const uint64_t* n = attr.number();
    if (n == nullptr) {
      return true;
    }
    switch (attr.spec.name) {
      case dw::AT_low_pc:
        lowPc = *n;
        break;
      case dw::AT_high_pc:
        highPc = *n;
        highIsAddr = isAddrForm(attr.spec.form);
        break;
      case dw::AT_ranges:
        ranges = *n;
        break;
      default:
        break;
    }
    return true;
  });
  if (!lowPc) {
    return;
  }
  if (highPc) {
    uint64_t end = highIsAddr ? *highPc : *lowPc + *highPc;
    if (end > *lowPc) {
      table.add(*lowPc, end - 1, unitOffset, order);
    }
  } else if (ranges) {
    forEachAddressRange(main, lowPc, *ranges, main.addrSize, [&](uint64_t first, uint64_t last) {
      table.add(first, last, unitOffset, order);
      return false;
    });
  }
}

} // namespace

void DwarfIndex::buildUnits(ElfCacheBase* elfCache) {
  AddressRangeTable table;
  bool usable = true;
  try {
    uint64_t offset = 0;
    uint32_t order = 0;
    while (offset < sections_.debugInfo.size()) {
      CompilationUnits units = getCompilationUnits(elfCache, sections_, offset, false);
      const CompilationUnit& main = units.mainUnit;
      if (main.valid && (main.unitType == dw::UT_compile || main.unitType == dw::UT_skeleton)) {
        addUnitRanges(main, offset, order++, table);
      }
      if (main.size == 0) {
        break;
      }
      offset += main.size;
    }
  } catch (...) {
    usable = false;  // the walk meets the same fault and reports it
  }
  table.finish();
  units_ = std::move(table);
  unitsUsable_ = usable;
}

bool DwarfIndex::unitsContaining(ElfCacheBase* elfCache, uint64_t address,
                                 std::vector<uint64_t>& out) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!units_) {
    buildUnits(elfCache);
  }
  if (!unitsUsable_) {
    return false;
  }
  units_->allContaining(address, out);
  return true;
}

const CachedUnits& DwarfIndex::units(ElfCacheBase* elfCache, uint64_t unitOffset, bool split) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& slot = cachedUnits_[unitOffset * 2 + (split ? 1 : 0)];
  if (!slot) {
    auto cached = std::make_unique<CachedUnits>();
    cached->units = getCompilationUnits(elfCache, sections_, unitOffset, split);
    CompilationUnit& main = cached->units.mainUnit;
    if (main.valid) {
      std::vector<DIEAbbreviation>& abbrevs = cached->mainAbbreviations;
      StringPiece table = tailFrom(main.debugSections.debugAbbrev, main.abbrevOffset.value_or(0));
      DIEAbbreviation abbr;
      while (readAbbreviation(table, abbr)) {
        if (abbr.code < 1 || abbr.code > kMaxCachedAbbreviation) {
          continue;
        }
        if (abbrevs.size() < abbr.code) {
          abbrevs.resize(abbr.code);
        }
        if (abbrevs[abbr.code - 1].code == 0) {
          abbrevs[abbr.code - 1] = abbr;
        }
      }
      main.abbrCache = Range<const DIEAbbreviation*>(abbrevs.data(), abbrevs.size());
    }
    slot = std::move(cached);
  }
  return *slot;
}

const LineTableIndex& DwarfIndex::lines(uint64_t unitOffset,
                                        FunctionRef<void(LineTableIndex&)> build) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& slot = lines_[unitOffset];
  if (!slot) {
    auto index = std::make_unique<LineTableIndex>();
    build(*index);
    slot = std::move(index);
  }
  return *slot;
}

const UnitFunctionIndex& DwarfIndex::functions(uint64_t unitOffset, bool split,
                                               FunctionRef<void(UnitFunctionIndex&)> build) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& slot = functions_[unitOffset * 2 + (split ? 1 : 0)];
  if (!slot) {
    auto index = std::make_unique<UnitFunctionIndex>();
    build(*index);
    slot = std::move(index);
  }
  return *slot;
}

} // namespace zelko::symbolizer::detail

#include <zelko/debugging/symbolizer/Dwarf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/Symbolizer.h>
#include <zelko/debugging/symbolizer/detail/DwarfConstants.h>
#include <zelko/debugging/symbolizer/detail/DwarfIndex.h>
#include <zelko/debugging/symbolizer/detail/DwarfLineNumberVM.h>

namespace zelko::symbolizer {

using namespace detail;

namespace {

constexpr size_t kAbbrCacheSize = kMaxCachedAbbreviation;

struct CallLocation {
  Path file;
  uint64_t line = 0;
  StringPiece name;
};

// Whether [lowPc, end) holds `address`, end given as an address or a length.
bool inPcRange(uint64_t address, uint64_t lowPc, uint64_t highPc, bool highIsAddr) {
  uint64_t end = highIsAddr ? highPc : lowPc + highPc;
  return lowPc <= address && address < end;
}

// The pc attributes of a DIE, gathered in one pass.
struct PcInfo {
  std::optional<uint64_t> lowPc;
  std::optional<uint64_t> highPc;
  bool highIsAddr = false;
  std::optional<uint64_t> ranges;

  // Takes `attr` when it is a pc attribute; ranges are offset by the unit's
  // GNU ranges base.
  bool take(const CompilationUnit& cu, const Attribute& attr) {
    const uint64_t* n = attr.number();
    if (n == nullptr) {
      return false;
    }
    switch (attr.spec.name) {
      case dw::AT_low_pc:
        lowPc = *n;
        return true;
      case dw::AT_high_pc:
        highPc = *n;
        highIsAddr = isAddrForm(attr.spec.form);
        return true;
      case dw::AT_ranges:
        ranges = *n + cu.rangesBase.value_or(0);
        return true;
      default:
        return false;
    }
  }
};

class DwarfImpl {
 public:
  DwarfImpl(ElfCacheBase* elfCache, CompilationUnits& cu, LocationInfoMode mode, DwarfIndex* index)
      : elfCache_(elfCache), cu_(cu), mode_(mode), index_(index) {}

  bool findLocation(uintptr_t address, SymbolizedFrame& frame, Range<SymbolizedFrame*> inlineFrames,
                    FunctionRef<void(StringPiece)> eachParameterName, bool checkAddress) const;

 private:
  bool findSubProgramDieForAddress(const CompilationUnit& cu, const Die& die, uint64_t address,
                                   std::optional<uint64_t> baseAddrCU, Die& subprogram,
                                   int depth) const;
  void findInlinedSubroutineDieForAddress(const CompilationUnit& cu, const Die& die,
                                          const DwarfLineNumberVM& lineVM, uint64_t address,
                                          std::optional<uint64_t> baseAddrCU,
                                          Range<CallLocation*> locations, size_t& numFound,
                                          int depth) const;
  static void fillInlineFrames(uintptr_t address, SymbolizedFrame& frame,
                               Range<CallLocation*> locations, Range<SymbolizedFrame*> inlineFrames);
  bool isAddrInRangeList(const CompilationUnit& cu, uint64_t address,
                         std::optional<uint64_t> baseAddr, size_t offset, uint8_t addrSize) const;
  // The low/high test or the range-list test.
  bool pcContains(const CompilationUnit& cu, const PcInfo& pc, uint64_t address,
                  std::optional<uint64_t> baseAddrCU) const {
    return (pc.lowPc && pc.highPc && inPcRange(address, *pc.lowPc, *pc.highPc, pc.highIsAddr)) ||
        (pc.ranges && isAddrInRangeList(cu, address, baseAddrCU, *pc.ranges, cu.addrSize));
  }

  ElfCacheBase* elfCache_;
  CompilationUnits& cu_;
  LocationInfoMode mode_;
  DwarfIndex* index_;  // null on the signal-safe path
};

// Every subprogram that the walk of findSubProgramDieForAddress can reach,
// numbered in the order the walk meets them, with the ranges its test accepts.
void collectSubprograms(const CompilationUnit& cu, const Die& die,
                        std::optional<uint64_t> baseAddrCU, int depth, uint32_t& order,
                        AddressRangeTable& table) {
  if (depth >= kMaxDieDepth) {
    return;
  }
  forEachChild(cu, die, [&](const Die& child) {
    if (child.abbr.tag == dw::TAG_subprogram) {
      PcInfo pc;
      forEachAttribute(cu, child, [&](const Attribute& attr) {
        pc.take(cu, attr);
        return true;
      });
      uint32_t mine = order++;
      if (pc.lowPc && pc.highPc) {
        uint64_t end = pc.highIsAddr ? *pc.highPc : *pc.lowPc + *pc.highPc;
        if (end > *pc.lowPc) {
          table.add(*pc.lowPc, end - 1, child.offset, mine);
        }
      }
      if (pc.ranges) {
        forEachAddressRange(cu, baseAddrCU, *pc.ranges, cu.addrSize,
                            [&](uint64_t first, uint64_t last) {
                              table.add(first, last, child.offset, mine);
                              return false;
                            });
      }
    }
    collectSubprograms(cu, child, baseAddrCU, depth + 1, order, table);
    return true;
  });
}

// The abbreviation cache of the lookup (codes 1 to 1000 at code - 1) into
// `out`; returns how many entries are in use.
size_t fillAbbreviations(const CompilationUnit& cu, DIEAbbreviation* out) {
  StringPiece table = tailFrom(cu.debugSections.debugAbbrev, cu.abbrevOffset.value_or(0));
  DIEAbbreviation abbr;
  size_t filled = 0;
  while (readAbbreviation(table, abbr)) {
    if (abbr.code >= 1 && abbr.code <= kAbbrCacheSize) {
      out[abbr.code - 1] = abbr;
      filled = std::max<size_t>(filled, abbr.code);
    }
  }
  return filled;
}

void buildFunctionIndex(const CompilationUnit& unit, std::optional<uint64_t> baseAddrCU,
                        UnitFunctionIndex& index) {
  CompilationUnit cu = unit;
  index.abbreviations.resize(kAbbrCacheSize);
  index.abbreviations.resize(fillAbbreviations(cu, index.abbreviations.data()));
  cu.abbrCache = Range<const DIEAbbreviation*>(index.abbreviations.data(), index.abbreviations.size());
  // The same bound as one lookup's walk: a tree too large or too damaged for
  // it is left to the walk, which then answers as it always did.
  int64_t budget = int64_t(1) << 21;
  cu.readBudget = &budget;
  uint32_t order = 0;
  collectSubprograms(cu, getDieAtOffset(cu, cu.firstDie), baseAddrCU, 0, order, index.subprograms);
  index.subprograms.finish();
  index.usable = budget >= 0;
}

bool DwarfImpl::isAddrInRangeList(const CompilationUnit& cu, uint64_t address,
                                  std::optional<uint64_t> baseAddr, size_t offset,
                                  uint8_t addrSize) const {
  return forEachAddressRange(cu, baseAddr, offset, addrSize, [&](uint64_t first, uint64_t last) {
    return first <= address && address <= last;
  });
}

bool DwarfImpl::findSubProgramDieForAddress(const CompilationUnit& cu, const Die& die,
                                            uint64_t address, std::optional<uint64_t> baseAddrCU,
                                            Die& subprogram, int depth) const {
  if (depth >= kMaxDieDepth) {
    return false;
  }
  bool found = false;
  forEachChild(cu, die, [&](const Die& child) {
    if (child.abbr.tag == dw::TAG_subprogram) {
      PcInfo pc;
      forEachAttribute(cu, child, [&](const Attribute& attr) {
        pc.take(cu, attr);
        return true;
      });
      if (pcContains(cu, pc, address, baseAddrCU)) {
        subprogram = child;
        found = true;
        return false;
      }
    }
    if (findSubProgramDieForAddress(cu, child, address, baseAddrCU, subprogram, depth + 1)) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

void DwarfImpl::findInlinedSubroutineDieForAddress(
    const CompilationUnit& cu, const Die& die, const DwarfLineNumberVM& lineVM, uint64_t address,
    std::optional<uint64_t> baseAddrCU, Range<CallLocation*> locations, size_t& numFound,
    int depth) const {
  if (numFound >= locations.size() || depth >= kMaxDieDepth) {
    return;
  }
  forEachChild(cu, die, [&](const Die& child) {
    uint64_t tag = child.abbr.tag;
    if (tag == dw::TAG_entry_point || tag == dw::TAG_lexical_block || tag == dw::TAG_common_block ||
        tag == dw::TAG_catch_block || tag == dw::TAG_try_block) {
      findInlinedSubroutineDieForAddress(cu, child, lineVM, address, baseAddrCU, locations,
                                         numFound, depth + 1);
      return numFound < locations.size();
    }
    if (tag != dw::TAG_inlined_subroutine && tag != dw::TAG_subprogram) {
      return true;
    }
    PcInfo pc;
    std::optional<uint64_t> origin;
    uint64_t originForm = 0;
    std::optional<uint64_t> callFile, callLine;
    forEachAttribute(cu, child, [&](const Attribute& attr) {
      const uint64_t* n = attr.number();
      if (n == nullptr || pc.take(cu, attr)) {
        return true;
      }
      switch (attr.spec.name) {
        case dw::AT_abstract_origin:
          origin = *n;
          originForm = attr.spec.form;
          break;
        case dw::AT_call_file:
          callFile = *n;
          break;
        case dw::AT_call_line:
          callLine = *n;
          break;
        default:
          break;
      }
      return true;
    });
    if (!pcContains(cu, pc, address, baseAddrCU)) {
      return true;
    }
    if (!origin || !callFile || !callLine) {
      return false;
    }
    CallLocation& loc = locations[numFound];
    loc.file = lineVM.getFullFileName(*callFile);
    loc.line = *callLine;
    if (originForm == dw::FORM_ref_addr) {
      CompilationUnit target = findCompilationUnit(elfCache_, cu, *origin);
      loc.name = target.valid ? getFunctionName(target, *origin) : StringPiece();
    } else {
      loc.name = getFunctionName(cu, cu.offset + *origin);
    }
    ++numFound;
    findInlinedSubroutineDieForAddress(cu, child, lineVM, address, baseAddrCU, locations, numFound,
                                       depth + 1);
    return false;
  });
}

void DwarfImpl::fillInlineFrames(uintptr_t address, SymbolizedFrame& frame,
                                 Range<CallLocation*> locations,
                                 Range<SymbolizedFrame*> inlineFrames) {
  size_t n = locations.size();
  if (n == 0) {
    return;
  }
  Path lineFile = frame.location.file;
  uint64_t lineNo = frame.location.line;
  frame.location.hasLine = true;
  frame.location.hasUnitFile = false;
  frame.location.unitFile = Path();
  frame.location.file = locations[0].file;
  frame.location.line = locations[0].line;
  for (size_t i = 0; i + 1 < n; ++i) {
    locations[i].file = locations[i + 1].file;
    locations[i].line = locations[i + 1].line;
  }
  locations[n - 1].file = lineFile;
  locations[n - 1].line = lineNo;
  size_t count = std::min(inlineFrames.size(), n);
  if (count >= 2) {
    std::reverse(locations.begin(), locations.begin() + count);
  }
  for (size_t k = 0; k < count; ++k) {
    SymbolizedFrame& f = inlineFrames[k];
    f.found = true;
    f.addr = address;
    f.name = locations[k].name.data();
    f.location.hasLine = true;
    f.location.file = locations[k].file;
    f.location.line = locations[k].line;
  }
}

bool DwarfImpl::findLocation(uintptr_t address, SymbolizedFrame& frame,
                             Range<SymbolizedFrame*> inlineFrames,
                             FunctionRef<void(StringPiece)> eachParameterName,
                             bool checkAddress) const {
  const CompilationUnit& main = cu_.mainUnit;
  Die die = getDieAtOffset(main, main.firstDie);
  if (die.abbr.tag != dw::TAG_compile_unit && die.abbr.tag != dw::TAG_skeleton_unit) {
    return false;
  }
  std::optional<StringPiece> mainFileName;
  std::optional<uint64_t> baseAddrCU;
  std::optional<uint64_t> stmtList;
  StringPiece compDir;
  PcInfo pc;
  forEachAttribute(main, die, [&](const Attribute& attr) {
    const uint64_t* n = attr.number();
    const StringPiece* s = attr.string();
    switch (attr.spec.name) {
      case dw::AT_name:
        if (s != nullptr) mainFileName = *s;
        break;
      case dw::AT_stmt_list:
        if (n != nullptr) stmtList = *n;
        break;
      case dw::AT_comp_dir:
        if (s != nullptr) compDir = *s;
        break;
      case dw::AT_low_pc:
        if (n != nullptr) baseAddrCU = *n;
        break;
      case dw::AT_high_pc:
        if (n != nullptr) {
          pc.highPc = *n;
          pc.highIsAddr = isAddrForm(attr.spec.form);
        }
        break;
      case dw::AT_ranges:
        if (n != nullptr) pc.ranges = *n;
        break;
      default:
        break;
    }
    return true;
  });
  if (checkAddress) {
    bool contains = false;
    if (baseAddrCU) {
      if (pc.highPc) {
        contains = inPcRange(address, *baseAddrCU, *pc.highPc, pc.highIsAddr);
      } else if (pc.ranges) {
        contains = isAddrInRangeList(main, address, baseAddrCU, *pc.ranges, main.addrSize);
      }
    }
    if (!contains) {
      return false;
    }
  }
  if (!stmtList) {
    return false;
  }
  if (mainFileName) {
    frame.location.hasUnitFile = true;
    frame.location.unitFile = Path(compDir, "", *mainFileName);
  }
  StringPiece program = tailFrom(main.debugSections.debugLine, *stmtList);
  const LineTableIndex* lines = nullptr;
  if (index_ != nullptr) {
    lines = &index_->lines(main.offset, [&](LineTableIndex& out) {
      buildLineTableIndex(program, compDir, index_->sections(), out);
    });
    if (!lines->usable) {
      lines = nullptr;
    }
  }
  std::optional<DwarfLineNumberVM> ownVM;  // the walk's: runs the program per lookup
  if (lines != nullptr) {
    frame.location.hasLine = lines->find(address, frame.location.file, frame.location.line);
  } else {
    ownVM.emplace(program, compDir, main.debugSections);
    frame.location.hasLine = ownVM->findAddress(address, frame.location.file, frame.location.line);
  }
  const DwarfLineNumberVM& lineVM = lines != nullptr ? *lines->vm : *ownVM;
  if (!frame.location.hasLine) {
    return false;
  }
  bool wantInline = mode_ == LocationInfoMode::THOROUGH_WITH_INLINE && !inlineFrames.empty();
  if (!wantInline && !eachParameterName) {
    return true;
  }
  CompilationUnit search = cu_.splitUnit ? *cu_.splitUnit : main;
  Die subprogram;
  // The walk's cache, constructed only when the walk runs (40 KB to clear);
  // it lives as long as `search`.
  alignas(DIEAbbreviation) unsigned char abbrStorage[sizeof(DIEAbbreviation) * kAbbrCacheSize];
  const UnitFunctionIndex* functions = nullptr;
  if (index_ != nullptr) {
    functions = &index_->functions(main.offset, cu_.splitUnit.has_value(),
                                   [&](UnitFunctionIndex& out) {
                                     buildFunctionIndex(search, baseAddrCU, out);
                                   });
    if (!functions->usable) {
      functions = nullptr;
    }
  }
  if (functions != nullptr) {
    search.abbrCache =
        Range<const DIEAbbreviation*>(functions->abbreviations.data(), functions->abbreviations.size());
    std::optional<uint64_t> offset = functions->subprograms.earliest(address);
    if (!offset) {
      return true;
    }
    subprogram = getDieAtOffset(search, *offset);
  } else {
    Die start = cu_.splitUnit ? getDieAtOffset(search, search.firstDie) : die;
    auto* abbrCache = reinterpret_cast<DIEAbbreviation*>(abbrStorage);
    std::uninitialized_default_construct_n(abbrCache, kAbbrCacheSize);
    search.abbrCache = Range<const DIEAbbreviation*>(abbrCache, fillAbbreviations(search, abbrCache));
    if (cu_.splitUnit) {
      start = getDieAtOffset(search, search.firstDie);
    }
    if (!findSubProgramDieForAddress(search, start, address, baseAddrCU, subprogram, 0)) {
      return true;
    }
  }
  StringPiece name = getFunctionNameFromDie(search, subprogram);
  if (!name.empty()) {
    bool keep = frame.name != nullptr && std::strncmp(frame.name, name.data(), name.size()) == 0;
    if (!keep) {
      frame.name = name.data();
    }
  }
  if (eachParameterName) {
    forEachChild(search, subprogram, [&](const Die& child) {
      if (child.abbr.tag == dw::TAG_formal_parameter) {
        auto pname = getAttribute<StringPiece>(search, child, dw::AT_name);
        if (pname) {
          eachParameterName(*pname);
        }
      }
      return true;
    });
  }
  if (wantInline && subprogram.abbr.hasChildren) {
    CallLocation locations[kMaxInlineFramesPerAddress + 1];
    size_t capacity = std::min(inlineFrames.size(), kMaxInlineFramesPerAddress) + 1;
    size_t numFound = 0;
    findInlinedSubroutineDieForAddress(search, subprogram, lineVM, address, baseAddrCU,
                                       Range<CallLocation*>(locations, capacity), numFound, 0);
    fillInlineFrames(address, frame, Range<CallLocation*>(locations, numFound), inlineFrames);
  }
  return true;
}

} // namespace

Dwarf::Dwarf(ElfCacheBase* elfCache, const ElfFile* elf)
    : elfCache_(elfCache), index_(elfCache != nullptr ? elfCache->dwarfIndex(elf) : nullptr) {
  defaultDebugSections_ = index_ != nullptr ? index_->sections() : readDebugSections(elf);
}

bool Dwarf::findAddress(uintptr_t address, LocationInfoMode mode, SymbolizedFrame& frame,
                        Range<SymbolizedFrame*> inlineFrames,
                        FunctionRef<void(StringPiece)> eachParameterName) const {
  if (mode == LocationInfoMode::OFF || defaultDebugSections_.elf == nullptr) {
    return false;
  }
  // Far above what well-formed debugging information needs for one address.
  int64_t budget = int64_t(1) << 21;
  auto bound = [&](CompilationUnits& u) {
    u.mainUnit.readBudget = &budget;
    if (u.splitUnit) {
      u.splitUnit->readBudget = &budget;
    }
  };
  const bool wantSplit = mode == LocationInfoMode::THOROUGH_WITH_INLINE;
  auto usable = [](const CompilationUnits& u) {
    return u.mainUnit.valid &&
        (u.mainUnit.unitType == dw::UT_compile || u.mainUnit.unitType == dw::UT_skeleton);
  };
  // Read once per file through the tables, else every time.
  auto loadUnits = [&](uint64_t offset) {
    return index_ != nullptr ? index_->units(elfCache_, offset, wantSplit).units
                             : getCompilationUnits(elfCache_, defaultDebugSections_, offset, wantSplit);
  };
  auto lookInUnit = [&](uint64_t offset) {
    CompilationUnits units = loadUnits(offset);
    bound(units);
    if (!usable(units)) {
      return false;
    }
    return DwarfImpl(elfCache_, units, mode, index_)
        .findLocation(address, frame, inlineFrames, eachParameterName, false);
  };
  if (index_ != nullptr && !defaultDebugSections_.debugAranges.empty()) {
    if (std::optional<uint64_t> unit = index_->arangesUnit(address)) {
      return lookInUnit(*unit);
    }
    if (mode == LocationInfoMode::QUICK) {
      return false;
    }
  } else if (!defaultDebugSections_.debugAranges.empty()) {
    std::optional<uint64_t> unit;
    forEachArangesTuple(defaultDebugSections_.debugAranges,
                        [&](uint64_t start, uint64_t length, uint64_t infoOffset) {
                          if (start <= address && address - start < length) {
                            unit = infoOffset;
                            return true;
                          }
                          return false;
                        });
    if (unit) {
      return lookInUnit(*unit);
    }
    if (mode == LocationInfoMode::QUICK) {
      return false;
    }
  }
  auto tryUnit = [&](uint64_t offset, CompilationUnits& units) {
    units = loadUnits(offset);
    bound(units);
    return budget >= 0 && usable(units) &&
        DwarfImpl(elfCache_, units, mode, index_)
            .findLocation(address, frame, inlineFrames, eachParameterName, true);
  };
  std::vector<uint64_t> candidates;
  if (index_ != nullptr && index_->unitsContaining(elfCache_, address, candidates)) {
    // Only the units whose own ranges hold the address can answer; they are
    // tried in file order, as the walk below would meet them.
    for (uint64_t offset : candidates) {
      CompilationUnits units;
      if (tryUnit(offset, units)) {
        return true;
      }
      if (budget < 0) {
        return false;
      }
    }
    return false;
  }
  uint64_t offset = 0;
  while (offset < defaultDebugSections_.debugInfo.size()) {
    CompilationUnits units = loadUnits(offset);
    bound(units);
    if (budget < 0) {
      return false;
    }
    if (usable(units) &&
        DwarfImpl(elfCache_, units, mode, index_)
            .findLocation(address, frame, inlineFrames, eachParameterName, true)) {
      return true;
    }
    if (units.mainUnit.size == 0) {
      break;
    }
    offset += units.mainUnit.size;
  }
  return false;
}

} // namespace zelko::symbolizer

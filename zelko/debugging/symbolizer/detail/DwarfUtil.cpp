#include <zelko/debugging/symbolizer/detail/DwarfUtil.h>

#include <cstring>

#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/detail/DwarfConstants.h>

namespace zelko::symbolizer::detail {

StringPiece getElfSection(const ElfFile* elf, const char* name) noexcept {
  const Elf64_Shdr* s = elf->getSectionByName(name);
  if (s == nullptr || (s->sh_flags & SHF_COMPRESSED) != 0) {
    return {};
  }
  return elf->getSectionBody(*s);
}

uint64_t readULEB(StringPiece& sp, uint8_t& shift, uint8_t& val) noexcept {
  uint64_t r = 0;
  shift = 0;
  do {
    if (sp.empty()) {
      poison(sp);
      return 0;
    }
    val = static_cast<uint8_t>(sp.front());
    sp.uncheckedAdvance(1);
    // Groups past bit 63 cannot be represented; they are read and dropped.
    if (shift < 64) {
      r |= uint64_t(val & 0x7f) << shift;
    }
    if (shift < 250) {
      shift += 7;
    }
  } while (val & 0x80);
  return r;
}

int64_t readSLEB(StringPiece& sp) noexcept {
  uint8_t shift, val;
  uint64_t r = readULEB(sp, shift, val);
  if (shift < 64 && (val & 0x40)) {
    r |= ~uint64_t(0) << shift;
  }
  return static_cast<int64_t>(r);
}

uint64_t readOffset(StringPiece& sp, bool is64Bit) noexcept {
  return is64Bit ? read<uint64_t>(sp) : read<uint32_t>(sp);
}

StringPiece readBytes(StringPiece& sp, uint64_t len) noexcept {
  if (len > sp.size()) {
    poison(sp);
    return {};
  }
  StringPiece r(sp.data(), len);
  sp.uncheckedAdvance(len);
  return r;
}

StringPiece readNullTerminated(StringPiece& sp) noexcept {
  const void* p = std::memchr(sp.data(), 0, sp.size());
  if (p == nullptr) {
    poison(sp);
    return {};
  }
  StringPiece r(sp.data(), static_cast<const char*>(p));
  sp.uncheckedAdvance(r.size() + 1);
  return r;
}

StringPiece getStringFromStringSection(StringPiece str, uint64_t offset) noexcept {
  if (offset >= str.size()) {
    return {};
  }
  StringPiece sp = tailFrom(str, offset);
  return readNullTerminated(sp);
}

bool DwarfSection::next(StringPiece& chunk) noexcept {
  chunk = debugSection_;
  if (chunk.empty()) {
    return false;
  }
  auto initialLength = read<uint32_t>(chunk);
  is64Bit_ = initialLength == 0xffffffff;
  uint64_t length = is64Bit_ ? read<uint64_t>(chunk) : initialLength;
  if (length > chunk.size()) {
    debugSection_ = StringPiece(debugSection_.end(), debugSection_.end());
    return false;
  }
  chunk = StringPiece(chunk.data(), length);
  debugSection_ = StringPiece(chunk.end(), debugSection_.end());
  return true;
}

StringPiece CompilationUnit::unitTail(uint64_t off) const noexcept {
  StringPiece info = debugSections.debugInfo;
  uint64_t end = offset + size;
  if (end > info.size() || end < offset) {
    end = info.size();
  }
  if (off > end) {
    return StringPiece(info.end(), info.end());
  }
  return StringPiece(info.data() + off, info.data() + end);
}

AttributeSpec readAttributeSpec(StringPiece& sp) noexcept {
  AttributeSpec spec;
  spec.name = readULEB(sp);
  spec.form = readULEB(sp);
  if (spec.form == dw::FORM_implicit_const) {
    spec.implicitConst = readSLEB(sp);
  }
  return spec;
}

bool readAbbreviation(StringPiece& section, DIEAbbreviation& abbr) noexcept {
  abbr.code = readULEB(section);
  if (abbr.code == 0 || section.empty()) {
    return false;
  }
  abbr.tag = readULEB(section);
  abbr.hasChildren = read<uint8_t>(section) != 0;
  const char* start = section.data();
  while (true) {
    if (section.empty()) {
      return false;
    }
    if (readAttributeSpec(section).isEnd()) {
      break;
    }
  }
  abbr.attributes = StringPiece(start, section.data());
  return true;
}

namespace {
// False once the lookup's budget is spent.
bool spend(const CompilationUnit& cu) noexcept {
  return cu.readBudget == nullptr || --*cu.readBudget >= 0;
}
} // namespace

Die getDieAtOffset(const CompilationUnit& cu, uint64_t offset) noexcept {
  Die die;
  die.offset = offset;
  die.is64Bit = cu.is64Bit;
  if (!spend(cu)) {
    return die;  // a null entry ends every walk
  }
  StringPiece sp = cu.unitTail(offset);
  const char* start = sp.data();
  die.code = readULEB(sp);
  if (die.code == 0) {
    return die;
  }
  die.attrOffset = static_cast<uint8_t>(sp.data() - start);
  if (!cu.abbrCache.empty() && die.code <= cu.abbrCache.size()) {
    die.abbr = cu.abbrCache[die.code - 1];
    return die;
  }
  StringPiece table = tailFrom(cu.debugSections.debugAbbrev, cu.abbrevOffset.value_or(0));
  DIEAbbreviation abbr;
  while (spend(cu) && readAbbreviation(table, abbr)) {
    if (abbr.code == die.code) {
      die.abbr = abbr;
      return die;
    }
  }
  return die;
}

namespace {

uint64_t readFromTable(StringPiece section, uint64_t base, uint64_t index, bool is64Bit) {
  uint64_t width = is64Bit ? 8 : 4;
  if (index > (UINT64_MAX - base) / width) {
    return 0;
  }
  StringPiece sp = tailFrom(section, base + index * width);
  return readOffset(sp, is64Bit);
}

uint64_t readAddress(const CompilationUnit& cu, uint64_t index) {
  if (!cu.addrBase || index > (UINT64_MAX - *cu.addrBase) / 8) {
    return 0;
  }
  StringPiece sp = tailFrom(cu.debugSections.debugAddr, *cu.addrBase + index * 8);
  return read<uint64_t>(sp);
}

uint64_t readListOffset(const CompilationUnit& cu, const std::optional<uint64_t>& base,
                        StringPiece section, uint64_t index) {
  if (!base) {
    return 0;
  }
  return readFromTable(section, *base, index, cu.is64Bit) + *base;
}

} // namespace

StringPiece readIndexedString(const CompilationUnit& cu, uint64_t index) noexcept {
  uint64_t base;
  if (cu.strOffsetsBase) {
    base = *cu.strOffsetsBase;
  } else if (cu.version >= 2 && cu.version <= 4 && cu.dwoId) {
    base = 0;
  } else {
    return {};
  }
  uint64_t off = readFromTable(cu.debugSections.debugStrOffsets, base, index, cu.is64Bit);
  return getStringFromStringSection(cu.debugSections.debugStr, off);
}

Attribute readAttribute(const CompilationUnit& cu, const Die& die, AttributeSpec spec,
                        StringPiece& info) noexcept {
  // An indirect form names the real one in front of the value; a chain of
  // them is bounded by the bytes it consumes.
  while (spec.form == dw::FORM_indirect && !info.empty()) {
    spec.form = readULEB(info);
  }
  auto num = [&](uint64_t v) { return Attribute{spec, die, v}; };
  auto str = [&](StringPiece v) { return Attribute{spec, die, v}; };
  switch (spec.form) {
    case dw::FORM_addr:
    case dw::FORM_data8:
    case dw::FORM_ref8:
    case dw::FORM_ref_sig8:
      return num(read<uint64_t>(info));
    case dw::FORM_data1:
    case dw::FORM_flag:
    case dw::FORM_ref1:
      return num(read<uint8_t>(info));
    case dw::FORM_data2:
    case dw::FORM_ref2:
      return num(read<uint16_t>(info));
    case dw::FORM_data4:
    case dw::FORM_ref4:
      return num(read<uint32_t>(info));
    case dw::FORM_udata:
    case dw::FORM_ref_udata:
      return num(readULEB(info));
    case dw::FORM_sdata:
      return num(static_cast<uint64_t>(readSLEB(info)));
    case dw::FORM_ref_addr:
    case dw::FORM_sec_offset:
      return num(readOffset(info, die.is64Bit));
    case dw::FORM_flag_present:
      return num(1);
    case dw::FORM_implicit_const:
      return num(static_cast<uint64_t>(spec.implicitConst));
    case dw::FORM_block1:
      return str(readBytes(info, read<uint8_t>(info)));
    case dw::FORM_block2:
      return str(readBytes(info, read<uint16_t>(info)));
    case dw::FORM_block4:
      return str(readBytes(info, read<uint32_t>(info)));
    case dw::FORM_block:
    case dw::FORM_exprloc:
      return str(readBytes(info, readULEB(info)));
    case dw::FORM_data16:
      return str(readBytes(info, 16));
    case dw::FORM_string:
      return str(readNullTerminated(info));
    case dw::FORM_strp:
      return str(getStringFromStringSection(cu.debugSections.debugStr, readOffset(info, die.is64Bit)));
    case dw::FORM_line_strp:
      return str(
          getStringFromStringSection(cu.debugSections.debugLineStr, readOffset(info, die.is64Bit)));
    case dw::FORM_strx:
    case dw::FORM_GNU_str_index:
      return str(readIndexedString(cu, readULEB(info)));
    case dw::FORM_strx1:
      return str(readIndexedString(cu, readU64<1>(info)));
    case dw::FORM_strx2:
      return str(readIndexedString(cu, readU64<2>(info)));
    case dw::FORM_strx3:
      return str(readIndexedString(cu, readU64<3>(info)));
    case dw::FORM_strx4:
      return str(readIndexedString(cu, readU64<4>(info)));
    case dw::FORM_addrx:
    case dw::FORM_GNU_addr_index:
      return num(readAddress(cu, readULEB(info)));
    case dw::FORM_addrx1:
      return num(readAddress(cu, readU64<1>(info)));
    case dw::FORM_addrx2:
      return num(readAddress(cu, readU64<2>(info)));
    case dw::FORM_addrx3:
      return num(readAddress(cu, readU64<3>(info)));
    case dw::FORM_addrx4:
      return num(readAddress(cu, readU64<4>(info)));
    case dw::FORM_loclistx:
      return num(readListOffset(cu, cu.loclistsBase, cu.debugSections.debugLoclists, readULEB(info)));
    case dw::FORM_rnglistx:
      return num(readListOffset(cu, cu.rnglistsBase, cu.debugSections.debugRnglists, readULEB(info)));
    // References into a supplementary file are not followed; the standard's
    // sizes are consumed so that later attributes stay in step.
    case dw::FORM_ref_sup4:
      read<uint32_t>(info);
      return num(0);
    case dw::FORM_strp_sup:
      readOffset(info, die.is64Bit);
      return num(0);
    case dw::FORM_ref_sup8:
      read<uint64_t>(info);
      return num(0);
    default:
      return num(0);
  }
}

uint64_t forEachAttribute(const CompilationUnit& cu, const Die& die,
                          FunctionRef<bool(const Attribute&)> f) noexcept {
  StringPiece specs = die.abbr.attributes;
  StringPiece values = cu.unitTail(die.offset + die.attrOffset);
  const char* infoBegin = cu.debugSections.debugInfo.data();
  while (true) {
    if (specs.empty()) {
      // A damaged abbreviation without its (0, 0) end.
      return static_cast<uint64_t>(values.data() - infoBegin);
    }
    AttributeSpec spec = readAttributeSpec(specs);
    if (spec.isEnd()) {
      return static_cast<uint64_t>(values.data() - infoBegin);
    }
    Attribute attr = readAttribute(cu, die, spec, values);
    if (!f(attr)) {
      return kStopped;
    }
  }
}

namespace {

constexpr uint64_t AT_sibling = 0x01;

// Steps over one value without decoding it (no string lookups).
void skipValue(uint64_t form, StringPiece& info, bool is64Bit, int indirections = 0) noexcept {
  switch (form) {
    case dw::FORM_flag_present:
    case dw::FORM_implicit_const:
      return;
    case dw::FORM_data1:
    case dw::FORM_flag:
    case dw::FORM_ref1:
    case dw::FORM_strx1:
    case dw::FORM_addrx1:
      readBytes(info, 1);
      return;
    case dw::FORM_data2:
    case dw::FORM_ref2:
    case dw::FORM_strx2:
    case dw::FORM_addrx2:
      readBytes(info, 2);
      return;
    case dw::FORM_strx3:
    case dw::FORM_addrx3:
      readBytes(info, 3);
      return;
    case dw::FORM_data4:
    case dw::FORM_ref4:
    case dw::FORM_strx4:
    case dw::FORM_addrx4:
    case dw::FORM_ref_sup4:
      readBytes(info, 4);
      return;
    case dw::FORM_addr:
    case dw::FORM_data8:
    case dw::FORM_ref8:
    case dw::FORM_ref_sig8:
    case dw::FORM_ref_sup8:
      readBytes(info, 8);
      return;
    case dw::FORM_data16:
      readBytes(info, 16);
      return;
    case dw::FORM_udata:
    case dw::FORM_ref_udata:
    case dw::FORM_sdata:
    case dw::FORM_strx:
    case dw::FORM_addrx:
    case dw::FORM_loclistx:
    case dw::FORM_rnglistx:
    case dw::FORM_GNU_addr_index:
    case dw::FORM_GNU_str_index:
      readULEB(info);
      return;
    case dw::FORM_ref_addr:
    case dw::FORM_sec_offset:
    case dw::FORM_strp:
    case dw::FORM_line_strp:
    case dw::FORM_strp_sup:
      readBytes(info, is64Bit ? 8 : 4);
      return;
    case dw::FORM_block1:
      readBytes(info, read<uint8_t>(info));
      return;
    case dw::FORM_block2:
      readBytes(info, read<uint16_t>(info));
      return;
    case dw::FORM_block4:
      readBytes(info, read<uint32_t>(info));
      return;
    case dw::FORM_block:
    case dw::FORM_exprloc:
      readBytes(info, readULEB(info));
      return;
    case dw::FORM_string:
      readNullTerminated(info);
      return;
    case dw::FORM_indirect:
      if (indirections < 8) {
        skipValue(readULEB(info), info, is64Bit, indirections + 1);
      } else {
        poison(info);
      }
      return;
    default:
      return;
  }
}

// The offset past the DIE's values, and its DW_AT_sibling target when it
// names one inside the unit (0 otherwise).
uint64_t skipAttributes(const CompilationUnit& cu, const Die& die, uint64_t& sibling) noexcept {
  StringPiece specs = die.abbr.attributes;
  StringPiece values = cu.unitTail(die.offset + die.attrOffset);
  const char* infoBegin = cu.debugSections.debugInfo.data();
  sibling = 0;
  while (!specs.empty()) {
    AttributeSpec spec = readAttributeSpec(specs);
    if (spec.isEnd()) {
      break;
    }
    if (spec.name == AT_sibling &&
        (spec.form == dw::FORM_ref4 || spec.form == dw::FORM_ref2 || spec.form == dw::FORM_ref1 ||
         spec.form == dw::FORM_ref8 || spec.form == dw::FORM_ref_udata)) {
      Attribute attr = readAttribute(cu, die, spec, values);
      if (const uint64_t* n = attr.number()) {
        sibling = cu.offset + *n;
      }
      continue;
    }
    skipValue(spec.form, values, die.is64Bit);
  }
  return static_cast<uint64_t>(values.data() - infoBegin);
}

} // namespace

uint64_t forEachChild(const CompilationUnit& cu, const Die& die, FunctionRef<bool(const Die&)> f,
                      int depth) noexcept {
  uint64_t ignored;
  uint64_t next = skipAttributes(cu, die, ignored);
  if (!die.abbr.hasChildren) {
    return next;
  }
  uint64_t unitEnd = cu.offset + cu.size;
  if (depth >= kMaxDieDepth) {
    return unitEnd;
  }
  Die child = getDieAtOffset(cu, next);
  while (child.code != 0) {
    if (child.offset >= unitEnd) {
      return unitEnd;
    }
    if (!f(child)) {
      return child.offset;
    }
    // DW_AT_sibling, when the producer wrote it, spares walking the subtree.
    uint64_t sibling = 0;
    uint64_t afterValues = skipAttributes(cu, child, sibling);
    if (!child.abbr.hasChildren) {
      sibling = afterValues;
    } else if (sibling <= child.offset || sibling >= unitEnd) {
      sibling = forEachChild(cu, child, [](const Die&) { return true; }, depth + 1);
    }
    // Offsets only grow; anything else is damaged data.
    if (sibling <= child.offset) {
      return unitEnd;
    }
    child = getDieAtOffset(cu, sibling);
  }
  return child.offset + 1;
}

StringPiece getFunctionNameFromDie(const CompilationUnit& cu, const Die& die) noexcept {
  StringPiece name;
  forEachAttribute(cu, die, [&](const Attribute& attr) {
    const StringPiece* s = attr.string();
    if (s == nullptr) {
      return true;
    }
    if (attr.spec.name == dw::AT_linkage_name) {
      name = *s;
    } else if (attr.spec.name == dw::AT_name && name.empty()) {
      name = *s;
    }
    return true;
  });
  return name;
}

StringPiece getFunctionName(const CompilationUnit& cu, uint64_t dieOffset) noexcept {
  Die die = getDieAtOffset(cu, dieOffset);
  StringPiece name = getFunctionNameFromDie(cu, die);
  if (!name.empty()) {
    return name;
  }
  auto spec = getAttribute<uint64_t>(cu, die, dw::AT_specification);
  if (!spec) {
    return name;
  }
  return getFunctionNameFromDie(cu, getDieAtOffset(cu, cu.offset + *spec));
}

Die findDefinitionDie(const CompilationUnit& cu, const Die& die) noexcept {
  auto spec = getAttribute<uint64_t>(cu, die, dw::AT_specification);
  if (!spec) {
    return die;
  }
  return getDieAtOffset(cu, cu.offset + *spec);
}

bool readUnitHeader(CompilationUnit& cu, uint64_t offset) noexcept {
  cu.offset = offset;
  cu.valid = false;
  StringPiece info = cu.debugSections.debugInfo;
  if (offset >= info.size()) {
    cu.size = 0;
    return false;
  }
  StringPiece sp = tailFrom(info, offset);
  auto initialLength = read<uint32_t>(sp);
  cu.is64Bit = initialLength == 0xffffffff;
  uint64_t length = cu.is64Bit ? read<uint64_t>(sp) : initialLength;
  cu.size = length + (cu.is64Bit ? 12 : 4);
  if (length > sp.size()) {
    return false;
  }
  sp = StringPiece(sp.data(), length);
  cu.version = static_cast<uint8_t>(read<uint16_t>(sp));
  if (cu.version < 2 || cu.version > 5) {
    return false;
  }
  if (cu.version == 5) {
    cu.unitType = read<uint8_t>(sp);
    if (cu.unitType != dw::UT_compile && cu.unitType != dw::UT_skeleton &&
        cu.unitType != dw::UT_split_compile) {
      return false;
    }
    cu.addrSize = read<uint8_t>(sp);
    if (cu.addrSize != 8) {
      return false;
    }
    uint64_t abbrev = readOffset(sp, cu.is64Bit);
    if (!cu.abbrevOffset) {
      cu.abbrevOffset = abbrev;
    }
    if (cu.unitType == dw::UT_skeleton || cu.unitType == dw::UT_split_compile) {
      cu.dwoId = read<uint64_t>(sp);
    }
  } else {
    cu.unitType = dw::UT_compile;
    uint64_t abbrev = readOffset(sp, cu.is64Bit);
    if (!cu.abbrevOffset) {
      cu.abbrevOffset = abbrev;
    }
    cu.addrSize = read<uint8_t>(sp);
    if (cu.addrSize != 8) {
      return false;
    }
  }
  if (sp.empty()) {
    return false;
  }
  cu.firstDie = static_cast<uint64_t>(sp.data() - info.data());
  Die die = getDieAtOffset(cu, cu.firstDie);
  if (die.abbr.tag != dw::TAG_compile_unit && die.abbr.tag != dw::TAG_skeleton_unit) {
    return false;
  }
  forEachAttribute(cu, die, [&](const Attribute& attr) {
    const uint64_t* n = attr.number();
    const StringPiece* s = attr.string();
    switch (attr.spec.name) {
      case dw::AT_comp_dir:
        if (s != nullptr) {
          cu.compDir = *s;
        }
        break;
      case dw::AT_str_offsets_base:
        if (n != nullptr) {
          cu.strOffsetsBase = *n;
        }
        break;
      case dw::AT_addr_base:
      case dw::AT_GNU_addr_base:
        if (n != nullptr) {
          cu.addrBase = *n;
        }
        break;
      case dw::AT_rnglists_base:
        if (n != nullptr) {
          cu.rnglistsBase = *n;
        }
        break;
      case dw::AT_dwo_name:
      case dw::AT_GNU_dwo_name:
        if (s != nullptr) {
          cu.dwoName = *s;
        }
        break;
      case dw::AT_loclists_base:
        if (n != nullptr) {
          cu.loclistsBase = *n;
        }
        break;
      case dw::AT_GNU_dwo_id:
        if (n != nullptr) {
          cu.dwoId = *n;
        }
        break;
      case dw::AT_GNU_ranges_base:
        if (n != nullptr) {
          cu.rangesBase = *n;
        }
        break;
      default:
        break;
    }
    return true;
  });
  cu.valid = true;
  return true;
}

bool findUnitInCuIndex(StringPiece cuIndex, uint64_t dwoId, CompilationUnit& cu) noexcept {
  if (cuIndex.size() < 16) {
    return false;
  }
  StringPiece sp = cuIndex;
  uint32_t version = read<uint32_t>(sp);
  if (version != 2 && version != 5) {
    return false;
  }
  uint64_t columns = read<uint32_t>(sp);
  read<uint32_t>(sp);  // unit count
  uint64_t slots = read<uint32_t>(sp);
  if (slots == 0 || slots * 12 > sp.size()) {
    return false;
  }
  const char* signatures = sp.data();
  const char* rows = signatures + slots * 8;
  uint64_t row = 0;
  for (uint64_t i = 0; i < slots; ++i) {
    uint64_t sig;
    std::memcpy(&sig, signatures + i * 8, 8);
    if (sig == dwoId) {
      uint32_t r;
      std::memcpy(&r, rows + i * 4, 4);
      row = r;
      break;
    }
  }
  if (row == 0 || columns == 0) {
    return false;
  }
  StringPiece header = tailFrom(cuIndex, 16 + slots * 12);
  if (header.size() < columns * 4) {
    return false;
  }
  StringPiece entries = tailFrom(cuIndex, 16 + slots * 12 + columns * 4 + (row - 1) * columns * 4);
  if (entries.size() < columns * 4) {
    return false;
  }
  bool haveInfo = false, haveAbbrev = false, haveStrOffsets = false;
  for (uint64_t c = 0; c < columns; ++c) {
    uint32_t kind, value;
    std::memcpy(&kind, header.data() + c * 4, 4);
    std::memcpy(&value, entries.data() + c * 4, 4);
    switch (kind) {
      case dw::SECT_INFO:
        cu.offset = value;
        haveInfo = true;
        break;
      case dw::SECT_ABBREV:
        cu.abbrevOffset = value;
        haveAbbrev = true;
        break;
      case dw::SECT_STR_OFFSETS:
        cu.strOffsetsBase = value;
        haveStrOffsets = true;
        break;
      case dw::SECT_RNGLISTS:
        cu.rnglistsBase = value;
        break;
      default:
        break;
    }
  }
  return haveInfo && haveAbbrev && haveStrOffsets;
}

namespace {
// [lo, hi) as an inclusive range; nothing when empty or reversed.
bool emitHalfOpen(uint64_t lo, uint64_t hi, FunctionRef<bool(uint64_t, uint64_t)> f) {
  return hi > lo && f(lo, hi - 1);
}
// `len` bytes from `start`, cut at the top of the address space.
bool emitLength(uint64_t start, uint64_t len, FunctionRef<bool(uint64_t, uint64_t)> f) {
  if (len == 0) {
    return false;
  }
  uint64_t room = UINT64_MAX - start;
  return f(start, start + (len - 1 < room ? len - 1 : room));
}
} // namespace

bool forEachArangesTuple(StringPiece aranges,
                         FunctionRef<bool(uint64_t, uint64_t, uint64_t)> f) noexcept {
  DwarfSection section(aranges);
  StringPiece chunk;
  while (section.next(chunk)) {
    if (read<uint16_t>(chunk) != 2) {
      return false;
    }
    uint64_t infoOffset = readOffset(chunk, section.is64Bit());
    if (read<uint8_t>(chunk) != 8 || read<uint8_t>(chunk) != 0) {
      return false;
    }
    // Tuples start at the next multiple of 16 from the section's start.
    size_t pos = static_cast<size_t>(chunk.data() - aranges.data());
    size_t pad = (16 - pos % 16) % 16;
    if (pad > chunk.size()) {
      return false;
    }
    chunk.uncheckedAdvance(pad);
    while (chunk.size() >= 16) {
      uint64_t start = read<uint64_t>(chunk);
      uint64_t length = read<uint64_t>(chunk);
      if (start == 0 && length == 0) {
        break;
      }
      if (f(start, length, infoOffset)) {
        return true;
      }
    }
  }
  return false;
}

bool isAddrForm(uint64_t form) noexcept {
  return form == dw::FORM_addr || form == dw::FORM_addrx || form == dw::FORM_addrx1 ||
      form == dw::FORM_addrx2 || form == dw::FORM_addrx3 || form == dw::FORM_addrx4 ||
      form == dw::FORM_GNU_addr_index;
}

bool forEachAddressRange(const CompilationUnit& cu, std::optional<uint64_t> baseAddr,
                         size_t offset, uint8_t addrSize,
                         FunctionRef<bool(uint64_t, uint64_t)> f) noexcept {
  if (addrSize != 4 && addrSize != 8) {
    return false;
  }
  const DebugSections& ds = cu.debugSections;
  if (cu.version <= 4) {
    if (ds.debugRanges.empty() || offset > ds.debugRanges.size()) {
      return false;
    }
    StringPiece sp = tailFrom(ds.debugRanges, offset);
    const uint64_t allOnes = addrSize == 8 ? ~uint64_t(0) : 0xffffffffULL;
    while (sp.size() >= size_t(2) * addrSize) {
      uint64_t begin = addrSize == 8 ? read<uint64_t>(sp) : read<uint32_t>(sp);
      uint64_t end = addrSize == 8 ? read<uint64_t>(sp) : read<uint32_t>(sp);
      if (begin == allOnes) {
        baseAddr = end;
        continue;
      }
      if (begin == 0 && end == 0) {
        return false;
      }
      // Pairs met while no base is known are skipped.
      if (baseAddr && emitHalfOpen(*baseAddr + begin, *baseAddr + end, f)) {
        return true;
      }
    }
    return false;
  }
  // Lists of a unit without an address table (gcc's non-split units) hold
  // no indexed entries; an indexed entry there reads as address 0.
  if (ds.debugRnglists.empty() || offset > ds.debugRnglists.size()) {
    return false;
  }
  auto indexed = [&](uint64_t index) {
    if (!cu.addrBase || index > (UINT64_MAX - *cu.addrBase) / 8) {
      return uint64_t(0);
    }
    StringPiece a = tailFrom(ds.debugAddr, *cu.addrBase + index * 8);
    return read<uint64_t>(a);
  };
  StringPiece sp = tailFrom(ds.debugRnglists, offset);
  while (!sp.empty()) {
    uint8_t kind = read<uint8_t>(sp);
    switch (kind) {
      case 0:  // end_of_list
        return false;
      case 1:  // base_addressx
        baseAddr = indexed(readULEB(sp));
        break;
      case 2: {  // startx_endx
        uint64_t start = indexed(readULEB(sp));
        uint64_t end = indexed(readULEB(sp));
        if (emitHalfOpen(start, end, f)) {
          return true;
        }
        break;
      }
      case 3: {  // startx_length
        uint64_t start = indexed(readULEB(sp));
        uint64_t len = readULEB(sp);
        if (emitLength(start, len, f)) {
          return true;
        }
        break;
      }
      case 4: {  // offset_pair
        uint64_t a = readULEB(sp);
        uint64_t b = readULEB(sp);
        if (baseAddr && emitHalfOpen(*baseAddr + a, *baseAddr + b, f)) {
          return true;
        }
        break;
      }
      case 5:  // base_address
        baseAddr = read<uint64_t>(sp);
        break;
      case 6: {  // start_end
        uint64_t start = read<uint64_t>(sp);
        uint64_t end = read<uint64_t>(sp);
        if (emitHalfOpen(start, end, f)) {
          return true;
        }
        break;
      }
      case 7: {  // start_length
        uint64_t start = read<uint64_t>(sp);
        uint64_t len = readULEB(sp);
        if (emitLength(start, len, f)) {
          return true;
        }
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

CompilationUnits getCompilationUnits(ElfCacheBase* elfCache, const DebugSections& sections,
                                     uint64_t offset, bool requireSplitUnit) {
  CompilationUnits units;
  CompilationUnit& main = units.mainUnit;
  main.debugSections = sections;
  if (!readUnitHeader(main, offset)) {
    return units;
  }
  if (!requireSplitUnit || !main.dwoId || !main.dwoName) {
    main.rangesBase.reset();
    return units;
  }
  CompilationUnit split;
  split.addrBase = main.addrBase;
  split.rangesBase = main.rangesBase;
  if (main.version <= 4) {
    main.rangesBase.reset();
  }

  char path[4096];
  StringPiece dir = main.compDir;
  StringPiece name = *main.dwoName;
  if (dir.size() + name.size() + 2 > sizeof(path)) {
    return units;
  }
  // An empty piece may have no storage at all: memcpy must not see its null.
  if (!dir.empty()) {
    std::memcpy(path, dir.data(), dir.size());
  }
  path[dir.size()] = '/';
  if (!name.empty()) {
    std::memcpy(path + dir.size() + 1, name.data(), name.size());
  }
  size_t pathLen = dir.size() + 1 + name.size();
  path[pathLen] = '\0';
  std::shared_ptr<ElfFile> file = elfCache->getFile(StringPiece(path, pathLen));
  bool isPackage = false;
  if (!file) {
    const char* mainPath = sections.elf->path();
    size_t n = std::strlen(mainPath);
    if (n > 4091) {
      return units;
    }
    std::memcpy(path, mainPath, n);
    std::memcpy(path + n, ".dwp", 5);
    file = elfCache->getFile(StringPiece(path, n + 4));
    if (!file) {
      return units;
    }
    isPackage = true;
  }
  // The cache keeps the file mapped for as long as it lives; the unit keeps
  // only views into it.
  const ElfFile* elf = file.get();
  DebugSections& ds = split.debugSections;
  ds.elf = elf;
  ds.debugCuIndex = getElfSection(elf, ".debug_cu_index");
  ds.debugAbbrev = getElfSection(elf, ".debug_abbrev.dwo");
  ds.debugInfo = getElfSection(elf, ".debug_info.dwo");
  ds.debugLine = getElfSection(elf, ".debug_line.dwo");
  ds.debugLoclists = getElfSection(elf, ".debug_loclists.dwo");
  ds.debugRnglists = getElfSection(elf, ".debug_rnglists.dwo");
  ds.debugStr = getElfSection(elf, ".debug_str.dwo");
  ds.debugStrOffsets = getElfSection(elf, ".debug_str_offsets.dwo");
  ds.debugAddr = sections.debugAddr;
  ds.debugAranges = sections.debugAranges;
  ds.debugLineStr = sections.debugLineStr;
  ds.debugRanges = sections.debugRanges;
  // Only the DIEs are read from a split file: call sites resolve through the
  // skeleton's line table, so a split file without its own line table (as
  // clang writes them) still serves.
  if (ds.debugInfo.empty() || ds.debugAbbrev.empty()) {
    return units;
  }
  if (!isPackage) {
    uint64_t off = 0;
    bool found = false;
    while (off < ds.debugInfo.size()) {
      CompilationUnit candidate = split;
      if (readUnitHeader(candidate, off)) {
        split = candidate;
        found = true;
        break;
      }
      if (candidate.size == 0) {
        break;
      }
      off += candidate.size;
    }
    if (!found || split.dwoId != main.dwoId) {
      return units;
    }
  } else if (!findUnitInCuIndex(ds.debugCuIndex, *main.dwoId, split) ||
             !readUnitHeader(split, split.offset)) {
    return units;
  }
  if (main.version == 5) {
    split.strOffsetsBase = split.strOffsetsBase.value_or(0) + 8 + (split.is64Bit ? 8 : 0);
    split.rnglistsBase = split.rnglistsBase.value_or(0) + 12 + (split.is64Bit ? 8 : 0);
  }
  units.splitUnit = split;
  return units;
}

CompilationUnit findCompilationUnit(ElfCacheBase* elfCache, const CompilationUnit& cu,
                                    uint64_t targetOffset) {
  StringPiece info = cu.debugSections.debugInfo;
  uint64_t off = 0;
  while (true) {
    StringPiece sp = tailFrom(info, off);
    auto initialLength = read<uint32_t>(sp);
    bool is64 = initialLength == 0xffffffff;
    uint64_t length = is64 ? read<uint64_t>(sp) : initialLength;
    if (sp.empty() || length > sp.size()) {
      break;
    }
    uint64_t next = off + length + (is64 ? 12 : 4);
    if (next > targetOffset) {
      break;
    }
    off = next;
  }
  return getCompilationUnits(elfCache, cu.debugSections, off, false).mainUnit;
}

} // namespace zelko::symbolizer::detail

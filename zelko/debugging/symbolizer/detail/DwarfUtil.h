// DWARF machinery shared by the line-table reader and the address lookup:
// the debug sections of one ELF file, bounded little-endian readers, unit
// walks, abbreviations, DIEs and attribute values, unit headers and split
// units.
//
// Every reader works on a view into the mapped file and consumes what it
// decodes. Malformed data never leads outside the view: a reader that would
// run past the end empties the view and returns zero (or an empty view), so
// every loop over the data ends and the lookup reports nothing found.
// Nothing here allocates or locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>

#include <zelko/Function.h>
#include <zelko/Range.h>

namespace zelko::symbolizer {

class ElfFile;
class ElfCacheBase;

struct DebugSections {
  const ElfFile* elf = nullptr;
  StringPiece debugCuIndex;
  StringPiece debugAbbrev;
  StringPiece debugAddr;
  StringPiece debugAranges;
  StringPiece debugInfo;
  StringPiece debugLine;
  StringPiece debugLineStr;
  StringPiece debugLoclists;
  StringPiece debugRanges;
  StringPiece debugRnglists;
  StringPiece debugStr;
  StringPiece debugStrOffsets;
};

namespace detail {

// The section's bytes; empty when absent or compressed.
StringPiece getElfSection(const ElfFile* elf, const char* name) noexcept;

// The bytes from `offset` to the end; empty (not a fault) past the end.
inline StringPiece tailFrom(StringPiece s, uint64_t offset) noexcept {
  return offset <= s.size() ? StringPiece(s.data() + offset, s.end()) : StringPiece(s.end(), s.end());
}

inline void poison(StringPiece& sp) noexcept {
  sp = StringPiece(sp.end(), sp.end());
}

template <typename T>
T read(StringPiece& sp) noexcept {
  if (sp.size() < sizeof(T)) {
    poison(sp);
    return T();
  }
  T v;
  std::memcpy(&v, sp.data(), sizeof(T));
  sp.uncheckedAdvance(sizeof(T));
  return v;
}

// An N-byte (1 to 4) little-endian unsigned value.
template <size_t N>
uint64_t readU64(StringPiece& sp) noexcept {
  if (sp.size() < N) {
    poison(sp);
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) {
    v |= uint64_t(static_cast<unsigned char>(sp[i])) << (8 * i);
  }
  sp.uncheckedAdvance(N);
  return v;
}

uint64_t readULEB(StringPiece& sp, uint8_t& shift, uint8_t& val) noexcept;
// Most values fit in one byte: that case stays inline.
inline uint64_t readULEB(StringPiece& sp) noexcept {
  if (!sp.empty() && (static_cast<unsigned char>(sp.front()) & 0x80) == 0) {
    uint64_t v = static_cast<unsigned char>(sp.front());
    sp.uncheckedAdvance(1);
    return v;
  }
  uint8_t shift, val;
  return readULEB(sp, shift, val);
}
int64_t readSLEB(StringPiece& sp) noexcept;
// 8 bytes in 64-bit DWARF, else 4.
uint64_t readOffset(StringPiece& sp, bool is64Bit) noexcept;
StringPiece readBytes(StringPiece& sp, uint64_t len) noexcept;
StringPiece readNullTerminated(StringPiece& sp) noexcept;
// The NUL-terminated string at `offset`; empty when outside the section.
StringPiece getStringFromStringSection(StringPiece str, uint64_t offset) noexcept;

// Walks the units of a section whose units start with an initial length.
class DwarfSection {
 public:
  explicit DwarfSection(StringPiece d) noexcept : debugSection_(d) {}
  // The next unit's contents (after its length); false at the end or when
  // the next unit does not fit.
  bool next(StringPiece& chunk) noexcept;
  bool is64Bit() const noexcept { return is64Bit_; }

 private:
  bool is64Bit_ = false;
  StringPiece debugSection_;
};

struct DIEAbbreviation {
  uint64_t code = 0;
  uint64_t tag = 0;
  bool hasChildren = false;
  StringPiece attributes;  // (attribute, form) list up to and with its (0, 0)
};

struct CompilationUnit {
  DebugSections debugSections;
  bool is64Bit = false;
  uint8_t version = 0;
  uint8_t unitType = 1;  // DW_UT_compile
  uint8_t addrSize = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t firstDie = 0;
  std::optional<uint64_t> abbrevOffset;
  StringPiece compDir = ".";
  std::optional<uint64_t> addrBase;
  std::optional<uint64_t> rangesBase;
  std::optional<uint64_t> loclistsBase;
  std::optional<uint64_t> rnglistsBase;
  std::optional<uint64_t> strOffsetsBase;
  std::optional<StringPiece> dwoName;
  std::optional<uint64_t> dwoId;
  Range<const DIEAbbreviation*> abbrCache;  // entry k-1 holds code k
  bool valid = false;  // header and unit DIE were read
  // DIE and abbreviation reads left to one lookup; null: unbounded. Damaged
  // trees (overlapping subtrees, huge abbreviation tables) would otherwise
  // make a lookup run for minutes; a spent budget reads as the end of a list.
  int64_t* readBudget = nullptr;

  // The unit's bytes in its .debug_info, from `off` to the unit's end.
  StringPiece unitTail(uint64_t off) const noexcept;
};

struct Die {
  bool is64Bit = false;
  uint8_t attrOffset = 0;
  uint64_t offset = 0;
  uint64_t code = 0;  // 0: null entry
  DIEAbbreviation abbr;
};

struct AttributeSpec {
  uint64_t name = 0;
  uint64_t form = 0;
  int64_t implicitConst = 0;
  bool isEnd() const noexcept { return name == 0 && form == 0; }
};

struct Attribute {
  AttributeSpec spec;
  const Die& die;
  std::variant<uint64_t, StringPiece> attrValue;

  // The value when it holds that kind, else null.
  const uint64_t* number() const noexcept { return std::get_if<uint64_t>(&attrValue); }
  const StringPiece* string() const noexcept { return std::get_if<StringPiece>(&attrValue); }
};

AttributeSpec readAttributeSpec(StringPiece& sp) noexcept;
bool readAbbreviation(StringPiece& section, DIEAbbreviation& abbr) noexcept;
Die getDieAtOffset(const CompilationUnit& cu, uint64_t offset) noexcept;
Attribute readAttribute(const CompilationUnit& cu, const Die& die, AttributeSpec spec,
                        StringPiece& info) noexcept;
constexpr uint64_t kStopped = ~uint64_t(0);
// Calls f on each attribute until f returns false; returns the offset past
// the DIE's values, or kStopped.
uint64_t forEachAttribute(const CompilationUnit& cu, const Die& die,
                          FunctionRef<bool(const Attribute&)> f) noexcept;
// Calls f on each direct child until f returns false; returns the offset of
// the DIE after `die` and its subtree, or of the child where f stopped.
// Nesting beyond kMaxDieDepth counts as damaged data.
uint64_t forEachChild(const CompilationUnit& cu, const Die& die,
                      FunctionRef<bool(const Die&)> f, int depth = 0) noexcept;
constexpr int kMaxDieDepth = 256;

template <typename T>
std::optional<T> getAttribute(const CompilationUnit& cu, const Die& die, uint64_t attrName) noexcept {
  std::optional<T> result;
  forEachAttribute(cu, die, [&](const Attribute& attr) {
    if (attr.spec.name != attrName) {
      return true;
    }
    if (const T* v = std::get_if<T>(&attr.attrValue)) {
      result = *v;
    }
    return false;
  });
  return result;
}

// Calls f(start, length, unit offset) for each tuple of .debug_aranges, in
// file order, until f returns true; returns whether it did. A set whose
// version is not 2, whose address size is not 8, whose segment selector size
// is not 0 or whose padding does not fit ends the walk; (0, 0) ends a set.
bool forEachArangesTuple(StringPiece aranges,
                         FunctionRef<bool(uint64_t start, uint64_t length, uint64_t unitOffset)> f) noexcept;

// Whether a DW_AT_high_pc of this form is an address (else a length).
bool isAddrForm(uint64_t form) noexcept;

// Calls f(first, last) for each address range [first, last] of the range
// list at `offset` (.debug_ranges for units up to version 4, .debug_rnglists
// from version 5), in list order, until f returns true; returns whether it
// did. Ranges are taken exactly as a containment test reads them: an empty or
// reversed pair yields nothing, a length that runs past the top is cut there.
bool forEachAddressRange(const CompilationUnit& cu, std::optional<uint64_t> baseAddr,
                         size_t offset, uint8_t addrSize,
                         FunctionRef<bool(uint64_t first, uint64_t last)> f) noexcept;

StringPiece getFunctionNameFromDie(const CompilationUnit& cu, const Die& die) noexcept;
StringPiece getFunctionName(const CompilationUnit& cu, uint64_t dieOffset) noexcept;
Die findDefinitionDie(const CompilationUnit& cu, const Die& die) noexcept;
StringPiece readIndexedString(const CompilationUnit& cu, uint64_t index) noexcept;

// A unit of the main file and, for a skeleton, its split unit.
struct CompilationUnits {
  CompilationUnit mainUnit;
  std::optional<CompilationUnit> splitUnit;
};

CompilationUnits getCompilationUnits(ElfCacheBase* elfCache, const DebugSections& sections,
                                     uint64_t offset, bool requireSplitUnit);
bool readUnitHeader(CompilationUnit& cu, uint64_t offset) noexcept;
bool findUnitInCuIndex(StringPiece cuIndex, uint64_t dwoId, CompilationUnit& cu) noexcept;
// The unit of cu's own .debug_info that holds section offset `targetOffset`.
CompilationUnit findCompilationUnit(ElfCacheBase* elfCache, const CompilationUnit& cu,
                                    uint64_t targetOffset);

} // namespace detail
} // namespace zelko::symbolizer

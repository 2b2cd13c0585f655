#include <zelko/debugging/symbolizer/Dwarf.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/Demangle.h>
#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/Symbolizer.h>
#include <zelko/debugging/symbolizer/detail/DwarfLineNumberVM.h>
#include <zelko/debugging/symbolizer/detail/DwarfUtil.h>
#include <zelko/debugging/symbolizer/test/Addr2Line.h>

using namespace zelko;
using namespace zelko::symbolizer;
using namespace zelko::symbolizer::testing;

namespace {

std::string demangled(const char* name) {
  return name == nullptr ? std::string() : demangle(name).toStdString();
}

// Our chain for one address: inline frames innermost first, then the
// function that holds the address.
std::vector<LineInfo> ourChain(ElfCacheBase& cache, const ElfFile& elf, uint64_t addr,
                               LocationInfoMode mode) {
  SymbolizedFrame frame;
  frame.name = elf.getSymbolName(elf.getDefinitionByAddress(addr));
  SymbolizedFrame inlineFrames[kMaxInlineFramesPerAddress];
  Dwarf(&cache, &elf).findAddress(addr, mode, frame,
                                  Range<SymbolizedFrame*>(inlineFrames, kMaxInlineFramesPerAddress));
  std::vector<LineInfo> chain;
  for (auto& f : inlineFrames) {
    if (!f.found) {
      break;
    }
    chain.push_back({demangled(f.name), f.location.file.toString(), f.location.line});
  }
  chain.push_back({demangled(frame.name),
                   frame.location.hasLine ? frame.location.file.toString() : std::string("??"),
                   frame.location.hasLine ? frame.location.line : 0});
  return chain;
}

struct FunctionRange {
  uint64_t start;
  uint64_t size;
};

std::vector<uint64_t> fixtureAddresses(const ElfFile& elf) {
  std::vector<uint64_t> addrs;
  // The cold part exists only where the compiler splits the function; its
  // function is then described by a range list.
  for (const char* name : {"main", "_Z8topLevelPVii", "_ZL12staticHelperPVii",
                           "_ZN7fixture6Widget3runEPVii", "_Z12splitHotColdPVii",
                           "_Z12splitHotColdPVii.cold"}) {
    auto sym = elf.getSymbolByName(name, {STT_FUNC});
    bool optional = std::string(name).find(".cold") != std::string::npos;
    EXPECT_TRUE(optional || sym.second != nullptr) << name;
    if (sym.second == nullptr) {
      continue;
    }
    for (uint64_t a = sym.second->st_value; a < sym.second->st_value + sym.second->st_size; ++a) {
      addrs.push_back(a);
    }
  }
  return addrs;
}

class FixtureVsAddr2Line : public ::testing::TestWithParam<const char*> {};

// Two independent readers: LLVM's addr2line for the whole inline chain,
// binutils' addr2line for the innermost file and line (it does not follow
// clang's indexed range lists into inline chains). Neither reads clang's split
// units fully, so a split build is checked against the DWARF 5 build of the
// same compiler: the debug flags leave the code identical, which is checked.
TEST_P(FixtureVsAddr2Line, EveryAddressResolvesLikeAddr2Line) {
  std::string variant = GetParam();
  std::string path = fixturePath(variant);
  ElfCache cache;
  auto elf = cache.getFile(StringPiece(path));
  ASSERT_TRUE(elf) << path;
  std::vector<uint64_t> addrs = fixtureAddresses(*elf);
  ASSERT_GT(addrs.size(), 50u);
  std::string oraclePath = path;
  if (variant.find("split") != std::string::npos) {
    oraclePath = fixturePath(variant.substr(0, variant.find('-')) + "-dwarf5");
    auto oracle = cache.getFile(StringPiece(oraclePath));
    ASSERT_TRUE(oracle);
    ASSERT_EQ(fixtureAddresses(*oracle), addrs);
    auto text = elf->getSectionByName(".text");
    auto oracleText = oracle->getSectionByName(".text");
    ASSERT_TRUE(text && oracleText);
    ASSERT_EQ(elf->getSectionBody(*text).str(), oracle->getSectionBody(*oracleText).str());
  }
  auto llvm = addr2line(oraclePath, addrs, "llvm-addr2line-14");
  auto binutils = addr2line(oraclePath, addrs, "addr2line");
  ASSERT_EQ(llvm.size(), addrs.size());
  ASSERT_EQ(binutils.size(), addrs.size());
  size_t inlineSeen = 0;
  size_t binutilsCompared = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto ours = ourChain(cache, *elf, addrs[i], LocationInfoMode::THOROUGH_WITH_INLINE);
    SCOPED_TRACE(::testing::Message() << GetParam() << " address 0x" << std::hex << addrs[i]);
    const auto& theirs = llvm[i];
    ASSERT_EQ(ours.size(), theirs.size());
    inlineSeen += ours.size() > 1;
    for (size_t k = 0; k < ours.size(); ++k) {
      EXPECT_EQ(baseName(ours[k].function), baseName(theirs[k].function)) << "level " << k;
      EXPECT_EQ(ours[k].file, theirs[k].file) << "level " << k;
      EXPECT_EQ(ours[k].line, theirs[k].line) << "level " << k;
    }
    // Rows with line 0 (code without a source line) make binutils print "?".
    if (ours.front().line != 0) {
      ASSERT_FALSE(binutils[i].empty());
      EXPECT_EQ(ours.front().file, binutils[i].front().file);
      EXPECT_EQ(ours.front().line, binutils[i].front().line);
      ++binutilsCompared;
    }
  }
  EXPECT_GT(inlineSeen, 0u) << "the fixture has inlined calls";
  EXPECT_GT(binutilsCompared, addrs.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(CompilersAndFlavours, FixtureVsAddr2Line,
                         ::testing::Values("gcc-dwarf4", "gcc-dwarf5", "gcc-split", "clang-dwarf4",
                                           "clang-dwarf5", "clang-split"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& c : s) {
                             c = c == '-' ? '_' : c;
                           }
                           return s;
                         });

TEST(Dwarf, ModesDecideHowMuchIsResolved) {
  std::string path = fixturePath("gcc-dwarf5");
  ElfCache cache;
  auto elf = cache.getFile(StringPiece(path));
  ASSERT_TRUE(elf);
  auto sym = elf->getSymbolByName("_ZN7fixture6Widget3runEPVii", {STT_FUNC});
  ASSERT_NE(sym.second, nullptr);
  uint64_t addr = sym.second->st_value;
  SymbolizedFrame frame;
  EXPECT_FALSE(Dwarf(&cache, elf.get()).findAddress(addr, LocationInfoMode::OFF, frame));
  EXPECT_FALSE(frame.location.hasLine);
  for (auto mode : {LocationInfoMode::QUICK, LocationInfoMode::THOROUGH}) {
    SymbolizedFrame f;
    EXPECT_TRUE(Dwarf(&cache, elf.get()).findAddress(addr, mode, f));
    EXPECT_TRUE(f.location.hasLine);
    EXPECT_TRUE(f.location.hasUnitFile);
    EXPECT_NE(f.location.unitFile.toString().find("InlineChain.cpp"), std::string::npos);
  }
  // An address outside every unit.
  SymbolizedFrame none;
  EXPECT_FALSE(Dwarf(&cache, elf.get()).findAddress(1, LocationInfoMode::THOROUGH, none));
}

TEST(Dwarf, FileWithoutDebugInfoAnswersFalse) {
  ElfFile elf;
  ASSERT_EQ(elf.openNoThrow("/bin/true").status, ElfFile::kSuccess);
  ElfCache cache;
  SymbolizedFrame frame;
  EXPECT_FALSE(Dwarf(&cache, &elf).findAddress(0x1000, LocationInfoMode::THOROUGH, frame));
}

TEST(DwarfReaders, Leb128) {
  struct Case {
    std::string bytes;
    uint64_t u;
    int64_t s;
  };
  const Case cases[] = {
      {"\x7f", 127, -1},
      {std::string("\x80\x01", 2), 128, 128},
      {std::string("\x00", 1), 0, 0},
      {"\x40", 64, -64},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", ~uint64_t(0), -1},
  };
  for (const auto& c : cases) {
    StringPiece a(c.bytes), b(c.bytes);
    EXPECT_EQ(symbolizer::detail::readULEB(a), c.u);
    EXPECT_EQ(symbolizer::detail::readSLEB(b), c.s);
    EXPECT_TRUE(a.empty());
  }
  // A value that never ends empties the view and yields 0.
  StringPiece sp("\x80\x80");
  EXPECT_EQ(symbolizer::detail::readULEB(sp), 0u);
  EXPECT_TRUE(sp.empty());
}

TEST(DwarfReaders, BoundedReadsNeverLeaveTheView) {
  StringPiece sp("abc");
  EXPECT_EQ(symbolizer::detail::read<uint32_t>(sp), 0u);
  EXPECT_TRUE(sp.empty());
  StringPiece s2("ab");
  EXPECT_TRUE(symbolizer::detail::readNullTerminated(s2).empty());
  EXPECT_TRUE(s2.empty());
  std::string sec("x\0yz\0", 5);
  EXPECT_EQ(symbolizer::detail::getStringFromStringSection(StringPiece(sec), 2).str(), "yz");
  EXPECT_EQ(symbolizer::detail::getStringFromStringSection(StringPiece(sec), 4).str(), "");
  EXPECT_TRUE(symbolizer::detail::getStringFromStringSection(StringPiece(sec), 5).empty());
  StringPiece nul(sec);
  EXPECT_EQ(symbolizer::detail::readNullTerminated(nul).str(), "x");
  EXPECT_EQ(nul.size(), 3u);
}

TEST(DwarfSection, UnitsAndSixtyFourBitFormat) {
  std::string section;
  section += std::string("\x02\x00\x00\x00", 4) + "ab";
  section += std::string("\xff\xff\xff\xff\x03\x00\x00\x00\x00\x00\x00\x00", 12) + "cde";
  section += std::string("\x09\x00\x00\x00", 4) + "short";  // runs past the end
  symbolizer::detail::DwarfSection ds{StringPiece(section)};
  StringPiece chunk;
  ASSERT_TRUE(ds.next(chunk));
  EXPECT_EQ(chunk.str(), "ab");
  EXPECT_FALSE(ds.is64Bit());
  ASSERT_TRUE(ds.next(chunk));
  EXPECT_EQ(chunk.str(), "cde");
  EXPECT_TRUE(ds.is64Bit());
  EXPECT_FALSE(ds.next(chunk));
}

// A version 4 program: rows at 0x1000 (line 10), 0x1000 (line 11), 0x1010
// (line 12), end of sequence at 0x1020.
std::string lineProgram() {
  std::string header;
  header += '\x01';                   // minimum_instruction_length
  header += '\x01';                   // maximum_operations_per_instruction
  header += '\x01';                   // default_is_stmt
  header += static_cast<char>(-5);    // line_base
  header += '\x0e';                   // line_range
  header += '\x0d';                   // opcode_base
  header += std::string("\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01", 12);
  header += '\0';                     // no include directories
  header += std::string("a.c\0\0\0\0", 7);
  header += '\0';                     // end of file names
  std::string program;
  program += std::string("\x00\x09\x02\x00\x10\x00\x00\x00\x00\x00\x00", 11);  // set_address 0x1000
  program += std::string("\x03\x09\x01", 3);        // line 10, copy
  program += std::string("\x03\x01\x01", 3);        // line 11, copy
  program += std::string("\x02\x10\x03\x01\x01", 5);  // +0x10, line 12, copy
  program += std::string("\x02\x10\x00\x01\x01", 5);  // +0x10, end_sequence
  std::string unit;
  unit += std::string("\x04\x00", 2);  // version
  uint32_t hl = static_cast<uint32_t>(header.size());
  unit.append(reinterpret_cast<const char*>(&hl), 4);
  unit += header + program;
  uint32_t len = static_cast<uint32_t>(unit.size());
  return std::string(reinterpret_cast<const char*>(&len), 4) + unit;
}

TEST(DwarfLineNumberVM, LastRowAtOrBelowTheTargetWins) {
  std::string data = lineProgram();
  DebugSections sections;
  symbolizer::detail::DwarfLineNumberVM vm(StringPiece(data), "/cd", sections);
  ASSERT_TRUE(vm.initialized());
  struct Case {
    uint64_t address;
    bool found;
    uint64_t line;
  };
  const Case cases[] = {
      {0x0fff, false, 0}, {0x1000, true, 11}, {0x1004, true, 11},
      {0x1010, true, 12}, {0x101f, true, 12}, {0x1020, false, 0},
  };
  for (const auto& c : cases) {
    Path file;
    uint64_t line = 0;
    EXPECT_EQ(vm.findAddress(c.address, file, line), c.found) << std::hex << c.address;
    if (c.found) {
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(file.toString(), "/cd/a.c");
    }
  }
}

TEST(DwarfLineNumberVM, TruncatedProgramsAnswerNothing) {
  std::string data = lineProgram();
  DebugSections sections;
  for (size_t cut = 0; cut < data.size(); ++cut) {
    std::string part = data.substr(0, cut);
    symbolizer::detail::DwarfLineNumberVM vm(StringPiece(part), "/cd", sections);
    Path file;
    uint64_t line = 0;
    EXPECT_FALSE(vm.findAddress(0x1004, file, line)) << cut;
  }
}

} // namespace

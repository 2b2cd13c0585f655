#include <zelko/debugging/symbolizer/Dwarf.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/Demangle.h>
#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/Symbolizer.h>
#include <zelko/debugging/symbolizer/detail/DwarfIndex.h>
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

// gtest names: the variant with '_' for '-'.
std::string variantName(const ::testing::TestParamInfo<const char*>& info) {
  std::string s = info.param;
  for (auto& c : s) {
    c = c == '-' ? '_' : c;
  }
  return s;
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
                         variantName);

// Everything a lookup reports, for comparing two ways of looking up.
struct Answer {
  bool found;
  std::vector<LineInfo> chain;
};
Answer answer(ElfCacheBase& cache, const ElfFile& elf, uint64_t addr, LocationInfoMode mode) {
  SymbolizedFrame frame;
  frame.name = elf.getSymbolName(elf.getDefinitionByAddress(addr));
  SymbolizedFrame inlineFrames[kMaxInlineFramesPerAddress];
  bool found = Dwarf(&cache, &elf).findAddress(
      addr, mode, frame, Range<SymbolizedFrame*>(inlineFrames, kMaxInlineFramesPerAddress));
  Answer a{found, {}};
  for (auto& f : inlineFrames) {
    if (!f.found) {
      break;
    }
    a.chain.push_back({demangled(f.name), f.location.file.toString(), f.location.line});
  }
  a.chain.push_back({demangled(frame.name),
                     (frame.location.hasUnitFile ? frame.location.unitFile.toString() : "-") + " " +
                         (frame.location.hasLine ? frame.location.file.toString() : "??"),
                     frame.location.hasLine ? frame.location.line : 0});
  return a;
}

// The ordinary cache answers from its lookup tables, the signal-safe cache
// by walking the data: both must say the same for every address and mode.
void expectTablesAnswerLikeTheWalk(const std::string& path, const std::vector<uint64_t>& addrs) {
  ElfCache cache;
  SignalSafeElfCache safe;
  auto indexed = cache.getFile(StringPiece(path));
  auto walked = safe.getFile(StringPiece(path));
  ASSERT_TRUE(indexed && walked) << path;
  ASSERT_NE(cache.dwarfIndex(indexed.get()), nullptr);
  EXPECT_EQ(safe.dwarfIndex(walked.get()), nullptr);
  size_t found = 0;
  for (auto mode : {LocationInfoMode::QUICK, LocationInfoMode::THOROUGH,
                    LocationInfoMode::THOROUGH_WITH_INLINE}) {
    for (uint64_t a : addrs) {
      Answer x = answer(cache, *indexed, a, mode);
      Answer y = answer(safe, *walked, a, mode);
      ASSERT_EQ(x.found, y.found) << path << " 0x" << std::hex << a << " mode " << int(mode);
      found += x.found ? 1 : 0;
      ASSERT_EQ(x.chain.size(), y.chain.size()) << path << " 0x" << std::hex << a;
      for (size_t i = 0; i < x.chain.size(); ++i) {
        EXPECT_EQ(x.chain[i].function, y.chain[i].function) << path << " 0x" << std::hex << a;
        EXPECT_EQ(x.chain[i].file, y.chain[i].file) << path << " 0x" << std::hex << a;
        EXPECT_EQ(x.chain[i].line, y.chain[i].line) << path << " 0x" << std::hex << a;
      }
    }
  }
  EXPECT_GT(found, addrs.size());  // most addresses resolve in some mode
}

class FixtureTablesVsWalk : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureTablesVsWalk, EveryAddressAnswersAsTheWalkDoes) {
  std::string path = fixturePath(GetParam());
  ElfFile elf;
  ASSERT_EQ(elf.openNoThrow(path.c_str()).status, ElfFile::kSuccess);
  // Addresses just outside the functions too: gaps between units and
  // functions must stay unanswered the same way.
  std::vector<uint64_t> addrs = fixtureAddresses(elf);
  addrs.push_back(0);
  addrs.push_back(~uint64_t(0));
  addrs.push_back(addrs.front() - 1);
  expectTablesAnswerLikeTheWalk(path, addrs);
}

INSTANTIATE_TEST_SUITE_P(CompilersAndFlavours, FixtureTablesVsWalk,
                         ::testing::Values("gcc-dwarf4", "gcc-dwarf5", "gcc-split", "clang-dwarf4",
                                           "clang-dwarf5", "clang-split"),
                         variantName);

// This test program: many units (the test, the library, gtest), line tables
// of the whole tree.
TEST(Dwarf, TablesAnswerLikeTheWalkAcrossManyUnits) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ElfFile elf;
  ASSERT_EQ(elf.openNoThrow(self).status, ElfFile::kSuccess);
  const Elf64_Shdr* text = elf.getSectionByName(".text");
  ASSERT_NE(text, nullptr);
  std::vector<uint64_t> addrs;
  for (uint64_t a = text->sh_addr; a < text->sh_addr + text->sh_size; a += 4093) {
    addrs.push_back(a);
  }
  expectTablesAnswerLikeTheWalk(self, addrs);
}

// Threads that share one cache build its tables while the others use them.
TEST(DwarfIndex, ConcurrentLookupsBuildTheTablesOnceAndAgree) {
  for (const char* variant : {"gcc-dwarf5", "clang-split"}) {
    std::string path = fixturePath(variant);
    std::vector<uint64_t> addrs;
    std::vector<Answer> want;
    {
      SignalSafeElfCache safe;
      auto walked = safe.getFile(StringPiece(path));
      ASSERT_TRUE(walked);
      addrs = fixtureAddresses(*walked);
      for (uint64_t a : addrs) {
        want.push_back(answer(safe, *walked, a, LocationInfoMode::THOROUGH_WITH_INLINE));
      }
    }
    ElfCache cache;
    auto elf = cache.getFile(StringPiece(path));
    ASSERT_TRUE(elf);
    std::atomic<size_t> mismatches{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Each thread starts elsewhere, so first uses race.
        for (size_t k = 0; k < addrs.size(); ++k) {
          size_t i = (k + t * addrs.size() / 6) % addrs.size();
          Answer got = answer(cache, *elf, addrs[i], LocationInfoMode::THOROUGH_WITH_INLINE);
          bool same = got.found == want[i].found && got.chain.size() == want[i].chain.size();
          for (size_t j = 0; same && j < got.chain.size(); ++j) {
            same = got.chain[j].function == want[i].chain[j].function &&
                got.chain[j].file == want[i].chain[j].file && got.chain[j].line == want[i].chain[j].line;
          }
          mismatches += same ? 0 : 1;
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    EXPECT_EQ(mismatches.load(), 0u) << variant;
  }
}

TEST(DwarfIndex, RangeTableFindsTheEarliestAndAllHolders) {
  symbolizer::detail::AddressRangeTable t;
  t.add(100, 199, 1, 3);   // overlaps the next two
  t.add(150, 159, 2, 1);
  t.add(50, 300, 3, 2);
  t.add(400, 400, 4, 0);   // a single byte
  t.add(~uint64_t(0) - 9, ~uint64_t(0), 5, 4);  // up to the top
  t.add(120, 129, 1, 5);   // a second range of target 1
  t.finish();
  struct Case {
    uint64_t address;
    std::optional<uint64_t> earliest;
    std::vector<uint64_t> all;
  };
  const Case cases[] = {
      {49, std::nullopt, {}},   {50, 3, {3}},          {100, 3, {3, 1}},
      {125, 3, {3, 1}},         {155, 2, {2, 3, 1}},   {199, 3, {3, 1}},
      {301, std::nullopt, {}},  {400, 4, {4}},         {401, std::nullopt, {}},
      {~uint64_t(0), 5, {5}},   {~uint64_t(0) - 10, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.earliest(c.address), c.earliest) << c.address;
    std::vector<uint64_t> all;
    t.allContaining(c.address, all);
    EXPECT_EQ(all, c.all) << c.address;
  }
}

TEST(DwarfIndex, RangeListsYieldExactlyWhatTheTestAccepts) {
  // A version 4 list: a pair before any base (skipped), a base entry, an
  // empty pair, a reversed pair, a real pair, the end.
  std::string ranges;
  auto put = [&](uint64_t v) { ranges.append(reinterpret_cast<const char*>(&v), 8); };
  put(0x10), put(0x20);
  put(~uint64_t(0)), put(0x1000);
  put(0x30), put(0x30);
  put(0x50), put(0x40);
  put(0x60), put(0x70);
  put(0), put(0);
  symbolizer::detail::CompilationUnit cu;
  cu.version = 4;
  cu.debugSections.debugRanges = StringPiece(ranges);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  symbolizer::detail::forEachAddressRange(cu, std::nullopt, 0, 8, [&](uint64_t f, uint64_t l) {
    got.emplace_back(f, l);
    return false;
  });
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0x1060, 0x106f}}));
  // Version 5: start_length running past the top is cut there; a zero
  // length yields nothing.
  std::string rl;
  rl.push_back(7);
  uint64_t start = ~uint64_t(0) - 3;
  rl.append(reinterpret_cast<const char*>(&start), 8);
  rl.push_back(100);  // ULEB 100
  rl.push_back(7);
  uint64_t zero = 0x500;
  rl.append(reinterpret_cast<const char*>(&zero), 8);
  rl.push_back(0);
  rl.push_back(0);  // end_of_list
  cu.version = 5;
  cu.debugSections.debugRnglists = StringPiece(rl);
  got.clear();
  symbolizer::detail::forEachAddressRange(cu, std::nullopt, 0, 8, [&](uint64_t f, uint64_t l) {
    got.emplace_back(f, l);
    return false;
  });
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{start, ~uint64_t(0)}}));
}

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
// (line 12), end of sequence at 0x1020; or the program given.
std::string lineProgram(const std::string& given = {}) {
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
  if (!given.empty()) {
    program = given;
  }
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

// Line program pieces (version 4 opcodes).
std::string setAddress(uint64_t a) {
  return std::string("\x00\x09\x02", 3) + std::string(reinterpret_cast<const char*>(&a), 8);
}
std::string advanceLine(int8_t d) {  // |d| < 64: one SLEB byte
  return std::string{'\x03', static_cast<char>(d & 0x7f)};
}
std::string advancePc(uint8_t d) {  // below 128: one ULEB byte
  return std::string{'\x02', static_cast<char>(d)};
}
const std::string kCopy("\x01", 1);
const std::string kEndSequence("\x00\x01\x01", 3);

TEST(DwarfLineTables, RowsBySequenceAnswerAsTheProgramRuns) {
  struct Case {
    const char* what;
    std::string program;
    uint64_t from, to;
  };
  const Case cases[] = {
      {"overlapping sequences: the first one wins",
       setAddress(0x1000) + advanceLine(9) + kCopy + advancePc(0x10) + advanceLine(1) + kCopy +
           advancePc(0x10) + kEndSequence + setAddress(0x1010) + advanceLine(49) + kCopy +
           advancePc(0x30) + kEndSequence,
       0xff0, 0x1050},
      {"a sequence of one end row and one without an end",
       kEndSequence + setAddress(0x3000) + kCopy + advancePc(0x10) + advanceLine(5) + kCopy +
           advancePc(0x10) + kCopy,
       0x2ff0, 0x3030},
      {"equal addresses: the last of them counts; file 0 answers nothing",
       setAddress(0x4000) + kCopy + advanceLine(3) + kCopy + advancePc(8) + std::string("\x04\x00", 2) +
           kCopy + advancePc(8) + kEndSequence,
       0x3ff8, 0x4018},
  };
  DebugSections sections;
  for (const auto& c : cases) {
    std::string data = lineProgram(c.program);
    symbolizer::detail::DwarfLineNumberVM vm(StringPiece(data), "/cd", sections);
    symbolizer::detail::LineTableIndex index;
    symbolizer::detail::buildLineTableIndex(StringPiece(data), "/cd", sections, index);
    ASSERT_TRUE(index.usable) << c.what;
    size_t found = 0;
    for (uint64_t a = c.from; a < c.to; ++a) {
      Path f1, f2;
      uint64_t l1 = 0, l2 = 0;
      bool r1 = vm.findAddress(a, f1, l1);
      bool r2 = index.find(a, f2, l2);
      ASSERT_EQ(r1, r2) << c.what << " 0x" << std::hex << a;
      if (r1) {
        ++found;
        EXPECT_EQ(l1, l2) << c.what << " 0x" << std::hex << a;
        EXPECT_EQ(f1.toString(), f2.toString()) << c.what;
      }
    }
    EXPECT_GT(found, 0u) << c.what;
  }
}

TEST(DwarfLineTables, ASequenceGoingBackIsLeftToTheProgram) {
  std::string data = lineProgram(setAddress(0x2000) + advanceLine(20) + kCopy + setAddress(0x1f00) +
                                 kCopy + advancePc(0x40) + kEndSequence);
  DebugSections sections;
  symbolizer::detail::LineTableIndex index;
  symbolizer::detail::buildLineTableIndex(StringPiece(data), "/cd", sections, index);
  EXPECT_FALSE(index.usable);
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

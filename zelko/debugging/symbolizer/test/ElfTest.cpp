#include <zelko/debugging/symbolizer/Elf.h>

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/test/Addr2Line.h>

using namespace zelko;
using namespace zelko::symbolizer;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/elftest.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { symbolizer::testing::runCommand("rm -rf '" + path_ + "'"); }
  std::string file(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string header(uint8_t cls, uint8_t data, uint16_t type, uint16_t phnum, uint16_t phentsize,
                   uint16_t shentsize) {
  Elf64_Ehdr h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = cls;
  h.e_ident[EI_DATA] = data;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = type;
  h.e_version = EV_CURRENT;
  h.e_phnum = phnum;
  h.e_phentsize = phentsize;
  h.e_shentsize = shentsize;
  h.e_phoff = phnum != 0 ? sizeof(h) : 0;
  std::string s(reinterpret_cast<const char*>(&h), sizeof(h));
  for (uint16_t i = 0; i < phnum; ++i) {
    Elf64_Phdr ph;
    std::memset(&ph, 0, sizeof(ph));
    ph.p_type = PT_NOTE;
    s.append(reinterpret_cast<const char*>(&ph), sizeof(ph));
  }
  return s;
}

// A shared object whose one PT_LOAD header starts at `phoff`.
std::string withLoadAt(uint64_t phoff) {
  std::string s = header(ELFCLASS64, ELFDATA2LSB, ET_DYN, 0, 56, 64);
  Elf64_Ehdr h;
  std::memcpy(&h, s.data(), sizeof(h));
  h.e_phnum = 1;
  h.e_phoff = phoff;
  Elf64_Phdr ph;
  std::memset(&ph, 0, sizeof(ph));
  ph.p_type = PT_LOAD;
  std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
  out.resize(phoff, '\0');
  out.append(reinterpret_cast<const char*>(&ph), sizeof(ph));
  return out;
}

TEST(ElfFile, OpeningRejectsWhatIsNotAnAcceptableElfFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    ElfFile::OpenResultCode status;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", ElfFile::kSystemCallFailed, "mmap"},
      {"three", "abc", ElfFile::kMalformedFile, "not an ELF file (too short)"},
      {"magic40", std::string(ELFMAG) + std::string(36, '\0'), ElfFile::kMalformedFile,
       "not an ELF file (too short)"},
      {"notelf", std::string(100, 'x'), ElfFile::kMalformedFile, "invalid ELF magic"},
      {"class32", header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, 1, 56, 64), ElfFile::kMalformedFile,
       "invalid ELF class"},
      {"bigendian", header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, 1, 56, 64), ElfFile::kMalformedFile,
       "invalid ELF encoding"},
      {"badtype", header(ELFCLASS64, ELFDATA2LSB, 9, 1, 56, 64), ElfFile::kMalformedFile,
       "invalid ELF file type"},
      {"nophdr", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, 0, 56, 64), ElfFile::kMalformedFile,
       "no program header!"},
      {"phentsize", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, 1, 50, 64), ElfFile::kMalformedFile,
       "invalid program header entry size"},
      {"shentsize", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, 1, 56, 40), ElfFile::kMalformedFile,
       "invalid section header entry size"},
      {"noload", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, 1, 56, 64), ElfFile::kMalformedFile,
       "could not find base address"},
      {"rel", header(ELFCLASS64, ELFDATA2LSB, ET_REL, 0, 0, 64), ElfFile::kSuccess, nullptr},
      {"core", header(ELFCLASS64, ELFDATA2LSB, ET_CORE, 1, 56, 0), ElfFile::kMalformedFile,
       "could not find base address"},
      {"aligned", withLoadAt(64), ElfFile::kSuccess, nullptr},
      // Program headers at an odd offset are not read (unaligned structures).
      {"misaligned", withLoadAt(65), ElfFile::kMalformedFile, "could not find base address"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name, c.bytes);
    ElfFile f;
    errno = 0;
    auto r = f.openNoThrow(path.c_str());
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.message == nullptr) {
      EXPECT_EQ(r.message, nullptr) << c.name;
    } else {
      ASSERT_NE(r.message, nullptr) << c.name;
      EXPECT_STREQ(r.message, c.message) << c.name;
    }
    if (c.status == ElfFile::kMalformedFile) {
      EXPECT_EQ(errno, EINVAL) << c.name;
      EXPECT_STREQ(f.path(), "") << c.name;
      // Closed again: the same object opens a good file afterwards.
      EXPECT_EQ(f.openNoThrow("/proc/self/exe").status, ElfFile::kSuccess);
    }
  }
}

TEST(ElfFile, MissingFileAndThrowingOpen) {
  ElfFile f;
  auto r = f.openNoThrow("/nonexistent/file");
  EXPECT_EQ(r.status, ElfFile::kSystemCallFailed);
  EXPECT_STREQ(r.message, "open");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THROW(ElfFile("/nonexistent/file"), std::system_error);
  TempDir dir;
  std::string bad = dir.file("bad", std::string(100, 'x'));
  EXPECT_THROW(ElfFile(bad.c_str()), std::runtime_error);
}

TEST(ElfFile, SymbolsSectionsAndNotesOfARealExecutable) {
  std::string path = symbolizer::testing::fixturePath("gcc-dwarf5");
  ElfFile f;
  ASSERT_EQ(f.openNoThrow(path.c_str()).status, ElfFile::kSuccess);
  auto sym = f.getSymbolByName("_ZN7fixture6Widget3runEPVii", {STT_FUNC});
  ASSERT_NE(sym.second, nullptr);
  EXPECT_STREQ(f.getSymbolName(sym), "_ZN7fixture6Widget3runEPVii");
  EXPECT_EQ(f.getSymbolByName("_ZN7fixture6Widget3runEPVii", {STT_OBJECT}).second, nullptr);
  uint64_t start = sym.second->st_value;
  uint64_t size = sym.second->st_size;
  for (uint64_t a : {start, start + size / 2, start + size - 1}) {
    EXPECT_STREQ(f.getSymbolName(f.getDefinitionByAddress(a)), "_ZN7fixture6Widget3runEPVii");
  }
  const Elf64_Shdr* text = f.getSectionByName(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(f.getSectionName(*text), ".text");
  EXPECT_EQ(f.getSectionContainingAddress(start), text);
  EXPECT_EQ(f.getSectionByName(".no_such_section"), nullptr);
  auto id = f.getNoteGnuBuildId();
  ASSERT_TRUE(id.hasValue());
  EXPECT_EQ(id->size(), 20u);  // SHA-1 build ids
  auto byType = f.findNoteByType(NT_GNU_BUILD_ID);
  ASSERT_TRUE(byType.hasValue());
  EXPECT_EQ(byType->size(), 16u + 20u);
  auto byName = f.findNoteByName("GNU");
  ASSERT_TRUE(byName.hasValue());
  EXPECT_FALSE(f.findNoteByName("NoSuchOwner").hasValue());
  EXPECT_EQ(f.findNoteByName("NoSuchOwner").error(), ElfFile::kNoteNotFound);
}

TEST(ElfFile, DebugLinkIsFollowedBesideTheFile) {
  TempDir dir;
  std::string exe = dir.path() + "/prog";
  std::string src = symbolizer::testing::fixturePath("gcc-dwarf5");
  std::string cmd = "cp '" + src + "' '" + exe + "' && cd '" + dir.path() +
      "' && objcopy --only-keep-debug prog prog.debug && objcopy --strip-debug "
      "--add-gnu-debuglink=prog.debug prog && echo ok";
  ASSERT_EQ(symbolizer::testing::runCommand(cmd), "ok\n");
  ElfFile f;
  ASSERT_EQ(f.openAndFollow(exe.c_str()).status, ElfFile::kSuccess);
  EXPECT_EQ(std::string(f.path()), exe + ".debug");
  EXPECT_NE(f.getSectionByName(".debug_info"), nullptr);
  // Read-write opens follow nothing.
  ElfFile rw;
  ASSERT_EQ(rw.openAndFollow(exe.c_str(), ElfFileOptions{true}).status, ElfFile::kSuccess);
  EXPECT_EQ(std::string(rw.path()), exe);
  // A missing debug file leaves the first file open.
  ASSERT_EQ(::unlink((exe + ".debug").c_str()), 0);
  ElfFile g;
  ASSERT_EQ(g.openAndFollow(exe.c_str()).status, ElfFile::kSuccess);
  EXPECT_EQ(std::string(g.path()), exe);
}

TEST(ElfFile, LongPathIsOpenedAndStoredCut) {
  TempDir dir;
  std::string p = dir.path();
  while (p.size() < 600) {
    p += "/dddddddddddddddddddddddddddddddddddddddddddddddddd";
  }
  symbolizer::testing::runCommand("mkdir -p '" + p + "' && cp /proc/self/exe '" + p + "/x'");
  std::string full = p + "/x";
  ElfFile f;
  ASSERT_EQ(f.openNoThrow(full.c_str()).status, ElfFile::kSuccess);
  EXPECT_EQ(std::string(f.path()), full.substr(0, 510));
}

TEST(ElfFile, MoveLeavesTheSourceClosed) {
  ElfFile a;
  ASSERT_EQ(a.openNoThrow("/proc/self/exe").status, ElfFile::kSuccess);
  ElfFile b(std::move(a));
  EXPECT_EQ(a.length(), 0u);
  EXPECT_STREQ(a.path(), "");
  EXPECT_NE(b.getSectionByName(".text"), nullptr);
  ElfFile c;
  c = std::move(b);
  EXPECT_NE(c.getSectionByName(".text"), nullptr);
}

// Every truncation of a real executable opens safely or fails cleanly, and
// lookups on what opens stay inside the mapping.
TEST(ElfFile, TruncatedFilesNeverReadOutsideTheMapping) {
  std::string src = symbolizer::testing::fixturePath("gcc-dwarf4");
  std::ifstream in(src, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4096u);
  TempDir dir;
  for (size_t cut : {size_t(64), size_t(100), size_t(1000), bytes.size() / 3, bytes.size() / 2,
                     bytes.size() - 100, bytes.size() - 1}) {
    std::string path = dir.file("cut" + std::to_string(cut), bytes.substr(0, cut));
    ElfFile f;
    if (f.openNoThrow(path.c_str()).status != ElfFile::kSuccess) {
      continue;
    }
    f.getSectionByName(".debug_info");
    f.getDefinitionByAddress(0x1100);
    f.getSymbolByName("main");
    f.getNoteGnuBuildId();
    f.findNoteByType(1);
  }
}

TEST(ElfCache, SamePathGivesTheSameFileAndFailuresAreRetried) {
  TempDir dir;
  std::string later = dir.path() + "/later";
  std::string self = symbolizer::testing::runCommand("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  self.pop_back();
  {
    ElfCache cache;
    auto a = cache.getFile(StringPiece(self));
    std::string padded = self + "XYZ";
    auto b = cache.getFile(StringPiece(padded.data(), self.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_FALSE(cache.getFile(StringPiece(later)));
    symbolizer::testing::runCommand("cp '" + self + "' '" + later + "'");
    EXPECT_TRUE(cache.getFile(StringPiece(later)));
    symbolizer::testing::runCommand("rm '" + later + "'");
  }
  std::shared_ptr<ElfFile> survivor;
  {
    SignalSafeElfCache cache;
    auto a = cache.getFile(StringPiece(self));
    auto b = cache.getFile(StringPiece(self));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_FALSE(cache.getFile(StringPiece(later)));
    symbolizer::testing::runCommand("cp '" + self + "' '" + later + "'");
    EXPECT_TRUE(cache.getFile(StringPiece(later)));
    // A path that is a prefix of another is a different entry.
    EXPECT_FALSE(cache.getFile(StringPiece(later.data(), later.size() - 1)));
    survivor = a;
  }
  // The mapping outlives the cache.
  EXPECT_NE(survivor->getSectionByName(".text"), nullptr);
}

TEST(ElfCache, LoaderRecordIsFoundOnce) {
  auto* r = symbolizer::detail::get_r_debug();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->r_version, 1);
  struct r_debug* fromThread = nullptr;
  std::thread([&] { fromThread = symbolizer::detail::get_r_debug(); }).join();
  EXPECT_EQ(fromThread, r);
}

} // namespace

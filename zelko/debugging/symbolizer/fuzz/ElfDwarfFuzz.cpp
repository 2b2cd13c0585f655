// Arbitrary bytes as an ELF file: opening, every lookup and DWARF address
// lookups in all modes, by walking and through the lookup tables, must stay
// inside the mapping and end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <zelko/debugging/symbolizer/Dwarf.h>
#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/detail/DwarfIndex.h>

using namespace zelko;
using namespace zelko::symbolizer;

namespace {

// Split files named by the input are never opened: a name could be a FIFO.
class NoFiles : public ElfCacheBase {
 public:
  std::shared_ptr<ElfFile> getFile(StringPiece) override { return nullptr; }
};

// The same, with the lookup tables the ordinary cache builds for a file.
class NoFilesIndexed : public NoFiles {
 public:
  explicit NoFilesIndexed(const ElfFile* elf) : index_(elf) {}
  symbolizer::detail::DwarfIndex* dwarfIndex(const ElfFile*) override { return &index_; }

 private:
  symbolizer::detail::DwarfIndex index_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("elf", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  ElfFile elf;
  if (elf.openNoThrow(path).status != ElfFile::kSuccess) {
    return 0;
  }
  elf.getSectionByName(".text");
  elf.getSymbolByName("main");
  elf.getNoteGnuBuildId();
  elf.findNoteByName("GNU");
  elf.findNoteByType(1);
  uint64_t probes[] = {0, 0x1139, 0x11c0};
  if (size >= 8) {
    std::memcpy(&probes[0], data + size - 8, 8);
  }
  NoFiles walking;
  NoFilesIndexed indexed(&elf);
  Dwarf walk(&walking, &elf);
  Dwarf tables(&indexed, &elf);
  for (uint64_t addr : probes) {
    elf.getSymbolName(elf.getDefinitionByAddress(addr));
    elf.getSectionContainingAddress(addr);
    for (const Dwarf* dwarf : {&walk, &tables}) {
      for (auto mode : {LocationInfoMode::QUICK, LocationInfoMode::THOROUGH,
                        LocationInfoMode::THOROUGH_WITH_INLINE}) {
        SymbolizedFrame frame;
        SymbolizedFrame inlineFrames[4];
        dwarf->findAddress(addr, mode, frame, Range<SymbolizedFrame*>(inlineFrames, 4),
                           [](StringPiece name) { (void)name.size(); });
        char buf[256];
        frame.location.file.toBuffer(buf, sizeof(buf));
      }
    }
  }
  return 0;
}

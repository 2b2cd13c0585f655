// A whole ELF-64 little-endian file mapped into memory and searched in place:
// sections, string tables, symbols, notes and the GNU build id, optionally
// after following ".gnu_debuglink" to a debug file beside it.
//
//   zelko::symbolizer::ElfFile f;
//   if (f.openAndFollow("/proc/self/exe") == ElfFile::kSuccess) {
//     auto sym = f.getDefinitionByAddress(addr);
//     const char* name = f.getSymbolName(sym);
//   }
//
// Opening and every lookup allocate nothing and use only async-signal-safe
// system calls: the crash report opens files from a signal handler. Every
// read of file content is checked against the mapping; a damaged file gives
// "nothing found", never a read outside it.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <zelko/Expected.h>
#include <zelko/Range.h>

namespace zelko::symbolizer {

struct ElfFileOptions {
  bool readWrite = false;  // open and map read-write (shared)
};

class ElfFile {
 public:
  using Options = ElfFileOptions;

  enum OpenResultCode : int {
    kSuccess = 0,
    kSystemCallFailed = -1,  // errno holds the error
    kMalformedFile = -2,     // errno is EINVAL
  };

  struct OpenResult {
    OpenResultCode status = kSuccess;
    const char* message = nullptr;  // static text, null on success

    friend bool operator==(const OpenResult& r, OpenResultCode c) { return r.status == c; }
  };

  enum NoteLookupError {
    kNoteNotFound = 1,
    kNoteTruncated = 2,
    kNoteMisaligned = 3,
  };
  using Note = Expected<StringPiece, NoteLookupError>;
  using Symbol = std::pair<const Elf64_Shdr*, const Elf64_Sym*>;

  ElfFile() noexcept = default;
  // Opens `name`; throws std::system_error or std::runtime_error on failure.
  explicit ElfFile(const char* name, const Options& options = Options());
  ~ElfFile();
  ElfFile(ElfFile&& other) noexcept;
  ElfFile& operator=(ElfFile&& other) noexcept;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Throws std::system_error when a system call failed and
  // std::runtime_error for a file that is not an acceptable ELF file.
  void open(const char* name, const Options& options = Options());
  // Precondition: closed. On failure the object stays closed.
  OpenResult openNoThrow(const char* name, const Options& options = Options()) noexcept;
  // Opens, then switches to the file named by ".gnu_debuglink" in the same
  // directory when it exists and is valid.
  OpenResult openAndFollow(const char* name, const Options& options = Options()) noexcept;
  void reset() noexcept;

  // The path that was opened (cut to 510 characters).
  const char* path() const noexcept { return path_; }
  const char* data() const noexcept { return static_cast<const char*>(mapping_); }
  size_t length() const noexcept { return length_; }

  const Elf64_Ehdr& elfHeader() const noexcept { return *at<Elf64_Ehdr>(0); }
  size_t getNumSections() const noexcept;
  size_t getSectionHeaderStrIndex() const noexcept;
  // Precondition: idx < getNumSections(). Null when the header lies outside
  // the file.
  const Elf64_Shdr* getSectionByIndex(size_t idx) const noexcept;

  // The bytes the header names; empty when they do not lie inside the file.
  StringPiece getSectionBody(const Elf64_Shdr& section) const noexcept;
  StringPiece getSegmentBody(const Elf64_Phdr& segment) const noexcept;

  // Whether `table` is a string table that starts and ends with NUL.
  bool validateStringTable(const Elf64_Shdr& table) const noexcept;
  // The string at `offset`; null for a damaged table or an offset outside it.
  const char* getString(const Elf64_Shdr& table, size_t offset) const noexcept;
  const char* getSectionName(const Elf64_Shdr& section) const noexcept;
  const Elf64_Shdr* getSectionByName(const char* name) const noexcept;
  const Elf64_Shdr* getSectionContainingAddress(uintptr_t address) const noexcept;

  // The defined OBJECT, FUNC or IFUNC symbol whose [value, value + size)
  // holds `address` (a link-time address); dynamic symbols first.
  Symbol getDefinitionByAddress(uintptr_t address) const noexcept;
  Symbol getSymbolByName(const char* name, std::initializer_list<uint32_t> types = {
                                               STT_OBJECT, STT_FUNC, STT_GNU_IFUNC}) const noexcept;
  const char* getSymbolName(const Symbol& symbol) const noexcept;

  // The build id's descriptor.
  Note getNoteGnuBuildId() const noexcept;
  // The whole note (header included).
  Note findNoteByName(std::string_view name) const noexcept;
  Note findNoteByType(uint64_t type) const noexcept;

  // A T at `offset` when it lies wholly inside the mapping and is aligned
  // for T (the mapping starts on a page), else null.
  template <typename T>
  const T* at(uint64_t offset) const noexcept {
    if (offset > length_ || sizeof(T) > length_ - offset || offset % alignof(T) != 0) {
      return nullptr;
    }
    return reinterpret_cast<const T*>(static_cast<const char*>(mapping_) + offset);
  }

 private:
  OpenResult init() noexcept;
  bool sectionTableFits() const noexcept;
  const Elf64_Shdr* nameTable() const noexcept;
  template <typename Fn>
  bool forEachNoteIn(StringPiece area, NoteLookupError& err, Fn&& fn) const noexcept;
  // Notes of SHT_NOTE sections, then (when `segments`) of PT_NOTE segments.
  template <typename Match>
  Note findNote(Match&& match, bool segments) const noexcept;
  template <typename Fn>
  Symbol scanSymbols(uint32_t type, bool needLink, Fn&& fn) const noexcept;

  char path_[512] = {};
  int fd_ = -1;
  void* mapping_ = reinterpret_cast<void*>(-1);
  size_t length_ = 0;
};

} // namespace zelko::symbolizer

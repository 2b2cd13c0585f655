#include <zelko/debugging/symbolizer/Elf.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <zelko/Demangle.h>
#include <zelko/Exception.h>
#include <zelko/lang/SafeAssert.h>

namespace zelko::symbolizer {

namespace {

constexpr uint32_t kElfMagic = 0x464C457F;
void* const kNoMapping = reinterpret_cast<void*>(-1);

bool addFits(uint64_t offset, uint64_t size, uint64_t length) {
  return offset <= length && size <= length - offset;
}

// offset + count * entrySize lies inside length, without overflow, and the
// table is aligned for its 8-byte fields.
bool tableFits(uint64_t offset, uint64_t count, uint64_t entrySize, uint64_t length) {
  if ((count != 0 && entrySize > UINT64_MAX / count) || offset % 8 != 0) {
    return false;
  }
  return addFits(offset, count * entrySize, length);
}

constexpr uint64_t roundUp4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

} // namespace

ElfFile::ElfFile(const char* name, const Options& options) {
  open(name, options);
}

ElfFile::~ElfFile() {
  reset();
}

ElfFile::ElfFile(ElfFile&& other) noexcept
    : fd_(other.fd_), mapping_(other.mapping_), length_(other.length_) {
  std::memcpy(path_, other.path_, sizeof(path_));
  other.path_[0] = '\0';
  other.fd_ = -1;
  other.mapping_ = kNoMapping;
  other.length_ = 0;
}

ElfFile& ElfFile::operator=(ElfFile&& other) noexcept {
  if (this != &other) {
    reset();
    std::memcpy(path_, other.path_, sizeof(path_));
    fd_ = other.fd_;
    mapping_ = other.mapping_;
    length_ = other.length_;
    other.path_[0] = '\0';
    other.fd_ = -1;
    other.mapping_ = kNoMapping;
    other.length_ = 0;
  }
  return *this;
}

void ElfFile::open(const char* name, const Options& options) {
  OpenResult r = openNoThrow(name, options);
  if (r.status == kSystemCallFailed) {
    throwSystemErrorExplicit(errno, r.message);
  }
  if (r.status != kSuccess) {
    throw std::runtime_error(std::string("invalid ELF file ") + name + ": " + r.message);
  }
}

void ElfFile::reset() noexcept {
  path_[0] = '\0';
  if (mapping_ != kNoMapping) {
    ::munmap(mapping_, length_);
    mapping_ = kNoMapping;
  }
  length_ = 0;
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
}

ElfFile::OpenResult ElfFile::openNoThrow(const char* name, const Options& options) noexcept {
  ZELKO_SAFE_CHECK(fd_ == -1, "File already open");
  zelko::strlcpy(path_, name, sizeof(path_) - 1);
  fd_ = ::open(name, options.readWrite ? O_RDWR : O_RDONLY);
  if (fd_ == -1) {
    int err = errno;
    reset();
    errno = err;
    return {kSystemCallFailed, "open"};
  }
  struct stat st;
  if (::fstat(fd_, &st) == -1) {
    int err = errno;
    reset();
    errno = err;
    return {kSystemCallFailed, "fstat"};
  }
  length_ = static_cast<size_t>(st.st_size);
  int prot = PROT_READ | (options.readWrite ? PROT_WRITE : 0);
  mapping_ = ::mmap(nullptr, length_, prot, MAP_SHARED, fd_, 0);
  if (mapping_ == MAP_FAILED) {
    int err = errno;
    mapping_ = kNoMapping;
    reset();
    errno = err;
    return {kSystemCallFailed, "mmap"};
  }
  OpenResult r = init();
  if (r.status != kSuccess) {
    reset();
    errno = EINVAL;
  }
  return r;
}

ElfFile::OpenResult ElfFile::init() noexcept {
  if (length_ < 4) {
    return {kMalformedFile, "not an ELF file (too short)"};
  }
  uint32_t magic = 0;
  if (::lseek(fd_, 0, SEEK_SET) != 0 || ::read(fd_, &magic, 4) != 4) {
    return {kMalformedFile, "unable to read ELF file for magic number"};
  }
  if (magic != kElfMagic) {
    return {kMalformedFile, "invalid ELF magic"};
  }
  char last;
  if (::pread(fd_, &last, 1, static_cast<off_t>(length_ - 1)) != 1) {
    return {kMalformedFile,
            "The last bit of the mmaped memory is no longer valid. This may be caused by the "
            "original file being resized, deleted or otherwise modified."};
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return {kMalformedFile, "unable to reset file descriptor after reading ELF magic number"};
  }
  if (length_ < sizeof(Elf64_Ehdr)) {
    return {kMalformedFile, "not an ELF file (too short)"};
  }
  const Elf64_Ehdr& h = elfHeader();
  if (h.e_ident[EI_CLASS] != ELFCLASS64) {
    return {kMalformedFile, "invalid ELF class"};
  }
  if (h.e_ident[EI_DATA] != ELFDATA2LSB) {
    return {kMalformedFile, "invalid ELF encoding"};
  }
  if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT) {
    return {kMalformedFile, "invalid ELF version"};
  }
  if (h.e_type < ET_REL || h.e_type > ET_CORE) {
    return {kMalformedFile, "invalid ELF file type"};
  }
  if (h.e_type != ET_REL) {
    if (h.e_phnum == 0) {
      return {kMalformedFile, "no program header!"};
    }
    if (h.e_phentsize != sizeof(Elf64_Phdr)) {
      return {kMalformedFile, "invalid program header entry size"};
    }
  }
  if (h.e_shentsize == sizeof(Elf64_Shdr)) {
    if (h.e_type == ET_REL) {
      return {kSuccess, nullptr};
    }
  } else if (!(h.e_shentsize == 0 && h.e_type == ET_CORE)) {
    return {kMalformedFile, "invalid section header entry size"};
  }
  if (tableFits(h.e_phoff, h.e_phnum, sizeof(Elf64_Phdr), length_)) {
    for (size_t i = 0; i < h.e_phnum; ++i) {
      if (at<Elf64_Phdr>(h.e_phoff + i * sizeof(Elf64_Phdr))->p_type == PT_LOAD) {
        return {kSuccess, nullptr};
      }
    }
  }
  return {kMalformedFile, "could not find base address"};
}

ElfFile::OpenResult ElfFile::openAndFollow(const char* name, const Options& options) noexcept {
  OpenResult r = openNoThrow(name, options);
  if (r.status != kSuccess || options.readWrite) {
    return r;
  }
  const char* slash = std::strrchr(name, '/');
  size_t prefixLen = slash == nullptr ? 0 : static_cast<size_t>(slash - name) + 1;
  const Elf64_Shdr* link = getSectionByName(".gnu_debuglink");
  if (link == nullptr) {
    return {kSuccess, nullptr};
  }
  StringPiece body = getSectionBody(*link);
  const void* nul = std::memchr(body.data(), '\0', body.size());
  if (nul == nullptr) {
    return {kSuccess, nullptr};
  }
  size_t linkLen = static_cast<size_t>(static_cast<const char*>(nul) - body.data());
  if (prefixLen + linkLen > 4095) {
    return {kSuccess, nullptr};
  }
  char debugPath[4096];
  std::memcpy(debugPath, name, prefixLen);
  std::memcpy(debugPath + prefixLen, body.data(), linkLen);
  debugPath[prefixLen + linkLen] = '\0';
  reset();
  if (openNoThrow(debugPath, options).status == kSuccess) {
    return {kSuccess, nullptr};
  }
  return openNoThrow(name, options);
}

size_t ElfFile::getNumSections() const noexcept {
  const Elf64_Ehdr& h = elfHeader();
  if (h.e_shnum != 0) {
    return h.e_shnum;
  }
  if (h.e_shoff == 0) {
    return 0;
  }
  const Elf64_Shdr* first = at<Elf64_Shdr>(h.e_shoff);
  return first == nullptr ? 0 : first->sh_size;
}

size_t ElfFile::getSectionHeaderStrIndex() const noexcept {
  const Elf64_Ehdr& h = elfHeader();
  if (h.e_shstrndx != SHN_XINDEX) {
    return h.e_shstrndx;
  }
  if (h.e_shoff == 0) {
    return SHN_XINDEX;
  }
  const Elf64_Shdr* first = at<Elf64_Shdr>(h.e_shoff);
  return first == nullptr ? 0 : first->sh_link;
}

bool ElfFile::sectionTableFits() const noexcept {
  size_t n = getNumSections();
  if (n >= (uint64_t(1) << 58)) {
    return false;
  }
  return tableFits(elfHeader().e_shoff, n, sizeof(Elf64_Shdr), length_);
}

const Elf64_Shdr* ElfFile::getSectionByIndex(size_t idx) const noexcept {
  ZELKO_SAFE_CHECK(idx < getNumSections(), "invalid section index");
  uint64_t off = elfHeader().e_shoff;
  if (idx > (UINT64_MAX - off) / sizeof(Elf64_Shdr)) {
    return nullptr;
  }
  return at<Elf64_Shdr>(off + idx * sizeof(Elf64_Shdr));
}

StringPiece ElfFile::getSectionBody(const Elf64_Shdr& section) const noexcept {
  if (section.sh_type == SHT_NOBITS || !addFits(section.sh_offset, section.sh_size, length_)) {
    return {};
  }
  return StringPiece(data() + section.sh_offset, section.sh_size);
}

StringPiece ElfFile::getSegmentBody(const Elf64_Phdr& segment) const noexcept {
  if (!addFits(segment.p_offset, segment.p_filesz, length_)) {
    return {};
  }
  return StringPiece(data() + segment.p_offset, segment.p_filesz);
}

bool ElfFile::validateStringTable(const Elf64_Shdr& table) const noexcept {
  if (table.sh_type != SHT_STRTAB) {
    return false;
  }
  if (table.sh_size == 0) {
    return true;
  }
  StringPiece body = getSectionBody(table);
  return !body.empty() && body.front() == '\0' && body.back() == '\0';
}

const char* ElfFile::getString(const Elf64_Shdr& table, size_t offset) const noexcept {
  if (!validateStringTable(table) || offset >= table.sh_size) {
    return nullptr;
  }
  return data() + table.sh_offset + offset;
}

const Elf64_Shdr* ElfFile::nameTable() const noexcept {
  size_t idx = getSectionHeaderStrIndex();
  if (idx == 0 || idx >= getNumSections()) {
    return nullptr;
  }
  return getSectionByIndex(idx);
}

const char* ElfFile::getSectionName(const Elf64_Shdr& section) const noexcept {
  const Elf64_Shdr* names = nameTable();
  return names == nullptr ? nullptr : getString(*names, section.sh_name);
}

const Elf64_Shdr* ElfFile::getSectionByName(const char* name) const noexcept {
  const Elf64_Shdr* names = nameTable();
  if (names == nullptr || !sectionTableFits() || !validateStringTable(*names)) {
    return nullptr;
  }
  size_t n = getNumSections();
  for (size_t i = 0; i < n; ++i) {
    const Elf64_Shdr* s = getSectionByIndex(i);
    if (s->sh_name < names->sh_size &&
        std::strcmp(data() + names->sh_offset + s->sh_name, name) == 0) {
      return s;
    }
  }
  return nullptr;
}

const Elf64_Shdr* ElfFile::getSectionContainingAddress(uintptr_t address) const noexcept {
  if (!sectionTableFits()) {
    return nullptr;
  }
  size_t n = getNumSections();
  for (size_t i = 0; i < n; ++i) {
    const Elf64_Shdr* s = getSectionByIndex(i);
    if (s->sh_addr <= address && address - s->sh_addr < s->sh_size) {
      return s;
    }
  }
  return nullptr;
}

template <typename Fn>
ElfFile::Symbol ElfFile::scanSymbols(uint32_t type, bool needLink, Fn&& fn) const noexcept {
  if (!sectionTableFits()) {
    return {nullptr, nullptr};
  }
  size_t n = getNumSections();
  for (size_t i = 0; i < n; ++i) {
    const Elf64_Shdr* s = getSectionByIndex(i);
    if (s->sh_type != type || (needLink && s->sh_link == 0)) {
      continue;
    }
    // A table with another entry size is damaged: nothing in it is trusted.
    if (s->sh_entsize != sizeof(Elf64_Sym) || !addFits(s->sh_offset, s->sh_size, length_) ||
        s->sh_offset % alignof(Elf64_Sym) != 0) {
      continue;
    }
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(data() + s->sh_offset);
    size_t count = s->sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      if (fn(*s, syms[k])) {
        return {s, &syms[k]};
      }
    }
  }
  return {nullptr, nullptr};
}

ElfFile::Symbol ElfFile::getDefinitionByAddress(uintptr_t address) const noexcept {
  auto match = [address](const Elf64_Shdr&, const Elf64_Sym& sym) {
    uint8_t t = ELF64_ST_TYPE(sym.st_info);
    return (t == STT_OBJECT || t == STT_FUNC || t == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF &&
        sym.st_value <= address && address - sym.st_value < sym.st_size;
  };
  Symbol r = scanSymbols(SHT_DYNSYM, false, match);
  return r.first != nullptr ? r : scanSymbols(SHT_SYMTAB, false, match);
}

ElfFile::Symbol ElfFile::getSymbolByName(
    const char* name, std::initializer_list<uint32_t> types) const noexcept {
  auto match = [&](const Elf64_Shdr& table, const Elf64_Sym& sym) {
    uint8_t t = ELF64_ST_TYPE(sym.st_info);
    bool typeOk = false;
    for (uint32_t want : types) {
      typeOk = typeOk || want == t;
    }
    if (!typeOk || sym.st_shndx == SHN_UNDEF || sym.st_name == 0 ||
        table.sh_link >= getNumSections()) {
      return false;
    }
    const Elf64_Shdr* strtab = getSectionByIndex(table.sh_link);
    const char* s = strtab == nullptr ? nullptr : getString(*strtab, sym.st_name);
    return s != nullptr && std::strcmp(s, name) == 0;
  };
  Symbol r = scanSymbols(SHT_DYNSYM, true, match);
  return r.first != nullptr ? r : scanSymbols(SHT_SYMTAB, true, match);
}

const char* ElfFile::getSymbolName(const Symbol& symbol) const noexcept {
  if (symbol.first == nullptr || symbol.second == nullptr || symbol.second->st_name == 0 ||
      symbol.first->sh_link == 0 || symbol.first->sh_link >= getNumSections()) {
    return nullptr;
  }
  const Elf64_Shdr* strtab = getSectionByIndex(symbol.first->sh_link);
  return strtab == nullptr ? nullptr : getString(*strtab, symbol.second->st_name);
}

// Calls fn(note header, whole note) for each note of `area` until fn returns
// true; false with `err` set when the area is misaligned or truncated.
template <typename Fn>
bool ElfFile::forEachNoteIn(StringPiece area, NoteLookupError& err, Fn&& fn) const noexcept {
  if (area.empty()) {
    return false;
  }
  if (reinterpret_cast<uintptr_t>(area.data()) % 4 != 0) {
    err = kNoteMisaligned;
    return false;
  }
  while (!area.empty()) {
    if (area.size() < sizeof(Elf64_Nhdr)) {
      err = kNoteTruncated;
      return false;
    }
    const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(area.data());
    uint64_t full = sizeof(Elf64_Nhdr) + roundUp4(nh->n_namesz) + roundUp4(nh->n_descsz);
    if (full > area.size()) {
      err = kNoteTruncated;
      return false;
    }
    if (fn(*nh, StringPiece(area.data(), full))) {
      return true;
    }
    area.uncheckedAdvance(full);
  }
  return false;
}

template <typename Match>
ElfFile::Note ElfFile::findNote(Match&& match, bool segments) const noexcept {
  NoteLookupError err = kNoteNotFound;
  StringPiece found;
  auto visit = [&](const Elf64_Nhdr& nh, StringPiece note) {
    if (match(nh, note)) {
      found = note;
      return true;
    }
    return false;
  };
  if (sectionTableFits()) {
    size_t n = getNumSections();
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Shdr* s = getSectionByIndex(i);
      if (s->sh_type != SHT_NOTE) {
        continue;
      }
      if (forEachNoteIn(getSectionBody(*s), err, visit)) {
        return found;
      }
      if (err != kNoteNotFound) {
        return makeUnexpected(err);
      }
    }
  }
  const Elf64_Ehdr& h = elfHeader();
  if (segments && tableFits(h.e_phoff, h.e_phnum, sizeof(Elf64_Phdr), length_)) {
    for (size_t i = 0; i < h.e_phnum; ++i) {
      const auto* ph = at<Elf64_Phdr>(h.e_phoff + i * sizeof(Elf64_Phdr));
      if (ph->p_type != PT_NOTE) {
        continue;
      }
      if (forEachNoteIn(getSegmentBody(*ph), err, visit)) {
        return found;
      }
      if (err != kNoteNotFound) {
        return makeUnexpected(err);
      }
    }
  }
  return makeUnexpected(kNoteNotFound);
}

ElfFile::Note ElfFile::findNoteByName(std::string_view name) const noexcept {
  return findNote(
      [name](const Elf64_Nhdr& nh, StringPiece note) {
        return nh.n_namesz == name.size() + 1 &&
            std::memcmp(note.data() + sizeof(Elf64_Nhdr), name.data(), name.size()) == 0;
      },
      /*segments=*/true);
}

ElfFile::Note ElfFile::findNoteByType(uint64_t type) const noexcept {
  return findNote([type](const Elf64_Nhdr& nh, StringPiece) { return nh.n_type == type; },
                  /*segments=*/true);
}

ElfFile::Note ElfFile::getNoteGnuBuildId() const noexcept {
  auto isBuildId = [](const Elf64_Nhdr& nh, StringPiece note) {
    return nh.n_namesz == 4 && nh.n_type == NT_GNU_BUILD_ID &&
        std::memcmp(note.data() + sizeof(Elf64_Nhdr), "GNU", 3) == 0;
  };
  Note note = makeUnexpected(kNoteNotFound);
  if (const Elf64_Shdr* s = getSectionByName(".note.gnu.build-id")) {
    NoteLookupError err = kNoteNotFound;
    StringPiece found;
    bool hit = forEachNoteIn(getSectionBody(*s), err, [&](const Elf64_Nhdr& nh, StringPiece n) {
      found = n;
      return isBuildId(nh, n);
    });
    note = hit ? Note(found) : Note(makeUnexpected(err));
  } else {
    note = findNote(isBuildId, /*segments=*/false);
  }
  if (!note.hasValue()) {
    return note;
  }
  // The descriptor follows the 12-byte header and the 4-byte name.
  return StringPiece(note->data() + 16, note->size() - 16);
}

} // namespace zelko::symbolizer

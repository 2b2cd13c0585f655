#include <zelko/debugging/symbolizer/Symbolizer.h>

#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>

#include <zelko/debugging/symbolizer/Dwarf.h>
#include <zelko/debugging/symbolizer/Elf.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/SymbolCache.h>

namespace zelko::symbolizer {

ElfCache* defaultElfCache() {
  static ElfCache* cache = new ElfCache();
  return cache;
}

Symbolizer::Symbolizer(ElfCacheBase* cache, LocationInfoMode mode, size_t symbolCacheSize,
                       std::string exePath)
    : cache_(cache != nullptr ? cache : defaultElfCache()),
      mode_(mode),
      exePath_(std::move(exePath)) {
  if (symbolCacheSize != 0) {
    ownedSymbolCache_ = makeLruSymbolCache(symbolCacheSize);
    symbolCache_ = ownedSymbolCache_.get();
  }
}

Symbolizer::Symbolizer(ElfCacheBase* cache, LocationInfoMode mode, SymbolCacheBase& symbolCache,
                       std::string exePath)
    : cache_(cache != nullptr ? cache : defaultElfCache()),
      mode_(mode),
      exePath_(std::move(exePath)),
      symbolCache_(&symbolCache) {}

Symbolizer::~Symbolizer() = default;

bool Symbolizer::isAvailable() {
  return detail::get_r_debug() != nullptr;
}

namespace {

// Whether `rel` lies in an executable loadable segment of the file.
bool inExecutableSegment(const ElfFile& file, uint64_t rel) {
  const Elf64_Ehdr& h = file.elfHeader();
  for (size_t k = 0; k < h.e_phnum; ++k) {
    if (k > (UINT64_MAX - h.e_phoff) / sizeof(Elf64_Phdr)) {
      return false;
    }
    const auto* ph = file.at<Elf64_Phdr>(h.e_phoff + k * sizeof(Elf64_Phdr));
    if (ph == nullptr) {
      return false;
    }
    if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X) != 0 && ph->p_vaddr <= rel &&
        rel - ph->p_vaddr < ph->p_memsz) {
      return true;
    }
  }
  return false;
}

// Puts `result` (inline frames, then the main frame) at frames[i], shifting
// the frames behind it right by result.size() - 1.
void insertResult(Range<SymbolizedFrame*> frames, size_t& count, size_t& i,
                  const SymbolizedFrame* result, size_t resultSize) {
  size_t k = resultSize - 1;
  if (k != 0) {
    for (size_t j = count; j-- > i + 1;) {
      frames[j + k] = std::move(frames[j]);
    }
  }
  for (size_t j = 0; j < resultSize; ++j) {
    frames[i + j] = result[j];
  }
  count += k;
  i += k;
}

} // namespace

size_t Symbolizer::symbolize(Range<const uintptr_t*> addresses, Range<SymbolizedFrame*> frames) {
  size_t addrCount = addresses.size();
  if (addrCount > frames.size()) {
    return 0;
  }
  struct r_debug* dbg = detail::get_r_debug();
  if (dbg == nullptr || dbg->r_version != 1) {
    return 0;
  }
  char selfPath[PATH_MAX + 8] = {};
  ssize_t n = ::readlink(exePath_.c_str(), selfPath, PATH_MAX + 1);
  if (n == -1) {
    return 0;
  }
  selfPath[n] = '\0';
  for (size_t i = 0; i < addrCount; ++i) {
    if (!frames[i].found) {
      frames[i].addr = addresses[i];
    }
  }
  size_t count = addrCount;
  size_t remaining = count;
  for (struct link_map* lmap = dbg->r_map; lmap != nullptr && remaining > 0; lmap = lmap->l_next) {
    const char* path = (lmap->l_name != nullptr && lmap->l_name[0] != '\0') ? lmap->l_name : selfPath;
    std::shared_ptr<ElfFile> file = cache_->getFile(StringPiece(path));
    if (!file) {
      continue;
    }
    for (size_t i = 0; i < count && remaining > 0; ++i) {
      if (frames[i].found) {
        continue;
      }
      const size_t extra = frames.size() - count;
      if (symbolCache_ != nullptr) {
        SymbolizedFrames cached;
        if (symbolCache_->find(frames[i].addr, cached) && !cached.empty()) {
          if (cached.size() > extra + 1) {
            cached.erase(cached.begin() + static_cast<ptrdiff_t>(extra), cached.end() - 1);
          }
          insertResult(frames, count, i, cached.data(), cached.size());
          --remaining;
          continue;
        }
      }
      uint64_t rel = frames[i].addr >= lmap->l_addr ? frames[i].addr - lmap->l_addr : ~uint64_t(0);
      if (!inExecutableSegment(*file, rel)) {
        continue;
      }
      // Inline frames, then the main frame, all on the stack.
      SymbolizedFrame local[kMaxInlineFramesPerAddress + 1];
      size_t room = mode_ == LocationInfoMode::THOROUGH_WITH_INLINE
          ? std::min(extra, kMaxInlineFramesPerAddress)
          : 0;
      SymbolizedFrame main;
      main.found = true;
      main.addr = rel;
      main.elfFile = file;
      main.name = file->getSymbolName(file->getDefinitionByAddress(rel));
      Dwarf(cache_, file.get())
          .findAddress(rel, mode_, main, Range<SymbolizedFrame*>(local, room));
      size_t kept = 0;
      while (kept < room && local[kept].found) {
        local[kept].elfFile = file;
        ++kept;
      }
      local[kept] = std::move(main);
      size_t resultSize = kept + 1;
      if (symbolCache_ != nullptr) {
        symbolCache_->set(frames[i].addr, SymbolizedFrames(local, local + resultSize));
      }
      insertResult(frames, count, i, local, resultSize);
      --remaining;
    }
  }
  return count;
}

} // namespace zelko::symbolizer

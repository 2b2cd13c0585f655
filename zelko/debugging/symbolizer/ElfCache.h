// Opened ELF files by path, held by shared pointers, and the dynamic loader's
// list of loaded objects.
//
//   zelko::symbolizer::ElfCache cache;             // thread-safe, heap
//   std::shared_ptr<ElfFile> f = cache.getFile("/proc/self/exe");
//
// A cache keeps every file it opened mapped until the cache is destroyed, so
// views into a file stay valid even after the caller dropped its pointer.
// SignalSafeElfCache does the same inside a signal handler: it allocates only
// from an arena of its own and takes no lock.
#pragma once

#include <link.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <zelko/Range.h>
#include <zelko/debugging/symbolizer/Elf.h>

namespace zelko::symbolizer {

namespace detail {
class DwarfIndex;
} // namespace detail

class ElfCacheBase {
 public:
  // The opened file for `path` (need not be NUL-terminated), or empty when
  // it cannot be opened or is not an acceptable ELF file.
  virtual std::shared_ptr<ElfFile> getFile(StringPiece path) = 0;
  // The DWARF lookup tables of a file this cache handed out, kept as long as
  // the file; null when the cache keeps none (the signal-safe cache).
  virtual detail::DwarfIndex* dwarfIndex(const ElfFile*) { return nullptr; }
  virtual ~ElfCacheBase() = default;
};

class ElfCache : public ElfCacheBase {
 public:
  ElfCache();
  ~ElfCache() override;
  std::shared_ptr<ElfFile> getFile(StringPiece path) override;
  // Made on first use: the file's own tables are built as lookups need them.
  detail::DwarfIndex* dwarfIndex(const ElfFile* file) override;

 private:
  struct Entry {
    Entry();
    ~Entry();
    std::string path;
    ElfFile file;
    std::unique_ptr<detail::DwarfIndex> index;  // guarded by the cache's mutex_
  };
  struct PathHash {
    size_t operator()(StringPiece p) const noexcept;
  };
  static std::shared_ptr<ElfFile> filePtr(const std::shared_ptr<Entry>& e);

  std::mutex mutex_;  // guards files_, byFile_ and the entries' index
  std::unordered_map<StringPiece, std::shared_ptr<Entry>, PathHash> files_;
  std::unordered_map<const ElfFile*, Entry*> byFile_;
};

class SignalSafeElfCache : public ElfCacheBase {
 public:
  SignalSafeElfCache();
  ~SignalSafeElfCache() override;
  SignalSafeElfCache(const SignalSafeElfCache&) = delete;
  SignalSafeElfCache& operator=(const SignalSafeElfCache&) = delete;

  // Runs with every signal blocked; allocates only from the cache's arena.
  std::shared_ptr<ElfFile> getFile(StringPiece path) override;

 private:
  struct State;
  State* state_ = nullptr;  // lives in the arena; made on first use
};

namespace detail {
// The loader's debugging record, looked up once before main; null when the
// program has none. A plain load: usable from a signal handler.
struct r_debug* get_r_debug() noexcept;
} // namespace detail

} // namespace zelko::symbolizer

#include <zelko/debugging/symbolizer/ElfCache.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <forward_list>
#include <new>
#include <vector>

#include <boost/intrusive/avl_set.hpp>

#include <zelko/ScopeGuard.h>
#include <zelko/debugging/symbolizer/detail/DwarfIndex.h>
#include <zelko/hash/SpookyHashV2.h>
#include <zelko/memory/ReentrantAllocator.h>

namespace zelko::symbolizer {

size_t ElfCache::PathHash::operator()(StringPiece p) const noexcept {
  return hash::SpookyHashV2::Hash64(p.data(), p.size(), 0);
}

ElfCache::Entry::Entry() = default;
ElfCache::Entry::~Entry() = default;
ElfCache::ElfCache() = default;
ElfCache::~ElfCache() = default;

std::shared_ptr<ElfFile> ElfCache::filePtr(const std::shared_ptr<Entry>& e) {
  return std::shared_ptr<ElfFile>(e, &e->file);
}

std::shared_ptr<ElfFile> ElfCache::getFile(StringPiece path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it != files_.end()) {
    return filePtr(it->second);
  }
  auto entry = std::make_shared<Entry>();
  entry->path = path.str();
  if (entry->file.openAndFollow(entry->path.c_str()).status != ElfFile::kSuccess) {
    return nullptr;
  }
  files_.emplace(StringPiece(entry->path), entry);
  byFile_.emplace(&entry->file, entry.get());
  return filePtr(entry);
}

detail::DwarfIndex* ElfCache::dwarfIndex(const ElfFile* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byFile_.find(file);
  if (it == byFile_.end()) {
    return nullptr;
  }
  Entry& e = *it->second;
  if (!e.index) {
    e.index = std::make_unique<detail::DwarfIndex>(&e.file);
  }
  return e.index.get();
}

namespace {

namespace bi = boost::intrusive;
using Arena = reentrant_allocator<char>;

reentrant_allocator_options arenaOptions() {
  return reentrant_allocator_options{}.block_size_lg(16).large_size_lg(12);
}

struct SafeEntry : bi::avl_set_base_hook<bi::link_mode<bi::safe_link>> {
  SafeEntry(StringPiece p, const Arena& alloc)
      : path(alloc), file(std::allocate_shared<ElfFile>(alloc)) {
    path.reserve(p.size() + 1);
    path.insert(path.end(), p.begin(), p.end());
    path.push_back('\0');
  }

  StringPiece key() const { return StringPiece(path.data(), path.size() - 1); }

  std::vector<char, Arena> path;  // characters and a NUL
  std::shared_ptr<ElfFile> file;
  bool opened = false;
};

int comparePaths(StringPiece a, StringPiece b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) {
    return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct SafeEntryLess {
  bool operator()(const SafeEntry& a, const SafeEntry& b) const {
    return comparePaths(a.key(), b.key()) < 0;
  }
  bool operator()(StringPiece a, const SafeEntry& b) const { return comparePaths(a, b.key()) < 0; }
  bool operator()(const SafeEntry& a, StringPiece b) const { return comparePaths(a.key(), b) < 0; }
};

} // namespace

struct SignalSafeElfCache::State {
  explicit State(const Arena& a) : alloc(a), list(reentrant_allocator<SafeEntry>(a)) {}
  ~State() {
    index.clear();  // resets every hook before the entries go
  }

  Arena alloc;
  std::forward_list<SafeEntry, reentrant_allocator<SafeEntry>> list;
  bi::avl_set<SafeEntry, bi::compare<SafeEntryLess>> index;
};

SignalSafeElfCache::SignalSafeElfCache() = default;

SignalSafeElfCache::~SignalSafeElfCache() {
  if (state_ != nullptr) {
    // Keeps the arena alive until the state that lives in it is gone; file
    // pointers handed out hold their own copies.
    Arena keep = state_->alloc;
    state_->~State();
    reentrant_allocator<State>(keep).deallocate(state_, 1);
  }
}

std::shared_ptr<ElfFile> SignalSafeElfCache::getFile(StringPiece path) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  auto restore = makeGuard([&] { pthread_sigmask(SIG_SETMASK, &old, nullptr); });

  if (state_ == nullptr) {
    Arena arena(arenaOptions());
    State* s = reentrant_allocator<State>(arena).allocate(1);
    state_ = new (s) State(arena);
  }
  auto it = state_->index.find(path, SafeEntryLess());
  SafeEntry* entry;
  if (it == state_->index.end()) {
    state_->list.emplace_front(path, state_->alloc);
    entry = &state_->list.front();
    state_->index.insert(*entry);
  } else {
    entry = &*it;
  }
  if (!entry->opened) {
    entry->opened = entry->file->openAndFollow(entry->path.data()).status == ElfFile::kSuccess;
    if (!entry->opened) {
      return nullptr;
    }
  }
  return entry->file;
}

namespace detail {

namespace {
struct r_debug* gRDebug = nullptr;
} // namespace

// Before the program's own static initialisers, so that every later reader
// sees a plain, constant pointer.
__attribute__((constructor(101))) void r_debug_cache_init_() {
  gRDebug = static_cast<struct r_debug*>(::dlsym(RTLD_DEFAULT, "_r_debug"));
}

struct r_debug* get_r_debug() noexcept {
  return gRDebug;
}

} // namespace detail

} // namespace zelko::symbolizer

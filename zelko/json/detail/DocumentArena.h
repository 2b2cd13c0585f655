// Per-document storage of object members, tables and array elements while a
// parser builds a document. Not for direct use: the JSON reader opens a scope
// around a parse.
//
//   DocumentArenaScope scope(text.size());
//   dynamic doc = buildTheDocument(); // its containers' storage comes from one arena
//
// A document holds one node per object member and one element buffer per
// array; taking them one by one from the heap and handing them back one by
// one costs more than reading the text. Inside a scope the thread's object
// and array allocations are cut from large blocks of one arena instead, so
// they are still separate allocations that never move. The arena counts its
// live allocations and frees its blocks when the last one is released,
// whatever thread releases it and whenever: values of the document may be
// moved anywhere and outlive each other freely. The price is that the
// storage of a document is returned all at once, when the last of its
// containers goes.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelko::detail {

// Documents past a megabyte of storage continue in 2 MB blocks; those of
// released documents are kept for the next large parse: at most this many
// bytes for the whole process, each block for at most
// kDocumentArenaCacheIdle without use. Their pages are left to the kernel to
// reclaim when memory runs short.
inline constexpr std::size_t kDocumentArenaCacheCap = std::size_t(32) << 20;
inline constexpr std::chrono::seconds kDocumentArenaCacheIdle{1};

// Bytes of blocks kept for reuse now (after returning those idle too long).
std::size_t documentArenaCacheBytes() noexcept;
// Returns every kept block to the kernel (e.g. when going idle).
void trimDocumentArenaCache() noexcept;

struct DocumentArena;

class DocumentArenaScope {
 public:
  // `sizeHint` is the text's length: small documents get small blocks.
  explicit DocumentArenaScope(std::size_t sizeHint) noexcept;
  ~DocumentArenaScope();
  DocumentArenaScope(DocumentArenaScope const&) = delete;
  DocumentArenaScope& operator=(DocumentArenaScope const&) = delete;

  // The arena of this scope, created at the first allocation (for tests).
  DocumentArena* arena() const noexcept { return arena_; }

 private:
  friend void* allocateObjectStorage(std::size_t, std::size_t);
  friend void releaseObjectStorage(void*, std::size_t) noexcept;

  DocumentArenaScope* const outer_;
  std::size_t const sizeHint_;
  DocumentArena* arena_ = nullptr;
};

} // namespace zelko::detail

// Per-document storage of object members and tables while a parser builds a
// document. Not for direct use: the JSON reader opens a scope around a parse.
//
//   DocumentArenaScope scope(text.size());
//   dynamic doc = buildTheDocument(); // its objects' storage comes from one arena
//
// A document holds one node per object member; taking them one by one from
// the heap and handing them back one by one costs more than reading the text.
// Inside a scope the thread's object allocations are cut from large blocks of
// one arena instead, so members are still separate allocations that never
// move. The arena counts its live allocations and frees its blocks when the
// last one is released, whatever thread releases it and whenever: values of
// the document may be moved anywhere and outlive each other freely. The price
// is that the member storage of a document is returned all at once, when the
// last of its objects goes.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelko::detail {

// Large documents continue in 2 MB blocks; those of released documents are
// kept for the next large parse, at most this many bytes for the process,
// each for at most kDocumentArenaCacheIdle without use. Their pages are left
// to the kernel to reclaim when memory runs short.
inline constexpr std::size_t kDocumentArenaCacheCap = std::size_t(64) << 20;
inline constexpr std::chrono::seconds kDocumentArenaCacheIdle{2};

// Bytes of blocks kept for reuse now.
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

// Records shared by the stack-trace code: how much a lookup resolves, where a
// frame's code comes from, one symbolized frame and a fixed-size trace.
//
//   zelko::symbolizer::FrameArray<100> trace;   // zeroed
//   char buf[4096];
//   frame.location.file.toBuffer(buf, sizeof(buf));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include <zelko/Range.h>

namespace zelko::symbolizer {

class ElfFile;

enum class LocationInfoMode : int32_t {
  OFF = 0,                   // ELF symbol name only
  QUICK = 1,                 // address-range table when there is one
  THOROUGH = 2,              // falls back to scanning every unit
  THOROUGH_WITH_INLINE = 3,  // and reports the inlined calls
};

// A source path kept as up to three views into mapped debug data (base
// directory, subdirectory, file) and joined with "/" only when printed. An
// absolute later part replaces the parts before it.
class Path {
 public:
  Path() = default;
  Path(StringPiece baseDir, StringPiece subDir, StringPiece file);

  StringPiece baseDir() const noexcept { return baseDir_; }
  StringPiece subDir() const noexcept { return subDir_; }
  StringPiece file() const noexcept { return file_; }

  // Length of the joined path.
  size_t size() const noexcept;
  // Joins into `buf` cut to bufSize - 1 bytes plus a NUL; returns the full
  // length. Allocates nothing.
  size_t toBuffer(char* buf, size_t bufSize) const noexcept;
  std::string toString() const;

 private:
  StringPiece baseDir_;
  StringPiece subDir_;
  StringPiece file_;
};

struct LocationInfo {
  bool hasLine = false;
  bool hasUnitFile = false;
  Path unitFile;  // main source of the unit holding the address
  Path file;      // source file of the line
  uint64_t line = 0;
};

// One frame of a trace. `name` points into the mapping that `elfFile` keeps
// alive; `addr` is absolute before resolution and file-relative after.
struct SymbolizedFrame {
  bool found = false;
  uint64_t addr = 0;
  const char* name = nullptr;
  LocationInfo location;
  std::shared_ptr<ElfFile> elfFile;

  void clear() { *this = SymbolizedFrame(); }
};

template <size_t N>
struct FrameArray {
  FrameArray() = default;

  size_t frameCount = 0;
  uintptr_t addresses[N] = {};
  SymbolizedFrame frames[N];
};

// Sets the count after a capture that returned `n` (-1: failure) and marks
// the captured frames unresolved.
template <size_t N>
void fixFrameArray(FrameArray<N>& fa, ssize_t n) {
  if (n < 0) {
    fa.frameCount = 0;
    return;
  }
  fa.frameCount = static_cast<size_t>(n);
  for (size_t i = 0; i < fa.frameCount; ++i) {
    fa.frames[i].found = false;
  }
}

} // namespace zelko::symbolizer

#include <zelko/debugging/symbolizer/SymbolizedFrame.h>

#include <cstring>

namespace zelko::symbolizer {

namespace {

// A part is joined behind the previous ones with one "/"; trailing slashes of
// the previous part are not doubled.
struct Joiner {
  char* buf;
  size_t room;  // bytes still writable before the terminator
  size_t total = 0;

  void put(const char* p, size_t n) noexcept {
    size_t k = n < room ? n : room;
    if (k != 0) {
      std::memcpy(buf, p, k);
      buf += k;
      room -= k;
    }
    total += n;
  }
};

template <typename Sink>
void join(const StringPiece* parts, Sink& sink) {
  bool any = false;
  bool endsWithSlash = false;
  for (int i = 0; i < 3; ++i) {
    StringPiece p = parts[i];
    if (p.empty()) {
      continue;
    }
    if (any && !endsWithSlash) {
      sink.put("/", 1);
    }
    if (any && endsWithSlash) {
      while (!p.empty() && p.front() == '/') {
        p.pop_front();
      }
    }
    sink.put(p.data(), p.size());
    any = true;
    endsWithSlash = parts[i].back() == '/';
  }
}

} // namespace

Path::Path(StringPiece baseDir, StringPiece subDir, StringPiece file)
    : baseDir_(baseDir), subDir_(subDir), file_(file) {
  // An absolute part makes the parts before it meaningless.
  if (file_.startsWith('/')) {
    baseDir_.clear();
    subDir_.clear();
  } else if (subDir_.startsWith('/')) {
    baseDir_.clear();
  }
  // A relative directory of "." adds nothing to the joined path.
  if (subDir_.size() == 1 && subDir_.front() == '.' && !baseDir_.empty()) {
    subDir_.clear();
  }
}

size_t Path::size() const noexcept {
  char dummy[1];
  return toBuffer(dummy, 0);
}

size_t Path::toBuffer(char* buf, size_t bufSize) const noexcept {
  Joiner j{buf, bufSize == 0 ? 0 : bufSize - 1};
  const StringPiece parts[3] = {baseDir_, subDir_, file_};
  join(parts, j);
  if (bufSize != 0) {
    *j.buf = '\0';
  }
  return j.total;
}

std::string Path::toString() const {
  size_t n = size();
  std::string s(n + 1, '\0');
  toBuffer(s.data(), s.size());
  s.resize(n);
  return s;
}

} // namespace zelko::symbolizer

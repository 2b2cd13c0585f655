#include <zelko/Demangle.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

// The libiberty demanglers write through a callback, so the buffer form can
// demangle without allocating (it runs in crash reports).
extern "C" {
typedef void (*zelko_demangle_callbackref)(const char*, size_t, void*);
int rust_demangle_callback(const char*, int, zelko_demangle_callbackref, void*);
int cplus_demangle_v3_callback(const char*, int, zelko_demangle_callbackref, void*);
}

namespace zelko {

namespace {

constexpr size_t kMaxMangledLength = 1024;
// Parameters, ANSI qualifiers, types, no recursion limit.
constexpr int kDemangleOptions = 0x40013;

void appendToString(const char* piece, size_t len, void* opaque) {
  static_cast<zqstring*>(opaque)->append(piece, len);
}

struct BufferWriter {
  char* pos;
  size_t room;
  size_t total;
};

void appendToBuffer(const char* piece, size_t len, void* opaque) {
  auto* w = static_cast<BufferWriter*>(opaque);
  size_t n = len < w->room ? len : w->room;
  std::memcpy(w->pos, piece, n);
  w->pos += n;
  w->room -= n;
  w->total += len;
}

} // namespace

bool demangle_build_has_cxxabi() noexcept {
  return true;
}

bool demangle_build_has_liberty() noexcept {
  return true; // the core library always links libiberty
}

zqstring demangle(const char* name) {
  if (name == nullptr) {
    return zqstring();
  }
  if (std::strlen(name) > kMaxMangledLength) {
    return zqstring(name);
  }
  zqstring result;
  if (demangle_build_has_liberty()) {
    if (rust_demangle_callback(name, kDemangleOptions, appendToString, &result) &&
        !result.empty()) {
      return result;
    }
    result.clear();
    if (cplus_demangle_v3_callback(name, kDemangleOptions, appendToString, &result) &&
        !result.empty()) {
      return result;
    }
    result.clear();
  }
  int status = 0;
  size_t len = 0;
  char* out = abi::__cxa_demangle(name, nullptr, &len, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return zqstring(name);
  }
  result.assign(out);
  std::free(out);
  return result;
}

size_t demangle(const char* name, char* buf, size_t bufSize) {
  if (std::strlen(name) > kMaxMangledLength || !demangle_build_has_liberty()) {
    return zelko::strlcpy(buf, name, bufSize);
  }
  BufferWriter w{buf, bufSize == 0 ? 0 : bufSize - 1, 0};
  if (rust_demangle_callback(name, kDemangleOptions, appendToBuffer, &w)) {
    if (bufSize != 0) {
      *w.pos = '\0';
    }
    return w.total;
  }
  w = BufferWriter{buf, bufSize == 0 ? 0 : bufSize - 1, 0};
  if (cplus_demangle_v3_callback(name, kDemangleOptions, appendToBuffer, &w)) {
    if (bufSize != 0) {
      *w.pos = '\0';
    }
    return w.total;
  }
  return zelko::strlcpy(buf, name, bufSize);
}

namespace detail {
std::string demangleTypeName(const char* typeInfoName) {
  if (typeInfoName[0] == '*') {
    ++typeInfoName;
  }
  return demangle(typeInfoName).toStdString();
}
} // namespace detail

size_t strlcpy(char* dest, const char* src, size_t dstSize) {
  size_t len = std::strlen(src);
  if (dstSize != 0) {
    size_t n = len < dstSize - 1 ? len : dstSize - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

void* memrchr(void* s, int ch, size_t len) {
  return ::memrchr(s, ch, len);
}
const void* memrchr(const void* s, int ch, size_t len) {
  return ::memrchr(s, ch, len);
}

namespace detail {
const void* memrchr_fallback(const void* s, int ch, size_t len) {
  auto* p = static_cast<const unsigned char*>(s);
  auto c = static_cast<unsigned char>(ch);
  for (size_t i = len; i > 0; --i) {
    if (p[i - 1] == c) {
      return p + i - 1;
    }
  }
  return nullptr;
}
void* memrchr_fallback(void* s, int ch, size_t len) {
  return const_cast<void*>(memrchr_fallback(static_cast<const void*>(s), ch, len));
}
} // namespace detail

} // namespace zelko

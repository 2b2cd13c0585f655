// Symbol demangling (C++ and Rust) and two C string helpers.
//   zelko::demangle("_Z3foov") == "foo()"
//   char buf[64]; zelko::demangle(sym, buf, sizeof(buf));  // no allocation
#pragma once

#include <cstddef>
#include <string>

#include <zelko/ZqString.h>

namespace zelko {

// The demangled text, or the name itself when no demangler accepts it;
// empty for null. Names over 1024 characters are returned unchanged.
zqstring demangle(const char* name);

// Writes the demangled text (or the name) cut to bufSize - 1 bytes plus a NUL;
// returns the full length, so a result >= bufSize means it was cut. Allocates
// nothing itself: usable from the stack-trace printers.
size_t demangle(const char* name, char* buf, size_t bufSize);

bool demangle_build_has_cxxabi() noexcept;
bool demangle_build_has_liberty() noexcept;

// Copies at most dstSize - 1 bytes and a NUL; returns strlen(src).
size_t strlcpy(char* dest, const char* src, size_t dstSize);

// The last of the first `len` bytes equal to `ch`, or null.
void* memrchr(void* s, int ch, size_t len);
const void* memrchr(const void* s, int ch, size_t len);

namespace detail {
// The readable name of a std::type_info name. The compiler marks types with
// internal linkage by a leading '*', which no demangler accepts.
std::string demangleTypeName(const char* typeInfoName);

const void* memrchr_fallback(const void* s, int ch, size_t len);
void* memrchr_fallback(void* s, int ch, size_t len);
} // namespace detail

} // namespace zelko

// Private helpers of the synchronisation layer that stand in for services of
// the core vocabulary (fatal assertions, fork hooks, type-name demangling)
// until those are available everywhere this layer is built.
//
// Nothing outside zelko's synchronisation files should include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zelko::sync_detail {

// Writes the assertion report to standard error without allocating and
// aborts. With `withErrno`, the current errno is described as well.
[[noreturn]] void fatalAssert(
    const char* expr,
    const char* msg,
    const char* file,
    unsigned line,
    const char* function,
    bool withErrno) noexcept;

// Process-wide fork hooks: prepare callbacks run newest first and may refuse
// (return false), in which case the already prepared ones are released by
// their parent callbacks and preparation starts over.
void atForkRegister(
    const void* handle,
    std::function<bool()> prepare,
    std::function<void()> parent,
    std::function<void()> child);
void atForkUnregister(const void* handle);

// Demangled name of a mangled type name; the input unchanged on failure.
std::string demangleName(const char* mangled);

} // namespace zelko::sync_detail

#define ZELKO_SYNC_FATAL(expr, msg, file, fn, errflag)                       \
  do {                                                                        \
    if (__builtin_expect(!(expr), 0)) {                                       \
      ::zelko::sync_detail::fatalAssert(#expr, msg, file, __LINE__, fn, errflag); \
    }                                                                         \
  } while (0)

// Private glue of the synchronisation layer: fatal assertions that name a
// fixed source path, fork hooks over the process-wide fork-handler list, and
// type-name demangling (a stand-in until the shared demangler is merged).
//
// Nothing outside zelko's synchronisation files should include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <zelko/lang/SafeAssert.h>

namespace zelko::sync_detail {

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

// A fatal assertion reported through the signal-safe assertion writer with
// a fixed source path and function name.
#define ZELKO_SYNC_FATAL(expr, msg, file, fn, errflag)                          \
  do {                                                                           \
    if (__builtin_expect(!(expr), 0)) {                                          \
      static constexpr ::zelko::detail::safe_assert_msg_type kSyncFatalTypes_[] = { \
          ::zelko::detail::safe_assert_msg_type::cstr,                           \
          ::zelko::detail::safe_assert_msg_type::term};                          \
      static constexpr ::zelko::detail::safe_assert_arg kSyncFatalArg_{          \
          #expr, file, __LINE__, fn, kSyncFatalTypes_};                          \
      ::zelko::detail::safe_assert_terminate<errflag>(                           \
          &kSyncFatalArg_, static_cast<const char*>(msg));                       \
    }                                                                            \
  } while (0)

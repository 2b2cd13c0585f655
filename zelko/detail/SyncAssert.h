// Fatal assertions of the synchronisation layer: reported through the
// signal-safe assertion writer with a fixed source path and function name,
// because these checks also run inside fork handlers and thread exit.
//
// Nothing outside zelko's synchronisation files should include this header.
#pragma once

#include <zelko/lang/SafeAssert.h>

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

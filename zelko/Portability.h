// Compiler and platform switches shared by the whole core library.
//
// Only macros and constants live here, so every header may include it cheaply:
//   if (ZELKO_UNLIKELY(p == nullptr)) { handleRareCase(); }
#pragma once

#include <cstddef>

#define ZELKO_LIKELY(x) (__builtin_expect(static_cast<bool>(x), 1))
#define ZELKO_UNLIKELY(x) (__builtin_expect(static_cast<bool>(x), 0))

#define ZELKO_ALWAYS_INLINE inline __attribute__((__always_inline__))
#define ZELKO_NOINLINE __attribute__((__noinline__))
#define ZELKO_COLD __attribute__((__cold__))
#define ZELKO_NODISCARD [[nodiscard]]
#define ZELKO_MAYBE_UNUSED [[maybe_unused]]
#define ZELKO_EXPORT __attribute__((__visibility__("default")))

// Marks a printf-like function so that a mismatched argument is a compile
// error (with -Werror=format) or at least a warning. Positions are 1-based.
#define ZELKO_PRINTF_FORMAT_ATTR(formatIndex, firstArg) \
  __attribute__((__format__(__printf__, formatIndex, firstArg)))

#if defined(__x86_64__)
#define ZELKO_X64 1
#else
#define ZELKO_X64 0
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(VESK_SANITIZE_ADDRESS)
#define ZELKO_SANITIZE_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKO_SANITIZE_ADDRESS 1
#endif
#endif
#ifndef ZELKO_SANITIZE_ADDRESS
#define ZELKO_SANITIZE_ADDRESS 0
#endif

#if defined(__SANITIZE_THREAD__) || defined(VESK_SANITIZE_THREAD)
#define ZELKO_SANITIZE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELKO_SANITIZE_THREAD 1
#endif
#endif
#ifndef ZELKO_SANITIZE_THREAD
#define ZELKO_SANITIZE_THREAD 0
#endif

#define ZELKO_DISABLE_ADDRESS_SANITIZER __attribute__((__no_sanitize__("address")))

namespace zelko {

// Size of a cache line where false sharing matters.
constexpr std::size_t hardware_destructive_interference_size = 128;
constexpr std::size_t max_align_v = alignof(std::max_align_t);

constexpr bool kIsSanitizeAddress = ZELKO_SANITIZE_ADDRESS != 0;
constexpr bool kIsSanitizeThread = ZELKO_SANITIZE_THREAD != 0;
constexpr bool kIsDebug =
#ifdef NDEBUG
    false;
#else
    true;
#endif

} // namespace zelko

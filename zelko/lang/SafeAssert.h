// Assertions whose failure report is safe inside a signal handler.
//
// The report uses only write, fsync and abort: no allocation, no locks.
//   ZELKO_SAFE_CHECK(n < cap, "n=", n, " too large");
//   ZELKO_SAFE_PCHECK(rc == 0, "sigaction failed");   // adds errno and its name
//   ZELKO_SAFE_DCHECK(...)                             // only in debug builds
#pragma once

#include <cstdint>
#include <type_traits>

#include <zelko/Portability.h>

namespace zelko {
namespace detail {

enum class safe_assert_msg_type : char { term = 0, cstr = 1, ui64 = 2 };

// One constant record per assertion site.
struct safe_assert_arg {
  char const* expr; // null when the site has no expression
  char const* file;
  unsigned int line;
  char const* function;
  safe_assert_msg_type const* msg_types; // zero-terminated
};

template <typename T>
constexpr safe_assert_msg_type safe_assert_msg_type_of() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, char const*> || std::is_same_v<D, char*>) {
    return safe_assert_msg_type::cstr;
  } else {
    static_assert(
        std::is_integral_v<D> || std::is_enum_v<D>,
        "safe assertion messages take texts and integers only");
    return safe_assert_msg_type::ui64;
  }
}

template <typename... A>
struct safe_assert_msg_types {
  static constexpr safe_assert_msg_type value[] = {
      safe_assert_msg_type_of<A>()..., safe_assert_msg_type::term};
};

template <typename... A>
safe_assert_msg_types<std::decay_t<A>...> safe_assert_msg_types_of(A const&...);

inline char const* safe_assert_pass(char const* s) noexcept {
  return s;
}
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
inline std::uint64_t safe_assert_pass(T v) noexcept {
  return static_cast<std::uint64_t>(v);
}

// Writes the report for `arg` and the extra arguments (texts as char const*,
// numbers as uint64_t, in the order of arg->msg_types) to stderr, then aborts.
// The errno form adds the current error number and its symbolic name.
template <bool P>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void safe_assert_terminate(
    safe_assert_arg const* arg, ...) noexcept;

extern template void safe_assert_terminate<false>(safe_assert_arg const*, ...) noexcept;
extern template void safe_assert_terminate<true>(safe_assert_arg const*, ...) noexcept;

template <bool P, typename... A>
[[noreturn]] ZELKO_ALWAYS_INLINE void safe_assert_terminate_w(
    safe_assert_arg const* arg, A const&... a) noexcept {
  safe_assert_terminate<P>(arg, safe_assert_pass(a)...);
}

// Symbolic name of an error number ("EAGAIN"), or null when unknown.
char const* safe_assert_errno_name(int err) noexcept;

} // namespace detail
} // namespace zelko

#define ZELKO_DETAIL_SAFE_CHECK_IMPL(d, p, expr, expr_s, ...)                     \
  do {                                                                            \
    if (ZELKO_UNLIKELY(!(d) && !(expr))) {                                        \
      static constexpr ::zelko::detail::safe_assert_arg zelko_detail_safe_assert_arg_{ \
          expr_s,                                                                 \
          __FILE__,                                                               \
          __LINE__,                                                               \
          __func__,                                                               \
          decltype(::zelko::detail::safe_assert_msg_types_of(__VA_ARGS__))::value}; \
      ::zelko::detail::safe_assert_terminate_w<p>(                                \
          &zelko_detail_safe_assert_arg_ __VA_OPT__(, ) __VA_ARGS__);             \
    }                                                                             \
  } while (false)

#define ZELKO_SAFE_CHECK(expr, ...) \
  ZELKO_DETAIL_SAFE_CHECK_IMPL(false, false, (expr), #expr __VA_OPT__(, ) __VA_ARGS__)
#define ZELKO_SAFE_DCHECK(expr, ...) \
  ZELKO_DETAIL_SAFE_CHECK_IMPL(!::zelko::kIsDebug, false, (expr), #expr __VA_OPT__(, ) __VA_ARGS__)
#define ZELKO_SAFE_PCHECK(expr, ...) \
  ZELKO_DETAIL_SAFE_CHECK_IMPL(false, true, (expr), #expr __VA_OPT__(, ) __VA_ARGS__)
#define ZELKO_SAFE_FATAL(...) \
  ZELKO_DETAIL_SAFE_CHECK_IMPL(false, false, false, nullptr __VA_OPT__(, ) __VA_ARGS__)
#define ZELKO_SAFE_PFATAL(...) \
  ZELKO_DETAIL_SAFE_CHECK_IMPL(false, true, false, nullptr __VA_OPT__(, ) __VA_ARGS__)

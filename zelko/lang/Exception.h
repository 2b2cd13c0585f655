// Out-of-line throwing and terminating helpers.
//
// Every failure path of the core library is one call into these functions, so
// that hot code carries no exception-building code of its own:
//   if (n > cap) zelko::throw_exception<std::length_error>("too long");
//   zelko::terminate_with<std::logic_error>("broken invariant");
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>

namespace zelko {

// Throws a copy of `ex`, as its (decayed) static type.
template <typename E>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throw_exception(E&& ex) {
  throw static_cast<std::decay_t<E>>(static_cast<E&&>(ex));
}

namespace detail {

// Arguments travel to the out-of-line function in a canonical form, so that
// each exception type gets few instantiations: arrays decay to pointers,
// scalars go by value, everything else by reference.
template <typename A>
using throw_arg_t = std::conditional_t<
    std::is_array_v<std::remove_reference_t<A>> ||
        std::is_function_v<std::remove_reference_t<A>>,
    std::decay_t<A>,
    std::conditional_t<std::is_scalar_v<std::decay_t<A>>, std::decay_t<A>, A&&>>;

template <typename E, typename... Args>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void throw_exception_(Args... args) {
  throw_exception(E(static_cast<Args>(args)...));
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexceptions"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#endif
// Throws from a frame that may not throw: the process ends through
// std::terminate with E as the active exception, so the terminate handler
// prints its type and message.
template <typename E, typename... Args>
[[noreturn]] ZELKO_NOINLINE ZELKO_COLD void terminate_with_(Args... args) noexcept {
  throw E(static_cast<Args>(args)...);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

} // namespace detail

// Builds E from `args` inside an out-of-line function and throws it.
template <typename E, typename... Args>
[[noreturn]] ZELKO_ALWAYS_INLINE void throw_exception(Args&&... args) {
  detail::throw_exception_<E, detail::throw_arg_t<Args>...>(static_cast<Args&&>(args)...);
}

// Builds E from `args` and ends the process with it as the active exception.
template <typename E, typename... Args>
[[noreturn]] ZELKO_ALWAYS_INLINE void terminate_with(Args&&... args) noexcept {
  detail::terminate_with_<E, detail::throw_arg_t<Args>...>(static_cast<Args&&>(args)...);
}

} // namespace zelko

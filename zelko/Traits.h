// Small type traits shared by the text and number conversions.
#pragma once

#include <string>
#include <type_traits>

namespace zelko {

// True for the owning string types that conversions can build and append to.
// String types of this library specialise it beside their definition.
template <class T>
struct IsSomeString : std::false_type {};
template <>
struct IsSomeString<std::string> : std::true_type {};
template <class T>
inline constexpr bool IsSomeString_v = IsSomeString<std::remove_cvref_t<T>>::value;

namespace detail {

// Integral types including the 128-bit ones, which the standard traits only
// know about in GNU mode.
template <class T>
inline constexpr bool is_integral_v = std::is_integral_v<T> ||
    std::is_same_v<std::remove_cv_t<T>, __int128> ||
    std::is_same_v<std::remove_cv_t<T>, unsigned __int128>;

template <class T>
inline constexpr bool is_signed_v = std::is_same_v<std::remove_cv_t<T>, __int128> ||
    (std::is_integral_v<T> && std::is_signed_v<T>);

template <class T>
struct make_unsigned {
  using type = std::make_unsigned_t<T>;
};
template <>
struct make_unsigned<__int128> {
  using type = unsigned __int128;
};
template <>
struct make_unsigned<unsigned __int128> {
  using type = unsigned __int128;
};
template <class T>
using make_unsigned_t = typename make_unsigned<T>::type;

template <class T>
inline constexpr bool is_arithmetic_v = is_integral_v<T> || std::is_floating_point_v<T>;

} // namespace detail
} // namespace zelko

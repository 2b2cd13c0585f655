// Vocabulary of the core library that the logging code builds on, gathered in
// one place so the logging sources include a single header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <zelko/Range.h>

#include <zelko/File.h>

namespace zelko::logging_detail {

inline std::string_view sv(std::string_view s) noexcept {
  return s;
}

inline void appendPiece(std::string& out, std::string_view s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const std::string& s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const char* s) {
  out.append(s);
}
inline void appendPiece(std::string& out, char c) {
  out.push_back(c);
}
template <class T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, bool>>
appendPiece(std::string& out, T v) {
  out += std::to_string(v);
}
template <class T>
std::enable_if_t<std::is_convertible_v<const T&, std::string_view> &&
                 !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
                 !std::is_convertible_v<const T&, const char*>>
appendPiece(std::string& out, const T& v) {
  out.append(std::string_view(v));
}

// Joins the textual forms of the parts into one string.
template <class... Args>
std::string concat(const Args&... args) {
  std::string out;
  (appendPiece(out, args), ...);
  return out;
}

} // namespace zelko::logging_detail

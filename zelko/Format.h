// Brace-style format strings.
//
//   std::string s = zelko::sformat("{} has {:>5} items ({:.1%})", name, n, ratio);
//   zelko::sformat("{1} {0}", "a", "b");          // "b a"
//   zelko::sformat("{:#010x}", 255);              // "0x000000ff"
//   zelko::sformat("{0[1]}", "abc");              // "b"
// "{{" and "}}" stand for literal braces. Malformed format strings throw
// zelko::BadFormatArg with a message naming the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <zelko/FormatArg.h>
#include <zelko/Range.h>
#include <zelko/Traits.h>

namespace zelko {

template <class T, class Enable = void>
class FormatValue;

namespace format_value {

// Truncates to the precision and pads to the width.
void formatString(StringPiece val, FormatArg& arg, std::string& out);

// Pads a rendered number; the first prefixLen characters (sign, base
// prefix) stay in front of the fill for '=' alignment.
void formatNumber(StringPiece val, int prefixLen, FormatArg& arg, std::string& out);

} // namespace format_value

namespace detail {

using FormatArgFn = void (*)(void const* value, FormatArg& arg, std::string& out);

// The engine: parses `fmt`, and for each field calls fns[i](values[i], ...).
// widths[i] is the argument's value as an int for integers, -1 otherwise.
void baseFormatterCallImpl(
    StringPiece fmt,
    std::size_t n,
    int const* widths,
    void const* const* values,
    FormatArgFn const* fns,
    std::string& out);

void formatIntegral(
    std::uint64_t magnitude,
    bool negative,
    bool isSigned,
    bool isChar,
    FormatArg& arg,
    std::string& out);
void formatDouble(double val, FormatArg& arg, std::string& out);
// A float's default field is its own shortest text; other fields format the
// widened double.
void formatDouble(float val, FormatArg& arg, std::string& out);
void formatText(StringPiece val, FormatArg& arg, std::string& out);
void formatCString(char const* val, FormatArg& arg, std::string& out);

template <class T>
int formatWidthOf(T const& v) noexcept {
  if constexpr (is_integral_v<T> && sizeof(T) <= 8) {
    return static_cast<int>(v);
  } else {
    return -1;
  }
}

template <class T>
void formatErased(void const* value, FormatArg& arg, std::string& out) {
  if constexpr (std::is_array_v<T>) {
    formatCString(static_cast<char const*>(value), arg, out);
  } else {
    FormatValue<T>(*static_cast<T const*>(value)).format(arg, out);
  }
}

template <class T>
using format_decay_t = std::conditional_t<
    std::is_array_v<std::remove_reference_t<T>>,
    std::remove_extent_t<std::remove_reference_t<T>> const*,
    std::decay_t<T>>;

} // namespace detail

// Text: std::string, string views, zqstring, and anything with data()/size().
template <class T>
class FormatValue<T, std::enable_if_t<requires(T const& s) { std::string_view(s.data(), s.size()); }>> {
 public:
  explicit FormatValue(T const& val) : val_(val) {}
  void format(FormatArg& arg, std::string& out) const {
    detail::formatText(StringPiece(val_.data(), val_.size()), arg, out);
  }

 private:
  T const& val_;
};

// C strings; a null pointer formats as "(null)".
template <class T>
class FormatValue<T, std::enable_if_t<std::is_same_v<T, char const*> || std::is_same_v<T, char*>>> {
 public:
  explicit FormatValue(char const* val) : val_(val) {}
  void format(FormatArg& arg, std::string& out) const { detail::formatCString(val_, arg, out); }

 private:
  char const* val_;
};

// Integers and chars (bool as 0/1).
template <class T>
class FormatValue<T, std::enable_if_t<std::is_integral_v<T>>> {
 public:
  explicit FormatValue(T val) : val_(val) {}
  void format(FormatArg& arg, std::string& out) const {
    bool const negative = std::is_signed_v<T> && val_ < 0;
    std::uint64_t const magnitude = negative
        ? std::uint64_t(0) - static_cast<std::uint64_t>(static_cast<std::int64_t>(val_))
        : static_cast<std::uint64_t>(val_);
    detail::formatIntegral(
        magnitude, negative, std::is_signed_v<T>, std::is_same_v<T, char>, arg, out);
  }

 private:
  T val_;
};

template <class T>
class FormatValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
 public:
  explicit FormatValue(T val) : val_(static_cast<Stored>(val)) {}
  void format(FormatArg& arg, std::string& out) const { detail::formatDouble(val_, arg, out); }

 private:
  using Stored = std::conditional_t<std::is_same_v<T, float>, float, double>;
  Stored val_;
};

// Appends the formatted text to `out`.
template <class... Args>
void sformatAppend(std::string& out, StringPiece fmt, Args const&... args) {
  constexpr std::size_t N = sizeof...(Args);
  if constexpr (N == 0) {
    detail::baseFormatterCallImpl(fmt, 0, nullptr, nullptr, nullptr, out);
  } else {
    // The arguments are passed by address, type-erased; nothing is copied.
    int const widths[N] = {detail::formatWidthOf(args)...};
    void const* const values[N] = {static_cast<void const*>(&args)...};
    detail::FormatArgFn const fns[N] = {&detail::formatErased<std::remove_cv_t<Args>>...};
    detail::baseFormatterCallImpl(fmt, N, widths, values, fns, out);
  }
}

// Formats into a new string.
template <class... Args>
std::string sformat(StringPiece fmt, Args const&... args) {
  std::string out;
  sformatAppend(out, fmt, args...);
  return out;
}

// A deferred format call: str() or appendTo() runs it.
template <class... Args>
class Formatter {
 public:
  explicit Formatter(StringPiece fmt, Args... args) : fmt_(fmt), args_(std::move(args)...) {}
  std::string str() const {
    std::string out;
    appendTo(out);
    return out;
  }
  void appendTo(std::string& out) const {
    std::apply([&](auto const&... a) { sformatAppend(out, fmt_, a...); }, args_);
  }
  template <class Out>
  void operator()(Out& out) const {
    out.append(str());
  }

 private:
  StringPiece fmt_;
  std::tuple<Args...> args_;
};

template <class... Args>
Formatter<detail::format_decay_t<Args>...> format(StringPiece fmt, Args&&... args) {
  return Formatter<detail::format_decay_t<Args>...>(fmt, static_cast<Args&&>(args)...);
}

} // namespace zelko

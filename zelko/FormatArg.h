// One parsed replacement field of a format string: "{key:spec}".
//
// Spec grammar, every item optional, in this order:
//   [[fill]align][sign][#][0][width | *[index]][,][.precision][.][presentation]
// align is one of < > = ^, sign one of + - space.
#pragma once

#include <string>

#include <zelko/Conv.h>
#include <zelko/Portability.h>
#include <zelko/Range.h>

namespace zelko {

// A malformed format string or field. Field errors read
// "invalid format argument {<field>}: <detail>".
class BadFormatArg : public std::invalid_argument {
 public:
  struct ErrorStrTag {};

  explicit BadFormatArg(std::string const& msg) : std::invalid_argument(msg) {}
  explicit BadFormatArg(char const* msg) : std::invalid_argument(msg) {}

  template <class... Args>
  BadFormatArg(ErrorStrTag, StringPiece fullArgString, Args const&... args)
      : std::invalid_argument(
            to<std::string>("invalid format argument {", fullArgString, "}: ", args...)) {}
};

// A keyed argument that does not hold the requested key.
class FormatKeyNotFoundException : public std::out_of_range {
 public:
  explicit FormatKeyNotFoundException(StringPiece key)
      : std::out_of_range(to<std::string>("format key not found: ", key)) {}
};

struct FormatArg {
  explicit FormatArg(StringPiece sp) : fullArgString(sp), key_(sp) {
    if (!sp.empty()) {
      initSlow();
    }
  }

  enum class Type { INTEGER, FLOAT, OTHER };

  // Throws unless this field suits a value of the given kind.
  void validate(Type type) const;

  // Throws BadFormatArg in the field form with the concatenated parts.
  template <class... Args>
  [[noreturn]] void error(Args const&... args) const {
    throw_exception(BadFormatArg(BadFormatArg::ErrorStrTag{}, fullArgString, args...));
  }

  template <typename... Args>
  void enforce(bool v, Args const&... args) const {
    if (ZELKO_UNLIKELY(!v)) {
      error(args...);
    }
  }

  // Next part of the key: before '[' ... ']', before '.', or all of it.
  StringPiece splitKey();
  // The next key part as an int ("integer key required" otherwise).
  int splitIntKey();

  void setNextIntKey(int val) {
    nextIntKey_ = val;
    nextKeyMode_ = NextKeyMode::INT;
  }
  void setNextKey(StringPiece val) {
    nextKey_ = val;
    nextKeyMode_ = NextKeyMode::STRING;
  }
  bool keyEmpty() const noexcept { return nextKeyMode_ == NextKeyMode::NONE && key_.empty(); }

  StringPiece fullArgString;

  static constexpr char kDefaultFill = '\0';
  char fill = kDefaultFill;

  enum class Align : unsigned char { DEFAULT, LEFT, RIGHT, PAD_AFTER_SIGN, CENTER, INVALID };
  Align align = Align::DEFAULT;

  enum class Sign : unsigned char { DEFAULT, PLUS_OR_MINUS, MINUS, SPACE_OR_MINUS, INVALID };
  Sign sign = Sign::DEFAULT;

  bool basePrefix = false;
  bool thousandsSeparator = false;
  bool trailingDot = false;

  static constexpr int kDefaultWidth = -1;
  static constexpr int kDynamicWidth = -2;
  static constexpr int kNoIndex = -1;
  int width = kDefaultWidth;
  int widthIndex = kNoIndex;

  static constexpr int kDefaultPrecision = -1;
  int precision = kDefaultPrecision;

  static constexpr char kDefaultPresentation = '\0';
  char presentation = kDefaultPresentation;

 private:
  void initSlow();

  StringPiece key_;
  int nextIntKey_ = 0;
  StringPiece nextKey_;
  enum class NextKeyMode { NONE, INT, STRING };
  NextKeyMode nextKeyMode_ = NextKeyMode::NONE;
};

} // namespace zelko

// A borrowed view of a contiguous sequence: a pointer to the first element and
// a pointer past the last. For text (`StringPiece`) no terminating zero is
// needed or read; the bytes are owned elsewhere and must outlive the view.
//
//   zelko::StringPiece sp("key=value");
//   auto eq = sp.find('=');
//   zelko::StringPiece key = sp.subpiece(0, eq);
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <zelko/Portability.h>
#include <zelko/lang/Exception.h>

namespace zelko {

template <class Iter>
class Range {
 public:
  using iterator = Iter;
  using const_iterator = Iter;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = typename std::iterator_traits<Iter>::reference;
  using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
  using traits_type = std::char_traits<value_type>;

  static constexpr std::size_t npos = std::size_t(-1);

  constexpr Range() noexcept : b_(), e_() {}
  constexpr Range(Iter b, Iter e) noexcept : b_(b), e_(e) {}
  constexpr Range(Iter b, std::size_t n) noexcept : b_(b), e_(b + n) {}

  // From a terminated C string (only for char pointers).
  template <class I = Iter>
    requires(std::is_pointer_v<I> && sizeof(std::remove_pointer_t<I>) == 1 &&
             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<I>>, char>)
  constexpr Range(I str) noexcept : b_(str), e_(str + std::char_traits<char>::length(str)) {}

  // From any contiguous container or string with data() and size() whose
  // element pointer converts to Iter (std::string, std::string_view, ...).
  template <class C>
    requires(!std::is_same_v<std::decay_t<C>, Range> &&
             !std::is_array_v<std::remove_reference_t<C>> &&
             requires(C& c) {
               { c.data() } -> std::convertible_to<Iter>;
               c.size();
             })
  constexpr Range(C&& c) noexcept : b_(c.data()), e_(c.data() + c.size()) {}

  // A const view from a mutable one.
  template <class OtherIter>
    requires(!std::is_same_v<OtherIter, Iter> && std::is_convertible_v<OtherIter, Iter>)
  constexpr Range(Range<OtherIter> const& other) noexcept : b_(other.begin()), e_(other.end()) {}

  // Text only: a substring of `str` starting at `startFrom`; throws
  // std::out_of_range when `startFrom` is past the end.
  template <class S>
    requires(requires(S const& s) { s.data(); s.size(); })
  Range(S const& str, std::size_t startFrom) {
    if (ZELKO_UNLIKELY(startFrom > str.size())) {
      throw_exception<std::out_of_range>("index out of range");
    }
    b_ = str.data() + startFrom;
    e_ = str.data() + str.size();
  }
  template <class S>
    requires(requires(S const& s) { s.data(); s.size(); })
  Range(S const& str, std::size_t startFrom, std::size_t size) {
    if (ZELKO_UNLIKELY(startFrom > str.size())) {
      throw_exception<std::out_of_range>("index out of range");
    }
    b_ = str.data() + startFrom;
    e_ = b_ + std::min(size, str.size() - startFrom);
  }

  constexpr Iter begin() const noexcept { return b_; }
  constexpr Iter end() const noexcept { return e_; }
  constexpr Iter cbegin() const noexcept { return b_; }
  constexpr Iter cend() const noexcept { return e_; }
  constexpr Iter data() const noexcept { return b_; }
  constexpr Iter start() const noexcept { return b_; }
  constexpr std::size_t size() const noexcept { return static_cast<std::size_t>(e_ - b_); }
  constexpr std::size_t walk_size() const noexcept { return size(); }
  constexpr bool empty() const noexcept { return b_ == e_; }

  constexpr reference front() const {
    assert(b_ < e_);
    return *b_;
  }
  constexpr reference back() const {
    assert(b_ < e_);
    return *(e_ - 1);
  }
  constexpr reference operator[](std::size_t i) const {
    assert(i < size());
    return b_[i];
  }
  // Checked element access; throws std::out_of_range.
  reference at(std::size_t i) const {
    if (i >= size()) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return b_[i];
  }

  constexpr void clear() noexcept { b_ = e_ = Iter(); }
  constexpr void assign(Iter b, Iter e) noexcept {
    b_ = b;
    e_ = e;
  }
  constexpr void reset(Iter b, std::size_t n) noexcept {
    b_ = b;
    e_ = b + n;
  }

  // Drop n elements from the front; throws std::out_of_range when n > size().
  void advance(std::size_t n) {
    if (ZELKO_UNLIKELY(n > size())) {
      throw_exception<std::out_of_range>("index out of range");
    }
    b_ += n;
  }
  void subtract(std::size_t n) {
    if (ZELKO_UNLIKELY(n > size())) {
      throw_exception<std::out_of_range>("index out of range");
    }
    e_ -= n;
  }
  constexpr void uncheckedAdvance(std::size_t n) noexcept { b_ += n; }
  constexpr void uncheckedSubtract(std::size_t n) noexcept { e_ -= n; }
  constexpr void pop_front() noexcept {
    assert(b_ < e_);
    ++b_;
  }
  constexpr void pop_back() noexcept {
    assert(b_ < e_);
    --e_;
  }

  // Elements [first, first + length) clipped to the end; throws
  // std::out_of_range when first > size().
  Range subpiece(std::size_t first, std::size_t length = npos) const {
    if (ZELKO_UNLIKELY(first > size())) {
      throw_exception<std::out_of_range>("index out of range");
    }
    return Range(b_ + first, std::min(length, size() - first));
  }

  // Returns the part before the first `delimiter` (all of it when there is
  // none); this range keeps what follows the delimiter.
  Range split_step(value_type delimiter) {
    auto i = std::find(b_, e_, delimiter);
    Range result(b_, i);
    b_ = i == e_ ? e_ : i + 1;
    return result;
  }

  constexpr std::size_t find(value_type c, std::size_t pos = 0) const noexcept {
    if (pos >= size()) {
      return npos;
    }
    auto i = std::find(b_ + pos, e_, c);
    return i == e_ ? npos : static_cast<std::size_t>(i - b_);
  }
  std::size_t find(Range needle, std::size_t pos = 0) const noexcept {
    if (pos > size() || needle.size() > size() - pos) {
      return npos;
    }
    auto i = std::search(b_ + pos, e_, needle.b_, needle.e_);
    return i == e_ && !needle.empty() ? npos : static_cast<std::size_t>(i - b_);
  }
  constexpr std::size_t rfind(value_type c) const noexcept {
    for (auto i = e_; i != b_;) {
      --i;
      if (*i == c) {
        return static_cast<std::size_t>(i - b_);
      }
    }
    return npos;
  }
  std::size_t find_first_of(Range chars, std::size_t pos = 0) const noexcept {
    if (pos >= size()) {
      return npos;
    }
    auto i = std::find_first_of(b_ + pos, e_, chars.b_, chars.e_);
    return i == e_ ? npos : static_cast<std::size_t>(i - b_);
  }
  bool contains(Range needle) const noexcept { return find(needle) != npos; }
  bool contains(value_type c) const noexcept { return find(c) != npos; }

  bool startsWith(Range other) const noexcept {
    return size() >= other.size() && std::equal(other.b_, other.e_, b_);
  }
  bool startsWith(value_type c) const noexcept { return !empty() && front() == c; }
  bool endsWith(Range other) const noexcept {
    return size() >= other.size() && std::equal(other.b_, other.e_, e_ - other.size());
  }
  bool endsWith(value_type c) const noexcept { return !empty() && back() == c; }
  bool removePrefix(Range prefix) noexcept {
    return startsWith(prefix) && (b_ += prefix.size(), true);
  }
  bool removePrefix(value_type c) noexcept { return startsWith(c) && (++b_, true); }
  bool removeSuffix(Range suffix) noexcept {
    return endsWith(suffix) && (e_ -= suffix.size(), true);
  }
  bool removeSuffix(value_type c) noexcept { return endsWith(c) && (--e_, true); }

  // Lexicographic comparison: negative, zero or positive.
  int compare(Range const& o) const noexcept {
    std::size_t const n = std::min(size(), o.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (b_[i] != o.b_[i]) {
        return b_[i] < o.b_[i] ? -1 : 1;
      }
    }
    return size() < o.size() ? -1 : size() > o.size() ? 1 : 0;
  }

  // Text only: copies.
  template <class I = Iter>
    requires(sizeof(value_type) == 1)
  std::string str() const {
    return std::string(reinterpret_cast<char const*>(b_), size());
  }
  template <class I = Iter>
    requires(sizeof(value_type) == 1)
  std::string toString() const {
    return str();
  }
  template <class T>
    requires(requires(Iter b, Iter e) { T(b, e); })
  T to() const {
    return T(b_, e_);
  }

  // Text views convert implicitly to std::string_view.
  template <class I = Iter>
    requires(std::is_convertible_v<I, char const*>)
  constexpr operator std::string_view() const noexcept {
    return std::string_view(b_, size());
  }

 private:
  Iter b_;
  Iter e_;
};

template <class Iter>
Range(Iter, Iter) -> Range<Iter>;

using StringPiece = Range<char const*>;
using MutableStringPiece = Range<char*>;
using ByteRange = Range<unsigned char const*>;
using MutableByteRange = Range<unsigned char*>;

template <class Iter>
constexpr Range<Iter> range(Iter first, Iter last) {
  return Range<Iter>(first, last);
}
template <class C>
constexpr auto range(C& c) {
  return Range<decltype(c.data())>(c.data(), c.data() + c.size());
}

inline ByteRange toByteRange(StringPiece sp) noexcept {
  return ByteRange(reinterpret_cast<unsigned char const*>(sp.begin()), sp.size());
}
inline StringPiece toStringPiece(ByteRange br) noexcept {
  return StringPiece(reinterpret_cast<char const*>(br.begin()), br.size());
}

template <class A, class B>
  requires(std::is_same_v<std::remove_cv_t<std::remove_pointer_t<A>>,
                          std::remove_cv_t<std::remove_pointer_t<B>>>)
bool operator==(Range<A> const& a, Range<B> const& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class A, class B>
  requires(std::is_same_v<std::remove_cv_t<std::remove_pointer_t<A>>,
                          std::remove_cv_t<std::remove_pointer_t<B>>>)
bool operator<(Range<A> const& a, Range<B> const& b) noexcept {
  return Range<A>(a).compare(Range<A>(b.begin(), b.end())) < 0;
}

// Comparisons of text views with anything that makes a text view.
inline bool operator==(StringPiece a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator==(StringPiece a, char const* b) noexcept {
  return a == std::string_view(b);
}
inline bool operator==(StringPiece a, std::string const& b) noexcept {
  return a == std::string_view(b);
}
inline bool operator<(StringPiece a, StringPiece b) noexcept {
  return a.compare(b) < 0;
}

std::ostream& operator<<(std::ostream& os, StringPiece sp);
std::ostream& operator<<(std::ostream& os, MutableStringPiece sp);

} // namespace zelko

template <>
struct std::hash<zelko::StringPiece> {
  std::size_t operator()(zelko::StringPiece sp) const noexcept {
    return std::hash<std::string_view>()(std::string_view(sp.data(), sp.size()));
  }
};

// A value or an error, never both: the result type of operations that fail
// without throwing.
//
//   zelko::Expected<int, zelko::ConversionCode> r = zelko::tryTo<int>("42");
//   if (r) use(*r); else report(r.error());
//   return zelko::makeUnexpected(Code::Bad);      // the error state
//
// A third, empty state exists only after an assignment whose construction
// threw part-way; reading the value then throws BadExpectedAccess<void>.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>
#include <zelko/lang/Exception.h>

namespace zelko {

template <class Error>
class BadExpectedAccess;

// Thrown when an Expected in the empty state is read.
template <>
class BadExpectedAccess<void> : public std::exception {
 public:
  BadExpectedAccess() noexcept = default;
  char const* what() const noexcept override { return "bad expected access"; }
};

// Thrown when an Expected in the error state is read as a value; carries the
// held error.
template <class Error>
class BadExpectedAccess : public BadExpectedAccess<void> {
 public:
  explicit BadExpectedAccess(Error err) noexcept(std::is_nothrow_move_constructible_v<Error>)
      : error_(std::move(err)) {}
  Error const& error() const& noexcept { return error_; }
  Error& error() & noexcept { return error_; }
  Error&& error() && noexcept { return std::move(error_); }

 private:
  Error error_;
};

// Holds an error to construct an Expected in its error state.
template <class Error>
class Unexpected {
 public:
  Unexpected() = default;
  explicit constexpr Unexpected(Error const& e) : error_(e) {}
  explicit constexpr Unexpected(Error&& e) : error_(std::move(e)) {}
  constexpr Error const& error() const& noexcept { return error_; }
  constexpr Error& error() & noexcept { return error_; }
  constexpr Error&& error() && noexcept { return std::move(error_); }
  friend constexpr bool operator==(Unexpected const& a, Unexpected const& b) {
    return a.error_ == b.error_;
  }

 private:
  Error error_;
};

template <class Error>
constexpr Unexpected<std::decay_t<Error>> makeUnexpected(Error&& err) {
  return Unexpected<std::decay_t<Error>>(static_cast<Error&&>(err));
}

struct unexpected_t {
  explicit unexpected_t() = default;
};
inline constexpr unexpected_t unexpected{};
struct in_place_t {
  explicit in_place_t() = default;
};
inline constexpr in_place_t in_place{};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
} // namespace detail

template <class Value, class Error>
class Expected {
  static_assert(!std::is_reference_v<Value>, "Expected of a reference");
  static_assert(!std::is_same_v<std::remove_cv_t<Value>, Unexpected<Error>>);

  enum class State : unsigned char { kEmpty, kValue, kError };

 public:
  using value_type = Value;
  using error_type = Error;

  // A default Expected holds a value-initialised Value.
  Expected() noexcept(std::is_nothrow_default_constructible_v<Value>)
    requires std::is_default_constructible_v<Value>
      : state_(State::kValue) {
    ::new (static_cast<void*>(std::addressof(value_))) Value();
  }

  template <class V = Value>
    requires(std::is_constructible_v<Value, V&&> &&
             !std::is_same_v<std::remove_cvref_t<V>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<V>, in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<V>, Unexpected<Error>>)
  constexpr Expected(V&& v) noexcept(std::is_nothrow_constructible_v<Value, V&&>)
      : state_(State::kValue) {
    ::new (static_cast<void*>(std::addressof(value_))) Value(static_cast<V&&>(v));
  }

  template <class... Args>
  explicit Expected(in_place_t, Args&&... args) : state_(State::kValue) {
    ::new (static_cast<void*>(std::addressof(value_))) Value(static_cast<Args&&>(args)...);
  }

  template <class E>
    requires std::is_constructible_v<Error, E const&>
  constexpr Expected(Unexpected<E> const& u) : state_(State::kError) {
    ::new (static_cast<void*>(std::addressof(error_))) Error(u.error());
  }
  template <class E>
    requires std::is_constructible_v<Error, E&&>
  constexpr Expected(Unexpected<E>&& u) : state_(State::kError) {
    ::new (static_cast<void*>(std::addressof(error_))) Error(std::move(u).error());
  }
  template <class... Args>
  explicit Expected(unexpected_t, Args&&... args) : state_(State::kError) {
    ::new (static_cast<void*>(std::addressof(error_))) Error(static_cast<Args&&>(args)...);
  }

  Expected(Expected const& o) : state_(State::kEmpty) { constructFrom(o); }
  Expected(Expected&& o) noexcept(
      std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_constructible_v<Error>)
      : state_(State::kEmpty) {
    constructFrom(std::move(o));
  }

  Expected& operator=(Expected const& o) {
    if (this != &o) {
      destroy();
      constructFrom(o);
    }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept(
      std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_constructible_v<Error>) {
    if (this != &o) {
      destroy();
      constructFrom(std::move(o));
    }
    return *this;
  }
  template <class V>
    requires(std::is_constructible_v<Value, V&&> &&
             !std::is_same_v<std::remove_cvref_t<V>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<V>, Unexpected<Error>>)
  Expected& operator=(V&& v) {
    emplace(static_cast<V&&>(v));
    return *this;
  }
  template <class E>
  Expected& operator=(Unexpected<E> u) {
    destroy();
    ::new (static_cast<void*>(std::addressof(error_))) Error(std::move(u).error());
    state_ = State::kError;
    return *this;
  }

  ~Expected() { destroy(); }

  // Replaces the content with a Value built from args. If building throws,
  // the Expected is left empty.
  template <class... Args>
  Value& emplace(Args&&... args) {
    destroy();
    ::new (static_cast<void*>(std::addressof(value_))) Value(static_cast<Args&&>(args)...);
    state_ = State::kValue;
    return value_;
  }

  void swap(Expected& o) {
    Expected tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

  constexpr bool hasValue() const noexcept { return state_ == State::kValue; }
  constexpr bool has_value() const noexcept { return state_ == State::kValue; }
  constexpr bool hasError() const noexcept { return state_ == State::kError; }
  constexpr bool uninitializedByException() const noexcept { return state_ == State::kEmpty; }
  constexpr explicit operator bool() const noexcept { return hasValue(); }

  // The value; throws BadExpectedAccess<Error> with the held error, or
  // BadExpectedAccess<void> in the empty state.
  Value const& value() const& {
    requireValue();
    return value_;
  }
  Value& value() & {
    requireValue();
    return value_;
  }
  Value&& value() && {
    requireValue();
    return std::move(value_);
  }

  // The error; only meaningful in the error state.
  Error const& error() const& noexcept { return error_; }
  Error& error() & noexcept { return error_; }
  Error&& error() && noexcept { return std::move(error_); }

  Value const& operator*() const& { return value(); }
  Value& operator*() & { return value(); }
  Value&& operator*() && { return std::move(*this).value(); }
  Value const* operator->() const { return std::addressof(value()); }
  Value* operator->() { return std::addressof(value()); }

  template <class U>
  Value value_or(U&& dflt) const& {
    return hasValue() ? value_ : static_cast<Value>(static_cast<U&&>(dflt));
  }
  template <class U>
  Value value_or(U&& dflt) && {
    return hasValue() ? std::move(value_) : static_cast<Value>(static_cast<U&&>(dflt));
  }

  // Calls fn(value) and wraps its result; an error passes through.
  template <class F>
  auto then(F&& fn) const& -> Expected<std::invoke_result_t<F, Value const&>, Error> {
    if (hasValue()) {
      return static_cast<F&&>(fn)(value_);
    }
    return thenError<std::invoke_result_t<F, Value const&>>();
  }

  friend bool operator==(Expected const& a, Expected const& b) {
    if (a.state_ != b.state_) {
      return false;
    }
    switch (a.state_) {
      case State::kValue:
        return a.value_ == b.value_;
      case State::kError:
        return a.error_ == b.error_;
      case State::kEmpty:
        break;
    }
    return true;
  }

 private:
  void requireValue() const {
    if (ZELKO_LIKELY(state_ == State::kValue)) {
      return;
    }
    if (state_ == State::kError) {
      detail::throw_exception_<BadExpectedAccess<Error>, Error>(error_);
    }
    detail::throw_exception_<BadExpectedAccess<void>>();
  }

  template <class U>
  Expected<U, Error> thenError() const {
    if (hasError()) {
      return Expected<U, Error>(unexpected, error_);
    }
    detail::throw_exception_<BadExpectedAccess<void>>();
  }

  template <class O>
  void constructFrom(O&& o) {
    switch (o.state_) {
      case State::kValue:
        ::new (static_cast<void*>(std::addressof(value_))) Value(static_cast<O&&>(o).value_);
        break;
      case State::kError:
        ::new (static_cast<void*>(std::addressof(error_))) Error(static_cast<O&&>(o).error_);
        break;
      case State::kEmpty:
        break;
    }
    state_ = o.state_;
  }

  void destroy() noexcept {
    switch (state_) {
      case State::kValue:
        value_.~Value();
        break;
      case State::kError:
        error_.~Error();
        break;
      case State::kEmpty:
        break;
    }
    state_ = State::kEmpty;
  }

  // A state byte, then the error or the value in place: never allocates.
  State state_;
  union {
    Error error_;
    Value value_;
  };
};

} // namespace zelko

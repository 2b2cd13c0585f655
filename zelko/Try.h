// The result of a future: a value, an exception, or nothing yet.
//   zelko::Try<int> t(42);            t.value() == 42
//   zelko::Try<int> e(exception_wrapper(std::runtime_error("x")));
//   e.value();                        // rethrows the runtime_error
//   zelko::Try<int>().value();        // throws UsingUninitializedTry
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <zelko/ExceptionWrapper.h>
#include <zelko/Unit.h>

namespace zelko {

class TryException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class UsingUninitializedTry : public TryException {
 public:
  UsingUninitializedTry() : TryException("Using uninitialized try") {}
};

namespace detail {
[[noreturn]] void throwUsingUninitializedTry();
[[noreturn]] void throwTryDoesNotContainException();
} // namespace detail

template <class T>
class Try {
  static_assert(!std::is_reference_v<T>, "Try may not be used with reference types");

  enum class Contains : int { VALUE = 0, EXCEPTION = 1, NOTHING = 2 };

 public:
  using element_type = T;

  Try() noexcept : contains_(Contains::NOTHING) {}

  explicit Try(const T& v) noexcept(std::is_nothrow_copy_constructible_v<T>) : contains_(Contains::VALUE), value_(v) {}
  explicit Try(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>)
      : contains_(Contains::VALUE), value_(std::move(v)) {}
  template <typename... Args>
  explicit Try(std::in_place_t, Args&&... args) : contains_(Contains::VALUE), value_(std::forward<Args>(args)...) {}

  explicit Try(exception_wrapper e) noexcept : contains_(Contains::EXCEPTION), e_(std::move(e)) {}

  Try(Try&& t) noexcept(std::is_nothrow_move_constructible_v<T>) : contains_(t.contains_) {
    if (contains_ == Contains::VALUE) {
      new (&value_) T(std::move(t.value_));
    } else if (contains_ == Contains::EXCEPTION) {
      new (&e_) exception_wrapper(std::move(t.e_));
    }
  }

  Try(const Try& t) : contains_(t.contains_) {
    if (contains_ == Contains::VALUE) {
      new (&value_) T(t.value_);
    } else if (contains_ == Contains::EXCEPTION) {
      new (&e_) exception_wrapper(t.e_);
    }
  }

  Try& operator=(Try&& t) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &t) {
      return *this;
    }
    destroy();
    if (t.contains_ == Contains::VALUE) {
      new (&value_) T(std::move(t.value_));
    } else if (t.contains_ == Contains::EXCEPTION) {
      new (&e_) exception_wrapper(std::move(t.e_));
    }
    contains_ = t.contains_;
    return *this;
  }

  Try& operator=(const Try& t) {
    if (this == &t) {
      return *this;
    }
    destroy();
    if (t.contains_ == Contains::VALUE) {
      new (&value_) T(t.value_);
    } else if (t.contains_ == Contains::EXCEPTION) {
      new (&e_) exception_wrapper(t.e_);
    }
    contains_ = t.contains_;
    return *this;
  }

  // Destroys what was held, then stores the exception.
  Try& operator=(exception_wrapper e) noexcept {
    destroy();
    new (&e_) exception_wrapper(std::move(e));
    contains_ = Contains::EXCEPTION;
    return *this;
  }

  ~Try() { destroy(); }

  template <typename... Args>
  T& emplace(Args&&... args) {
    destroy();
    new (&value_) T(std::forward<Args>(args)...);
    contains_ = Contains::VALUE;
    return value_;
  }

  template <typename... Args>
  exception_wrapper& emplaceException(Args&&... args) {
    destroy();
    new (&e_) exception_wrapper(std::forward<Args>(args)...);
    contains_ = Contains::EXCEPTION;
    return e_;
  }

  T& value() & {
    throwUnlessValue();
    return value_;
  }
  T&& value() && {
    throwUnlessValue();
    return std::move(value_);
  }
  const T& value() const& {
    throwUnlessValue();
    return value_;
  }
  const T&& value() const&& {
    throwUnlessValue();
    return std::move(value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  const T&& operator*() const&& { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  void throwUnlessValue() const {
    switch (contains_) {
      case Contains::VALUE:
        return;
      case Contains::EXCEPTION:
        e_.throw_exception();
      default:
        detail::throwUsingUninitializedTry();
    }
  }
  void throwIfFailed() const { throwUnlessValue(); }

  bool hasValue() const noexcept { return contains_ == Contains::VALUE; }
  bool hasException() const noexcept { return contains_ == Contains::EXCEPTION; }
  template <class Ex>
  bool hasException() const noexcept {
    return hasException() && e_.template is_compatible_with<Ex>();
  }

  exception_wrapper& exception() & {
    if (!hasException()) {
      detail::throwTryDoesNotContainException();
    }
    return e_;
  }
  exception_wrapper&& exception() && {
    if (!hasException()) {
      detail::throwTryDoesNotContainException();
    }
    return std::move(e_);
  }
  const exception_wrapper& exception() const& {
    if (!hasException()) {
      detail::throwTryDoesNotContainException();
    }
    return e_;
  }
  const exception_wrapper&& exception() const&& {
    if (!hasException()) {
      detail::throwTryDoesNotContainException();
    }
    return std::move(e_);
  }

  // The held exception as std::exception, or null.
  const std::exception* tryGetExceptionObject() const noexcept {
    return hasException() ? detail::exceptionWrapperAsStd(e_.to_exception_ptr()) : nullptr;
  }

 private:
  void destroy() noexcept {
    if (contains_ == Contains::VALUE) {
      value_.~T();
    } else if (contains_ == Contains::EXCEPTION) {
      e_.~exception_wrapper();
    }
    contains_ = Contains::NOTHING;
  }

  Contains contains_;
  union {
    T value_;
    exception_wrapper e_;
  };
};

template <>
class Try<void> : public Try<Unit> {
 public:
  using Try<Unit>::Try;
  Try() noexcept = default;
};

// Runs f and stores its result or exception.
template <typename F>
auto makeTryWith(F&& f) {
  using R = std::invoke_result_t<F>;
  using T = lift_unit_t<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return Try<Unit>(unit);
    } else {
      return Try<T>(std::forward<F>(f)());
    }
  } catch (...) {
    return Try<T>(exception_wrapper(std::current_exception()));
  }
}

} // namespace zelko

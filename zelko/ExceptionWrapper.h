// Holder of one exception, one pointer wide (a std::exception_ptr). Futures
// and continuations carry failures in it without rethrowing.
//   zelko::exception_wrapper ew{std::runtime_error("boom")};
//   if (auto* e = ew.get_exception<std::runtime_error>()) { ... }
//   ew.throw_exception();   // rethrows the same object
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zelko {

class exception_wrapper {
 public:
  exception_wrapper() noexcept = default;
  exception_wrapper(exception_wrapper&& other) noexcept : ptr_(std::move(other.ptr_)) { other.ptr_ = nullptr; }
  exception_wrapper(const exception_wrapper&) = default;
  exception_wrapper& operator=(exception_wrapper&& other) noexcept {
    ptr_ = std::move(other.ptr_);
    other.ptr_ = nullptr;
    return *this;
  }
  exception_wrapper& operator=(const exception_wrapper&) = default;

  explicit exception_wrapper(std::exception_ptr ptr) noexcept : ptr_(std::move(ptr)) {}

  // Wraps a copy of an exception object.
  template <typename E,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<E>, exception_wrapper> &&
                                        !std::is_same_v<std::decay_t<E>, std::exception_ptr>>>
  exception_wrapper(E&& e) : ptr_(std::make_exception_ptr(std::forward<E>(e))) {}

  explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }
  bool has_exception_ptr() const noexcept { return static_cast<bool>(ptr_); }

  const std::exception_ptr& to_exception_ptr() const noexcept { return ptr_; }
  std::exception_ptr& to_exception_ptr() noexcept { return ptr_; }

  // Rethrows the held object itself; fatal when empty.
  [[noreturn]] void throw_exception() const;

  // The held object as E*, or null (also when empty).
  template <typename E>
  E* get_exception() noexcept;
  template <typename E>
  const E* get_exception() const noexcept;

  template <typename E>
  bool is_compatible_with() const noexcept {
    return get_exception<E>() != nullptr;
  }

  // Dynamic type of the held exception, or null when empty.
  const std::type_info* type() const noexcept;

  // Demangled type name, ": " and what() for std::exception; type name alone otherwise.
  std::string what() const;
  std::string class_name() const;

  // Prints the report for an operation that needs an exception and terminates.
  [[noreturn]] static void onNoExceptionError(const char* name);

  void swap(exception_wrapper& o) noexcept { std::swap(ptr_, o.ptr_); }

  friend bool operator==(const exception_wrapper& a, const exception_wrapper& b) noexcept { return a.ptr_ == b.ptr_; }

 private:
  std::exception_ptr ptr_;
};

namespace detail {
// The held object as a std::exception, or null.
const std::exception* exceptionWrapperAsStd(const std::exception_ptr& p) noexcept;
} // namespace detail

template <typename E>
E* exception_wrapper::get_exception() noexcept {
  if (!ptr_) {
    return nullptr;
  }
  try {
    std::rethrow_exception(ptr_);
  } catch (E& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

template <typename E>
const E* exception_wrapper::get_exception() const noexcept {
  return const_cast<exception_wrapper*>(this)->get_exception<E>();
}

// "<demangled type>: <what>" of the held exception.
std::string exceptionStr(const exception_wrapper& ew);

// Calls f and wraps any exception it throws.
template <typename F>
exception_wrapper try_and_catch(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    return exception_wrapper(std::current_exception());
  }
  return exception_wrapper();
}

template <typename E, typename... Args>
exception_wrapper make_exception_wrapper(Args&&... args) {
  return exception_wrapper(std::make_exception_ptr(E(std::forward<Args>(args)...)));
}

} // namespace zelko

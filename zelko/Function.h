// Move-only, type-erased callables.
//
// `Function<R(Args...)>` owns its callable: up to 48 bytes are kept in place,
// larger ones in one heap block. A default-constructed or moved-from Function
// is empty; calling an empty one throws std::bad_function_call.
//   zelko::Function<void()> task = [p = std::move(ptr)] { p->run(); };
//   executor.add(std::move(task));
//
// `FunctionRef<R(Args...)>` borrows a callable for the length of a call:
//   void forEach(zelko::FunctionRef<void(int)> fn);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>
#include <zelko/lang/Exception.h>

namespace zelko {

template <class Signature>
class Function;

namespace detail {
namespace function {

enum class Op { MOVE, NUKE, HEAP };

constexpr std::size_t kInlineSize = 48;

union Data {
  Data() noexcept {}
  void* big;
  alignas(std::max_align_t) unsigned char tiny[kInlineSize];
};

template <class F>
inline constexpr bool kIsSmall = sizeof(F) <= kInlineSize &&
    alignof(F) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<F>;

template <class T>
bool isEmpty(T const& t) noexcept {
  if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>) {
    return t == nullptr;
  } else if constexpr (requires { static_cast<bool>(t == nullptr); } &&
                       !std::is_class_v<T>) {
    return t == nullptr;
  } else {
    return false;
  }
}

template <class T>
bool isEmptyFunction(Function<T> const& f) noexcept {
  return !f;
}

// Manager for a callable kept in place: MOVE moves it from src into dst
// (destroying the source), NUKE destroys it, HEAP answers 0.
template <class F>
std::size_t execSmall(Op op, Data* src, Data* dst) noexcept {
  switch (op) {
    case Op::MOVE:
      ::new (static_cast<void*>(&dst->tiny)) F(std::move(*reinterpret_cast<F*>(&src->tiny)));
      [[fallthrough]];
    case Op::NUKE:
      reinterpret_cast<F*>(&src->tiny)->~F();
      break;
    case Op::HEAP:
      break;
  }
  return 0;
}

// Manager for a callable in a heap block: MOVE hands the pointer over.
template <class F>
std::size_t execBig(Op op, Data* src, Data* dst) noexcept {
  switch (op) {
    case Op::MOVE:
      dst->big = src->big;
      src->big = nullptr;
      break;
    case Op::NUKE:
      delete static_cast<F*>(src->big);
      break;
    case Op::HEAP:
      break;
  }
  return sizeof(F);
}

inline std::size_t execEmpty(Op, Data*, Data*) noexcept {
  return 0;
}

} // namespace function
} // namespace detail

template <class R, class... Args>
class Function<R(Args...)> {
  using Data = detail::function::Data;
  using Op = detail::function::Op;
  using Call = R (*)(Data&, Args&&...);
  using Exec = std::size_t (*)(Op, Data*, Data*) noexcept;

  template <class F>
  static R callSmall(Data& d, Args&&... args) {
    return static_cast<R>(std::invoke(*reinterpret_cast<F*>(&d.tiny), static_cast<Args&&>(args)...));
  }
  template <class F>
  static R callBig(Data& d, Args&&... args) {
    return static_cast<R>(std::invoke(*static_cast<F*>(d.big), static_cast<Args&&>(args)...));
  }
  static R uninitCall(Data&, Args&&...) {
    detail::throw_exception_<std::bad_function_call>();
  }

 public:
  Function() noexcept = default;
  Function(std::nullptr_t) noexcept {}

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Function> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...> &&
             std::is_constructible_v<std::decay_t<F>, F &&>)
  Function(F&& f) noexcept(detail::function::kIsSmall<std::decay_t<F>>) {
    using Fn = std::decay_t<F>;
    if (detail::function::isEmpty(f)) {
      return;
    }
    if constexpr (detail::function::kIsSmall<Fn>) {
      ::new (static_cast<void*>(&data_.tiny)) Fn(static_cast<F&&>(f));
      call_ = &callSmall<Fn>;
      exec_ = &detail::function::execSmall<Fn>;
    } else {
      data_.big = new Fn(static_cast<F&&>(f));
      call_ = &callBig<Fn>;
      exec_ = &detail::function::execBig<Fn>;
    }
  }

  Function(Function const&) = delete;
  Function& operator=(Function const&) = delete;

  Function(Function&& o) noexcept : call_(o.call_), exec_(o.exec_) {
    o.exec_(Op::MOVE, &o.data_, &data_);
    o.call_ = &uninitCall;
    o.exec_ = &detail::function::execEmpty;
  }

  Function& operator=(Function&& o) noexcept {
    if (this != &o) {
      exec_(Op::NUKE, &data_, nullptr);
      call_ = o.call_;
      exec_ = o.exec_;
      o.exec_(Op::MOVE, &o.data_, &data_);
      o.call_ = &uninitCall;
      o.exec_ = &detail::function::execEmpty;
    }
    return *this;
  }

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Function> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Function& operator=(F&& f) {
    Function tmp(static_cast<F&&>(f));
    return *this = std::move(tmp);
  }

  Function& operator=(std::nullptr_t) noexcept {
    exec_(Op::NUKE, &data_, nullptr);
    call_ = &uninitCall;
    exec_ = &detail::function::execEmpty;
    return *this;
  }

  ~Function() { exec_(Op::NUKE, &data_, nullptr); }

  // Calls the held callable; throws std::bad_function_call when empty.
  R operator()(Args... args) const {
    return call_(data_, static_cast<Args&&>(args)...);
  }

  explicit operator bool() const noexcept { return exec_ != &detail::function::execEmpty; }

  // Bytes of the heap block holding the callable; 0 when kept in place.
  std::size_t heapAllocatedMemory() const noexcept { return exec_(Op::HEAP, nullptr, nullptr); }

  void swap(Function& o) noexcept {
    Function tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

  friend bool operator==(Function const& f, std::nullptr_t) noexcept { return !f; }

 private:
  mutable Data data_;
  Call call_ = &uninitCall;
  Exec exec_ = &detail::function::execEmpty;
};

// Borrows a callable; the callable must outlive the FunctionRef. Cheap to
// copy and pass by value.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
  using Call = R (*)(void*, Args&&...);

  template <class F>
  static R callFn(void* obj, Args&&... args) {
    return static_cast<R>(
        std::invoke(*static_cast<std::remove_reference_t<F>*>(obj), static_cast<Args&&>(args)...));
  }
  static R uninitCall(void*, Args&&...) {
    detail::throw_exception_<std::bad_function_call>();
  }

 public:
  constexpr FunctionRef() noexcept = default;
  constexpr FunctionRef(std::nullptr_t) noexcept {}

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&&, Args...>)
  constexpr FunctionRef(F&& f) noexcept
      : obj_(const_cast<void*>(static_cast<void const*>(std::addressof(f)))),
        call_(&callFn<F>) {
    if constexpr (std::is_pointer_v<std::decay_t<F>>) {
      if (f == nullptr) {
        obj_ = nullptr;
        call_ = &uninitCall;
      }
    }
  }

  R operator()(Args... args) const { return call_(obj_, static_cast<Args&&>(args)...); }
  constexpr explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  void* obj_ = nullptr;
  Call call_ = &uninitCall;
};

} // namespace zelko

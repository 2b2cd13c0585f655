// Scope guards: run a callback when a scope ends, or only on failure/success.
//
//   auto g = zelko::makeGuard([&] { ::close(fd); });
//   SCOPE_EXIT { unlock(); };
//   SCOPE_FAIL { rollback(); };    // only when the scope is left by an exception
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>

namespace zelko {
namespace detail {

class ScopeGuardImplBase {
 public:
  void dismiss() noexcept { dismissed_ = true; }
  void rehire() noexcept { dismissed_ = false; }

 protected:
  explicit ScopeGuardImplBase(bool dismissed = false) noexcept : dismissed_(dismissed) {}

  // Ends the process after a callback threw while its guard ran: prints the
  // reason to stderr and rethrows from a frame that may not throw.
  [[noreturn]] static void terminate() noexcept;

  bool dismissed_;
};

template <typename F, bool InvokeNoexcept>
class ScopeGuardImpl : public ScopeGuardImplBase {
 public:
  explicit ScopeGuardImpl(F&& fn) noexcept(std::is_nothrow_move_constructible_v<F>)
      : function_(std::move(fn)) {}
  explicit ScopeGuardImpl(F const& fn) noexcept(std::is_nothrow_copy_constructible_v<F>)
      : function_(fn) {}

  ScopeGuardImpl(ScopeGuardImpl&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : ScopeGuardImplBase(other.dismissed_), function_(std::move(other.function_)) {
    other.dismissed_ = true;
  }
  ScopeGuardImpl(ScopeGuardImpl const&) = delete;
  ScopeGuardImpl& operator=(ScopeGuardImpl const&) = delete;
  ScopeGuardImpl& operator=(ScopeGuardImpl&&) = delete;

  ~ScopeGuardImpl() noexcept(InvokeNoexcept) {
    if (!dismissed_) {
      execute();
    }
  }

 private:
  void execute() noexcept(InvokeNoexcept) {
    if constexpr (InvokeNoexcept) {
      try {
        function_();
      } catch (...) {
        terminate();
      }
    } else {
      function_();
    }
  }

  F function_;
};

template <typename F, bool ExecuteOnException>
class ScopeGuardForNewException {
 public:
  explicit ScopeGuardForNewException(F&& fn) : guard_(std::move(fn)) {}
  ScopeGuardForNewException(ScopeGuardForNewException&&) = default;
  ~ScopeGuardForNewException() noexcept(ExecuteOnException) {
    if (ExecuteOnException != (exceptions_ < std::uncaught_exceptions())) {
      guard_.dismiss();
    }
  }

 private:
  ScopeGuardImpl<F, ExecuteOnException> guard_;
  int exceptions_ = std::uncaught_exceptions();
};

enum class ScopeGuardOnExit {};
enum class ScopeGuardOnFail {};
enum class ScopeGuardOnSuccess {};

template <typename F>
ScopeGuardImpl<std::decay_t<F>, true> operator+(ScopeGuardOnExit, F&& fn) {
  return ScopeGuardImpl<std::decay_t<F>, true>(std::forward<F>(fn));
}
template <typename F>
ScopeGuardForNewException<std::decay_t<F>, true> operator+(ScopeGuardOnFail, F&& fn) {
  return ScopeGuardForNewException<std::decay_t<F>, true>(std::forward<F>(fn));
}
template <typename F>
ScopeGuardForNewException<std::decay_t<F>, false> operator+(ScopeGuardOnSuccess, F&& fn) {
  return ScopeGuardForNewException<std::decay_t<F>, false>(std::forward<F>(fn));
}

} // namespace detail

// A guard that runs `fn` when it is destroyed unless dismissed. A throwing
// callback ends the process.
template <typename F>
[[nodiscard]] detail::ScopeGuardImpl<std::decay_t<F>, true> makeGuard(F&& fn) {
  return detail::ScopeGuardImpl<std::decay_t<F>, true>(std::forward<F>(fn));
}

// Like makeGuard, but an exception from `fn` propagates.
template <typename F>
[[nodiscard]] detail::ScopeGuardImpl<std::decay_t<F>, false> makeDismissibleGuard(F&& fn) {
  return detail::ScopeGuardImpl<std::decay_t<F>, false>(std::forward<F>(fn));
}

} // namespace zelko

#define ZELKO_DETAIL_CONCAT2(a, b) a##b
#define ZELKO_DETAIL_CONCAT(a, b) ZELKO_DETAIL_CONCAT2(a, b)
#define ZELKO_ANONYMOUS_VARIABLE(name) ZELKO_DETAIL_CONCAT(name, __COUNTER__)

#define SCOPE_EXIT \
  auto ZELKO_ANONYMOUS_VARIABLE(zelkoScopeExit) = ::zelko::detail::ScopeGuardOnExit() + [&]()
#define SCOPE_FAIL \
  auto ZELKO_ANONYMOUS_VARIABLE(zelkoScopeFail) = ::zelko::detail::ScopeGuardOnFail() + [&]()
#define SCOPE_SUCCESS \
  auto ZELKO_ANONYMOUS_VARIABLE(zelkoScopeSuccess) = ::zelko::detail::ScopeGuardOnSuccess() + [&]()

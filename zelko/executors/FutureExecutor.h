// A pool whose submissions return futures of their results.
//   auto pool = std::make_shared<zelko::FutureExecutor<zelko::CPUThreadPoolExecutor>>(4, factory);
//   zelko::Future<int> f = pool->addFuture([] { return 6 * 7; });
//   int v = std::move(f).get();   // 42, or the exception the function threw
#pragma once

#include <type_traits>
#include <utility>

#include <zelko/Unit.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>

namespace zelko {

template <typename ExecutorImpl>
class FutureExecutor : public ExecutorImpl {
 public:
  template <typename... Args>
  explicit FutureExecutor(Args&&... args) : ExecutorImpl(std::forward<Args>(args)...) {}

  // Runs `func` on the pool. The future completes with its result: a value
  // (Unit for void), the exception it threw, or, when it returns a future,
  // that future's outcome. Tasks the pool drops unrun break the promise.
  template <typename F>
  auto addFuture(F func) {
    using R = std::invoke_result_t<F&>;
    if constexpr (futures::detail::isFutureOrSemiFuture_v<R>) {
      using T = typename R::value_type;
      Promise<T> promise;
      auto future = promise.getFuture();
      ExecutorImpl::add([promise = std::move(promise), func = std::move(func)]() mutable {
        Try<R> inner = makeTryWith([&] { return func(); });
        if (inner.hasException()) {
          promise.setException(std::move(inner).exception());
          return;
        }
        auto chained = [&] {
          if constexpr (futures::detail::isFuture<R>::value) {
            return std::move(inner).value();
          } else {
            return std::move(inner).value().toUnsafeFuture();
          }
        }();
        std::move(chained).thenTryInline([promise = std::move(promise)](Try<T>&& t) mutable {
          promise.setTry(std::move(t));
        });
      });
      return future;
    } else {
      using T = lift_unit_t<R>;
      Promise<T> promise;
      auto future = promise.getFuture();
      ExecutorImpl::add(
          [promise = std::move(promise), func = std::move(func)]() mutable { promise.setWith(std::move(func)); });
      return future;
    }
  }
};

} // namespace zelko

// A pool executor that also hands back the result of each task as a future.
//   auto pool = std::make_shared<zelko::FutureExecutor<zelko::CPUThreadPoolExecutor>>(
//       4, std::make_shared<zelko::NamedThreadFactory>("Work"));
//   zelko::Future<int> f = pool->addFuture([] { return 42; });
// A task that throws completes its future with the exception; a task the
// pool drops unrun completes it with BrokenPromise; a task that returns a
// future completes it with that future's outcome.
#pragma once

#include <type_traits>
#include <utility>

#include <zelko/Try.h>
#include <zelko/Unit.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>

namespace zelko {

template <class ExecutorImpl>
class FutureExecutor : public ExecutorImpl {
 public:
  using ExecutorImpl::ExecutorImpl;
  // Stops the pool while this is still the object's dynamic type: a worker
  // releasing its keep-alive makes a virtual call that must not race with
  // the base destructors rewriting the object's type.
  ~FutureExecutor() override { this->stop(); }

  // Runs `func` on the pool; the future (whose continuations run inline on
  // the pool thread unless moved elsewhere) takes its result.
  template <class F>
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

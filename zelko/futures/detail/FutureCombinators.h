// Combinators over futures: collecting, racing, time limits, sleeping.
// Included by Future.h; not included directly.
#pragma once

#include <zelko/futures/Future.h>
#include <zelko/futures/Timekeeper.h>

namespace zelko {

namespace futures {

// Completes after dur on tk (the default timekeeper when null); holds
// FutureNoTimekeeper when there is none.
SemiFuture<Unit> sleep(HighResDuration dur, Timekeeper* tk = nullptr);
// As sleep, bound to the inline executor.
Future<Unit> sleepUnsafe(HighResDuration dur, Timekeeper* tk = nullptr);

// A semi-future that completes when the baton is posted.
SemiFuture<Unit> wait(std::unique_ptr<fibers::Baton> baton);
SemiFuture<Unit> wait(std::shared_ptr<fibers::Baton> baton);

} // namespace futures

namespace futures::detail {

template <class F>
void collectStealDeferred(F& f, std::vector<DeferredHolder>& out) {
  if constexpr (isSemiFuture<F>::value) {
    f.throwIfInvalid();
    if (auto d = f.stealDeferredExecutor()) {
      out.push_back(std::move(d));
    }
  }
}

template <class Result>
struct CollectAllContext {
  ~CollectAllContext() { promise.setValue(std::move(results)); }
  Promise<Result> promise;
  Result results;
};

struct WithinContextBase {
  explicit WithinContextBase(exception_wrapper e) : timeoutException(std::move(e)) {}
  void (*setPromiseException)(WithinContextBase&, exception_wrapper&&) = nullptr;
  exception_wrapper timeoutException;
  SemiFuture<Unit> timedFuture;
  SemiFuture<Unit> timerFuture;
  std::atomic<bool> decided{false};
};

template <class T>
struct WithinContext : WithinContextBase {
  explicit WithinContext(exception_wrapper e) : WithinContextBase(std::move(e)) {
    setPromiseException = [](WithinContextBase& base, exception_wrapper&& ew) {
      static_cast<WithinContext&>(base).resultPromise.setException(std::move(ew));
    };
  }
  Promise<T> resultPromise;
};

struct WithinAfterFutureCallback {
  std::weak_ptr<WithinContextBase> context;
  void operator()(Try<Unit>&& t);
};

struct WithinInterruptHandler {
  std::weak_ptr<WithinContextBase> context;
  void operator()(const exception_wrapper& ew) const;
};

} // namespace futures::detail

// Both outcomes at once, when the later input completes; never fails because
// an input failed. Inputs (futures or semi-futures) are left continued; a
// semi-future's deferred work runs once the result is given an executor.
template <class... Fs>
SemiFuture<std::tuple<Try<typename std::decay_t<Fs>::value_type>...>> collectAll(Fs&&... inputs) {
  using namespace futures::detail;
  using Result = std::tuple<Try<typename std::decay_t<Fs>::value_type>...>;
  std::vector<DeferredHolder> executors;
  (collectStealDeferred(inputs, executors), ...);
  auto ctx = std::make_shared<CollectAllContext<Result>>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto refs = std::forward_as_tuple(inputs...);
    (std::get<I>(refs).setCallback_([ctx](KA&&, std::tuple_element_t<I, Result>&& t) mutable {
      std::get<I>(ctx->results) = std::move(t);
    }),
     ...);
  }(std::index_sequence_for<Fs...>{});
  auto sf = ctx->promise.getSemiFuture();
  ctx.reset();
  if (!executors.empty()) {
    sf = std::move(sf).defer([](Try<Result>&& t) { return std::move(t).value(); });
    sf.getDeferredExecutor()->setNestedExecutors(std::move(executors));
  }
  return sf;
}

// collectAll, bound to the inline executor.
template <class... Fs>
auto collectAllUnsafe(Fs&&... inputs) {
  return collectAll(std::forward<Fs>(inputs)...).toUnsafeFuture();
}

// The index and outcome of the first input to complete; later ones are
// dropped. Inputs are left continued.
template <class F>
SemiFuture<std::pair<size_t, Try<typename F::value_type>>> collectAny(std::vector<F>& inputs) {
  using namespace futures::detail;
  using T = typename F::value_type;
  using Result = std::pair<size_t, Try<T>>;
  if (inputs.empty()) {
    throw std::invalid_argument("collectAny of no futures");
  }
  struct Context {
    Promise<Result> promise;
    std::atomic<bool> done{false};
  };
  std::vector<DeferredHolder> executors;
  for (auto& f : inputs) {
    collectStealDeferred(f, executors);
  }
  auto ctx = std::make_shared<Context>();
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].setCallback_([i, ctx](KA&&, Try<T>&& t) {
      if (!ctx->done.exchange(true)) {
        ctx->promise.setValue(Result(i, std::move(t)));
      }
    });
  }
  auto sf = ctx->promise.getSemiFuture();
  if (!executors.empty()) {
    sf = std::move(sf).defer([](Try<Result>&& t) { return std::move(t).value(); });
    sf.getDeferredExecutor()->setNestedExecutors(std::move(executors));
  }
  return sf;
}

template <class T>
template <class E>
  requires(!std::is_convertible_v<E, Timekeeper*>)
SemiFuture<T> SemiFuture<T>::within(HighResDuration dur, E e, Timekeeper* tk) && {
  using namespace futures::detail;
  throwIfInvalid();
  if (isReady()) {
    return std::move(*this);
  }
  std::shared_ptr<Timekeeper> held;
  if (!tk) {
    held = zelko::detail::getTimekeeperSingleton();
    tk = held.get();
    if (!tk) {
      return makeSemiFuture<T>(FutureNoTimekeeper());
    }
  }
  auto ctx = std::make_shared<WithinContext<T>>(exception_wrapper(std::move(e)));
  ctx->timedFuture = std::move(*this).defer([ctx](Try<T>&& t) {
    if (!ctx->decided.exchange(true)) {
      ctx->resultPromise.setTry(std::move(t));
      ctx->timerFuture.cancel();
    }
  });
  std::weak_ptr<WithinContextBase> weak = ctx;
  ctx->timerFuture = tk->after(dur).defer(WithinAfterFutureCallback{weak});
  ctx->resultPromise.setInterruptHandler(WithinInterruptHandler{weak});
  auto result = ctx->resultPromise.getSemiFuture();
  result.setExecutor(KeepAliveOrDeferred(DeferredExecutor::create()));
  std::vector<DeferredHolder> nested;
  if (auto d = ctx->timedFuture.stealDeferredExecutor()) {
    nested.push_back(std::move(d));
  }
  if (auto d = ctx->timerFuture.stealDeferredExecutor()) {
    nested.push_back(std::move(d));
  }
  ctx->timedFuture.setCallback_([](KA&&, Try<Unit>&&) {});
  ctx->timerFuture.setCallback_([](KA&&, Try<Unit>&&) {});
  result.getDeferredExecutor()->setNestedExecutors(std::move(nested));
  return result;
}

template <class T>
template <class E>
  requires(!std::is_convertible_v<E, Timekeeper*>)
Future<T> Future<T>::within(HighResDuration dur, E e, Timekeeper* tk) && {
  throwIfInvalid();
  if (isReady()) {
    return std::move(*this);
  }
  Executor* executor = getExecutor();
  KA ka = executor ? KA(getKeepAliveToken(executor)) : KA(&InlineExecutor::instance());
  return std::move(*this).semi().within(dur, std::move(e), tk).via(std::move(ka));
}

template <class T>
Future<T> Future<T>::delayed(HighResDuration dur, Timekeeper* tk) && {
  throwIfInvalid();
  Executor* executor = getExecutor();
  KA ka = executor ? KA(getKeepAliveToken(executor)) : KA(&InlineExecutor::instance());
  auto collected = collectAll(*this, futures::sleep(dur, tk)).via(std::move(ka));
  this->detach();
  return std::move(collected).thenValue(
      [](std::tuple<Try<T>, Try<Unit>>&& tup) { return makeFuture<T>(std::move(std::get<0>(tup))); });
}

template <class T>
SemiFuture<T> SemiFuture<T>::delayed(HighResDuration dur, Timekeeper* tk) && {
  auto collected = collectAll(*this, futures::sleep(dur, tk));
  this->detach();
  return std::move(collected).deferValue(
      [](std::tuple<Try<T>, Try<Unit>>&& tup) { return makeFuture<T>(std::move(std::get<0>(tup))); });
}

template <class T>
Future<bool> Future<T>::willEqual(Future<T>& other) {
  return collectAllUnsafe(*this, other).thenValue([](std::tuple<Try<T>, Try<T>>&& tup) {
    auto& a = std::get<0>(tup);
    auto& b = std::get<1>(tup);
    return a.hasValue() && b.hasValue() && a.value() == b.value();
  });
}

} // namespace zelko

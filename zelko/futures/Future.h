// The read side of an asynchronous result. A SemiFuture carries no executor:
// work chained with defer/deferValue waits until the consumer names one (via)
// or blocks on it (wait/get, which run that work on the waiting thread). A
// Future is bound to an executor: thenValue/thenTry continuations run on it.
//   auto [p, sf] = zelko::makePromiseContract<int>();
//   auto f = std::move(sf).via(&pool).thenValue([](int v) { return v + 1; });
//   int r = std::move(f).get(std::chrono::seconds(1));   // or FutureTimeout
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelko/Executor.h>
#include <zelko/Try.h>
#include <zelko/executors/InlineExecutor.h>
#include <zelko/fibers/Baton.h>
#include <zelko/futures/FutureException.h>
#include <zelko/futures/Promise.h>
#include <zelko/futures/detail/AsyncTrace.h>
#include <zelko/futures/detail/Core.h>
#include <zelko/io/async/Request.h>

namespace zelko {

// Durations of the futures: signed 64-bit microsecond counts.
using HighResDuration = std::chrono::microseconds;

class Timekeeper;
class DrivableExecutor;
class TimedDrivableExecutor;

template <class T>
SemiFuture<T> makeSemiFuture(Try<T> t);
template <class T>
Future<T> makeFuture(Try<T> t);

namespace futures::detail {

// The collected pair of collectAll is named the way callers write it.
template <>
constexpr std::string_view typeNameOf<std::tuple<Try<Unit>, Try<Unit>>>() {
  return "std::tuple<zelko::Try<Unit>, zelko::Try<Unit>>";
}

using KA = Executor::KeepAlive<>;

template <class T>
struct isFuture : std::false_type {};
template <class T>
struct isFuture<Future<T>> : std::true_type {};
template <class T>
struct isSemiFuture : std::false_type {};
template <class T>
struct isSemiFuture<SemiFuture<T>> : std::true_type {};
template <class T>
inline constexpr bool isFutureOrSemiFuture_v = isFuture<T>::value || isSemiFuture<T>::value;
template <class T>
struct isTry : std::false_type {};
template <class T>
struct isTry<Try<T>> : std::true_type {};

// The value type of a continuation's future, from what its function returns.
template <class R>
struct ContinuationResult {
  using type = R;
};
template <>
struct ContinuationResult<void> {
  using type = Unit;
};
template <class X>
struct ContinuationResult<Try<X>> {
  using type = X;
};
template <class X>
struct ContinuationResult<Future<X>> {
  using type = X;
};
template <class X>
struct ContinuationResult<SemiFuture<X>> {
  using type = X;
};

// Runs f and turns its outcome into a Try<B>; a Try it returns is taken as is.
template <class B, class F>
Try<B> makeTryWithUnwrap(F&& f) noexcept {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return Try<B>(unit);
    } else if constexpr (isTry<R>::value) {
      return std::forward<F>(f)();
    } else {
      return Try<B>(std::forward<F>(f)());
    }
  } catch (...) {
    return Try<B>(exception_wrapper(std::current_exception()));
  }
}

// Calls f with the value of t (nothing for Unit when f takes nothing).
template <class T, class F>
decltype(auto) invokeWithValue(F& f, Try<T>&& t) {
  if constexpr (std::is_invocable_v<F&, T&&>) {
    return f(std::move(t).value());
  } else {
    static_assert(std::is_same_v<T, Unit> && std::is_invocable_v<F&>, "continuation does not take the value");
    t.throwUnlessValue();
    return f();
  }
}

template <class T, class F>
struct ValueResult {
  using type = decltype(invokeWithValue<T>(std::declval<F&>(), std::declval<Try<T>&&>()));
};

// The value rule: an exception in t skips f and is returned in f's shape.
template <class T, class F>
auto wrapInvoke(Try<T>&& t, F& f) {
  using R = typename ValueResult<T, F>::type;
  using B = typename ContinuationResult<R>::type;
  if constexpr (isFutureOrSemiFuture_v<R>) {
    if (t.hasException()) {
      if constexpr (isFuture<R>::value) {
        return makeFuture<B>(Try<B>(std::move(t).exception()));
      } else {
        return makeSemiFuture<B>(Try<B>(std::move(t).exception()));
      }
    }
    return invokeWithValue<T>(f, std::move(t));
  } else {
    if (t.hasException()) {
      return Try<B>(std::move(t).exception());
    }
    return makeTryWithUnwrap<B>([&]() -> decltype(auto) { return invokeWithValue<T>(f, std::move(t)); });
  }
}

// The continuation's function and the promise of its future. Armed while the
// promise has a core without a result; destroying it armed breaks the promise.
template <class B, class F>
class CoreCallbackState {
 public:
  CoreCallbackState(Promise<B>&& promise, F&& func) noexcept(std::is_nothrow_move_constructible_v<F>)
      : promise_(std::move(promise)) {
    ::new (&func_) F(std::move(func));
  }
  CoreCallbackState(CoreCallbackState&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : promise_(Promise<B>::makeEmpty()) {
    if (o.armed()) {
      ::new (&func_) F(std::move(o.func_));
      promise_ = std::move(o.promise_);
      o.func_.~F();
    }
  }
  CoreCallbackState& operator=(CoreCallbackState&&) = delete;
  ~CoreCallbackState() {
    if (armed()) {
      stealPromise();
    }
  }

  template <class... A>
  decltype(auto) invoke(A&&... a) {
    return func_(std::forward<A>(a)...);
  }
  Promise<B> stealPromise() noexcept {
    func_.~F();
    return std::move(promise_);
  }

 private:
  bool armed() const noexcept { return !promise_.isFulfilled(); }

  union {
    F func_;
  };
  Promise<B> promise_;
};

template <class T>
class FutureBase {
 public:
  using value_type = T;
  using CoreType = Core<T>;

  FutureBase(FutureBase&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  FutureBase(const FutureBase&) = delete;
  FutureBase& operator=(const FutureBase&) = delete;
  ~FutureBase() { detach(); }

  bool valid() const noexcept { return core_ != nullptr; }
  // Throws FutureInvalid on an invalid handle.
  bool isReady() const { return getCore().hasResult(); }
  // Throw FutureInvalid, then FutureNotReady.
  bool hasValue() const { return getCoreTryChecked().hasValue(); }
  bool hasException() const { return getCoreTryChecked().hasException(); }

  Try<T>& result() & { return getCoreTryChecked(); }
  const Try<T>& result() const& { return getCoreTryChecked(); }
  Try<T>&& result() && { return std::move(getCoreTryChecked()); }
  const Try<T>&& result() const&& { return std::move(getCoreTryChecked()); }

  // Rethrows a stored exception.
  T& value() & { return result().value(); }
  const T& value() const& { return result().value(); }
  T&& value() && { return std::move(result().value()); }
  const T&& value() const&& { return std::move(result().value()); }

  // Empty when not ready; else the result moved out.
  std::optional<Try<T>> poll() {
    auto& core = getCore();
    if (!core.hasResult()) {
      return std::nullopt;
    }
    return std::optional<Try<T>>(std::move(core.getTry()));
  }

  Executor* getExecutor() const { return getCore().getExecutor(); }
  DeferredExecutor* getDeferredExecutor() const { return getCore().getDeferredExecutor(); }
  void setExecutor(KeepAliveOrDeferred x) { getCore().setExecutor(std::move(x)); }

  void throwIfInvalid() const {
    if (!core_) {
      throw FutureInvalid();
    }
  }
  void throwIfContinued() const {
    if (!core_ || core_->hasCallback()) {
      throw FutureAlreadyContinued();
    }
  }

  // Asks the producer (through its interrupt handler) to stop.
  void raise(exception_wrapper e) { getCore().raise(std::move(e)); }
  template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>>>
  void raise(E&& e) {
    raise(exception_wrapper(std::forward<E>(e)));
  }
  void cancel() { raise(FutureCancellation()); }

  // Gives up the handle's hold on the core.
  void detach() noexcept {
    if (core_) {
      std::exchange(core_, nullptr)->detachFuture();
    }
  }

  CoreType& getCore() {
    throwIfInvalid();
    return *core_;
  }
  const CoreType& getCore() const {
    throwIfInvalid();
    return *core_;
  }

  // Attaches a raw callback f(KeepAlive<>&&, Try<T>&&) without a new future.
  template <class F>
  void setCallback_(F&& func, InlineContinuation allowInline = InlineContinuation::disallowed) {
    auto context = RequestContext::saveContext();
    throwIfContinued();
    core_->setCallback(std::forward<F>(func), std::move(context), allowInline);
  }

  // The body of every continuation: f(KeepAlive<>&&, Try<T>&&) -> R; returns
  // the future of R (unwrapped when R is a future).
  template <class F>
  auto thenImplementation(F&& func, InlineContinuation allowInline);

 protected:
  explicit FutureBase(CoreType* core) noexcept : core_(core) {}
  explicit FutureBase(EmptyConstruct) noexcept {}

  Try<T>& getCoreTryChecked() const {
    auto& core = const_cast<CoreType&>(getCore());
    if (!core.hasResult()) {
      throw FutureNotReady();
    }
    return core.getTry();
  }

  void assign(FutureBase&& o) noexcept {
    detach();
    core_ = std::exchange(o.core_, nullptr);
  }

  CoreType* core_{nullptr};

  template <class>
  friend class FutureBase;
  template <class>
  friend class zelko::Promise;
  template <class>
  friend class zelko::SemiFuture;
  template <class>
  friend class zelko::Future;
  friend struct FutureBaseHelper;
};

struct FutureBaseHelper {
  template <class B>
  struct FuturePromisePair {
    Future<B> future;
    Promise<B> promise;
  };

  template <class B>
  static FuturePromisePair<B> makePromiseContractForThen(CoreBase& prev, Executor* executor) {
    Promise<B> p;
    p.core_->initCopyInterruptHandlerFrom(prev);
    p.retrieved_ = true;
    Future<B> f(p.core_);
    if (executor) {
      f.core_->setExecutor(KeepAliveOrDeferred(KA(getKeepAliveToken(executor))));
    }
    return {std::move(f), std::move(p)};
  }

  template <class B>
  static Core<B>* stealCore(FutureBase<B>& f) noexcept {
    return std::exchange(f.core_, nullptr);
  }
  template <class B>
  static Core<B>* stealCore(Promise<B>& p) noexcept {
    return std::exchange(p.core_, nullptr);
  }
};

template <class T>
template <class F>
auto FutureBase<T>::thenImplementation(F&& func, InlineContinuation allowInline) {
  throwIfInvalid();
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&, KA&&, Try<T>&&>;
  using B = typename ContinuationResult<R>::type;
  auto pair = FutureBaseHelper::makePromiseContractForThen<B>(*core_, core_->getExecutor());
  CoreCallbackState<B, Fn> state(std::move(pair.promise), Fn(std::forward<F>(func)));
  if constexpr (isFutureOrSemiFuture_v<R>) {
    setCallback_(
        [state = std::move(state)](KA&& ka, Try<T>&& t) mutable {
          std::optional<R> inner;
          exception_wrapper error;
          try {
            inner.emplace(state.invoke(ka.copy(), std::move(t)));
          } catch (...) {
            error = exception_wrapper(std::current_exception());
          }
          if (error) {
            state.stealPromise().setTry(std::move(ka), Try<B>(std::move(error)));
            return;
          }
          auto promise = state.stealPromise();
          if (!inner->valid()) {
            promise.setException(FutureInvalid());
            return;
          }
          Future<B> next = Future<B>::makeEmpty();
          if constexpr (isSemiFuture<R>::value) {
            KA exe = ka ? ka.copy() : KA(&InlineExecutor::instance());
            next = std::move(*inner).via(std::move(exe));
          } else {
            ka.reset();
            next = std::move(*inner);
          }
          // The continuation's core now takes its result from the returned one.
          auto* outer = FutureBaseHelper::stealCore(promise);
          outer->setProxy(FutureBaseHelper::stealCore(next));
        },
        allowInline);
  } else {
    setCallback_(
        [state = std::move(state)](KA&& ka, Try<T>&& t) mutable {
          KA ka2 = ka.copy();
          Try<B> r = makeTryWithUnwrap<B>([&]() -> decltype(auto) { return state.invoke(std::move(ka), std::move(t)); });
          state.stealPromise().setTry(std::move(ka2), std::move(r));
        },
        allowInline);
  }
  return std::move(pair.future);
}

// Queues deferred work for a thread that waits on a semi-future and runs it
// there. Detached once the wait ends: later work is dropped unrun.
class WaitExecutor final : public Executor {
 public:
  static std::pair<KeepAlive<WaitExecutor>, WaitExecutor*> create();

  void add(Func func) override;
  // Waits for work, then runs all queued tasks in arrival order.
  void drive();
  // As drive, but gives up at the deadline (false).
  bool driveUntil(std::chrono::steady_clock::time_point deadline);
  void detach();

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  WaitExecutor();
  ~WaitExecutor() override;
  void driveStep();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> keepAliveCount_{1};
};

// Runs f on the fiber manager's main context when on a fiber, else directly.
void runInMainContextIfFiber(Function<void()> f);

template <class T, class U>
Future<T> convertFuture(SemiFuture<T>&& sf, const Future<U>& from);

struct WithinContextBase;

} // namespace futures::detail

template <class T>
class SemiFuture : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;
  using KA = Executor::KeepAlive<>;

 public:
  using typename Base::value_type;
  using Base::cancel;
  using Base::detach;
  using Base::getCore;
  using Base::getDeferredExecutor;
  using Base::getExecutor;
  using Base::hasException;
  using Base::hasValue;
  using Base::isReady;
  using Base::poll;
  using Base::raise;
  using Base::result;
  using Base::setCallback_;
  using Base::setExecutor;
  using Base::throwIfContinued;
  using Base::throwIfInvalid;
  using Base::valid;
  using Base::value;

  static SemiFuture makeEmpty() noexcept { return SemiFuture(futures::detail::EmptyConstruct{}); }
  explicit SemiFuture(futures::detail::EmptyConstruct) noexcept : Base(futures::detail::EmptyConstruct{}) {}
  explicit SemiFuture(futures::detail::Core<T>* core) noexcept : Base(core) {}
  SemiFuture() noexcept : Base(futures::detail::EmptyConstruct{}) {}

  SemiFuture(SemiFuture&& o) noexcept : Base(std::move(o)) {}
  // The new semi-future has neither an executor nor a deferred executor.
  /* implicit */ SemiFuture(Future<T>&& o) noexcept : Base(std::move(o)) {
    if (this->core_) {
      this->core_->setExecutor(futures::detail::KeepAliveOrDeferred());
    }
  }
  SemiFuture& operator=(SemiFuture&& o) noexcept {
    if (this != &o) {
      releaseDeferredExecutor(this->core_);
      this->assign(std::move(o));
    }
    return *this;
  }
  SemiFuture& operator=(Future<T>&& o) noexcept {
    releaseDeferredExecutor(this->core_);
    this->assign(std::move(o));
    if (this->core_) {
      this->core_->setExecutor(futures::detail::KeepAliveOrDeferred(KA()));
    }
    return *this;
  }
  // Pending deferred work is dropped unrun.
  ~SemiFuture() { releaseDeferredExecutor(this->core_); }

  // Binds to an executor; deferred work starts there. Throws FutureNoExecutor
  // for an empty keep-alive (the semi-future stays valid).
  Future<T> via(KA executor) && { return std::move(*this).viaImpl(std::move(executor), false); }
  Future<T> via(KA executor, int8_t priority) && {
    return std::move(*this).via(ExecutorWithPriority::create(std::move(executor), priority));
  }
  template <class E, class = std::enable_if_t<std::is_base_of_v<Executor, E>>>
  Future<T> via(E* executor) && {
    return std::move(*this).via(KA(getKeepAliveToken(executor)));
  }
  // As via, but deferred work already waiting runs at once on this thread.
  Future<T> viaInlineUnsafe(KA executor) && { return std::move(*this).viaImpl(std::move(executor), true); }
  // Continuations run on whatever thread completes the result.
  Future<T> toUnsafeFuture() && { return std::move(*this).via(KA(&InlineExecutor::instance())); }

  // Deferred continuations: held until an executor is named or a thread waits.
  template <class F>
  auto defer(F&& func) && {
    return std::move(*this).deferImpl(
        [f = std::forward<F>(func)](KA&&, Try<T>&& t) mutable { return f(std::move(t)); });
  }
  template <class F>
  auto deferValue(F&& func) && {
    return std::move(*this).deferImpl([f = std::forward<F>(func)](KA&&, Try<T>&& t) mutable {
      return futures::detail::wrapInvoke(std::move(t), f);
    });
  }
  template <class F>
  auto deferExTry(F&& func) && {
    return std::move(*this).deferImpl(std::forward<F>(func));
  }
  SemiFuture<Unit> unit() && {
    return std::move(*this).deferValue([](auto&&...) {});
  }

  // Within the duration the outcome, else FutureTimeout (or e); the timed
  // future is interrupted. Uses the default timekeeper when tk is null.
  SemiFuture<T> within(HighResDuration dur, Timekeeper* tk = nullptr) && {
    return std::move(*this).within(dur, FutureTimeout(), tk);
  }
  template <class E>
    requires(!std::is_convertible_v<E, Timekeeper*>)
  SemiFuture<T> within(HighResDuration dur, E e, Timekeeper* tk = nullptr) &&;
  // The outcome, held back until the duration has passed.
  SemiFuture<T> delayed(HighResDuration dur, Timekeeper* tk = nullptr) &&;

  // Blocking waits; deferred work runs on the waiting thread.
  SemiFuture& wait() &;
  SemiFuture&& wait() && { return std::move(wait()); }
  SemiFuture& wait(HighResDuration dur) &;
  bool wait(HighResDuration dur) && {
    SemiFuture local(std::move(*this));
    local.wait(dur);
    return local.valid() && local.isReady();
  }
  T get() && { return std::move(*this).getTry().value(); }
  T get(HighResDuration dur) && { return std::move(*this).getTry(dur).value(); }
  Try<T> getTry() &&;
  Try<T> getTry(HighResDuration dur) &&;

  // Takes the deferred executor out of the slot (null when there is none).
  futures::detail::DeferredHolder stealDeferredExecutor() { return getCore().stealDeferredExecutor(); }
  // Detaches the deferred executor of a core without a continuation.
  static void releaseDeferredExecutor(futures::detail::Core<T>* core) noexcept {
    if (!core || core->hasCallback()) {
      return;
    }
    auto deferred = core->stealDeferredExecutor();
    async_tracing::logSemiFutureDiscard(deferred ? async_tracing::DiscardHasDeferred::DEFERRED_EXECUTOR
                                                 : async_tracing::DiscardHasDeferred::NO_EXECUTOR);
    if (deferred) {
      deferred->detach();
    }
  }

 private:
  template <class>
  friend class SemiFuture;
  template <class>
  friend class Future;
  template <class>
  friend class futures::detail::FutureBase;
  friend struct futures::detail::FutureBaseHelper;
  template <class>
  friend class Promise;

  Future<T> viaImpl(KA executor, bool runInline) &&;
  template <class F>
  auto deferImpl(F&& func) &&;
  void waitImpl(std::optional<HighResDuration> dur);
  void waitDeferred(futures::detail::DeferredExecutor& deferred, std::optional<HighResDuration> dur);
};

template <class T>
class Future : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;
  using KA = Executor::KeepAlive<>;

 public:
  using typename Base::value_type;
  using Base::cancel;
  using Base::detach;
  using Base::getCore;
  using Base::getDeferredExecutor;
  using Base::getExecutor;
  using Base::hasException;
  using Base::hasValue;
  using Base::isReady;
  using Base::poll;
  using Base::raise;
  using Base::result;
  using Base::setCallback_;
  using Base::setExecutor;
  using Base::throwIfContinued;
  using Base::throwIfInvalid;
  using Base::valid;
  using Base::value;

  static Future makeEmpty() noexcept { return Future(futures::detail::EmptyConstruct{}); }
  explicit Future(futures::detail::EmptyConstruct) noexcept : Base(futures::detail::EmptyConstruct{}) {}
  explicit Future(futures::detail::Core<T>* core) noexcept : Base(core) {}
  Future(Future&& o) noexcept : Base(std::move(o)) {}
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      this->assign(std::move(o));
    }
    return *this;
  }

  // Rebinds to an executor (an empty keep-alive means: run where completed).
  Future<T> via(KA executor) && {
    throwIfInvalid();
    async_tracing::logFutureVia(getExecutor(), executor.get());
    this->core_->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(executor)));
    return Future(std::exchange(this->core_, nullptr));
  }
  // Keeps this handle valid (and continued): the result moves to the new one.
  Future<T> via(KA executor) &;
  Future<T> via(KA executor, int8_t priority) && {
    return std::move(*this).via(ExecutorWithPriority::create(std::move(executor), priority));
  }
  Future<T> via(KA executor, int8_t priority) & { return via(ExecutorWithPriority::create(std::move(executor), priority)); }
  template <class E, class = std::enable_if_t<std::is_base_of_v<Executor, E>>>
  Future<T> via(E* executor) && {
    return std::move(*this).via(KA(getKeepAliveToken(executor)));
  }

  SemiFuture<T> semi() && { return SemiFuture<T>(std::move(*this)); }

  // Continuations, run through the future's executor.
  template <class F>
  auto thenValue(F&& func) && {
    return std::move(*this).thenConsume(
        [f = std::forward<F>(func)](KA&&, Try<T>&& t) mutable { return futures::detail::wrapInvoke(std::move(t), f); },
        futures::detail::InlineContinuation::disallowed);
  }
  template <class F>
  auto thenTry(F&& func) && {
    return std::move(*this).thenConsume(
        [f = std::forward<F>(func)](KA&&, Try<T>&& t) mutable { return f(std::move(t)); },
        futures::detail::InlineContinuation::disallowed);
  }
  // May run at once on the completing thread when it is on the same executor.
  template <class F>
  auto thenTryInline(F&& func) && {
    return std::move(*this).thenConsume(
        [f = std::forward<F>(func)](KA&&, Try<T>&& t) mutable { return f(std::move(t)); },
        futures::detail::InlineContinuation::allowed);
  }
  template <class F>
  auto thenExTryInline(F&& func) && {
    return std::move(*this).thenConsume(std::forward<F>(func), futures::detail::InlineContinuation::allowed);
  }
  Future<Unit> then() && {
    return std::move(*this).thenValue([](auto&&...) {});
  }
  Future<Unit> unit() && { return std::move(*this).then(); }

  Future<T> within(HighResDuration dur, Timekeeper* tk = nullptr) && {
    return std::move(*this).within(dur, FutureTimeout(), tk);
  }
  template <class E>
    requires(!std::is_convertible_v<E, Timekeeper*>)
  Future<T> within(HighResDuration dur, E e, Timekeeper* tk = nullptr) &&;
  Future<T> delayed(HighResDuration dur, Timekeeper* tk = nullptr) &&;

  // Blocking waits; afterwards the future is bound to the inline executor.
  Future& wait() &;
  Future&& wait() && { return std::move(wait()); }
  Future& wait(HighResDuration dur) &;
  Future&& wait(HighResDuration dur) && { return std::move(wait(dur)); }
  T get() && { return std::move(*this).semi().get(); }
  T get(HighResDuration dur) && { return std::move(*this).semi().get(dur); }
  Try<T> getTry() && { return std::move(*this).semi().getTry(); }
  Try<T> getTry(HighResDuration dur) && { return std::move(*this).semi().getTry(dur); }

  // The waiting thread drives e until the result is there.
  Future& waitVia(DrivableExecutor* e) &;
  Future&& waitVia(DrivableExecutor* e) && { return std::move(waitVia(e)); }
  Future& waitVia(TimedDrivableExecutor* e, HighResDuration dur) &;
  Future&& waitVia(TimedDrivableExecutor* e, HighResDuration dur) && { return std::move(waitVia(e, dur)); }
  T getVia(DrivableExecutor* e) && { return std::move(waitVia(e).result()).value(); }
  Try<T> getTryVia(DrivableExecutor* e) && { return std::move(waitVia(e).result()); }
  T getVia(TimedDrivableExecutor* e, HighResDuration dur) && { return std::move(*this).getTryVia(e, dur).value(); }
  Try<T> getTryVia(TimedDrivableExecutor* e, HighResDuration dur) && {
    waitVia(e, dur);
    if (!isReady()) {
      throw FutureTimeout();
    }
    return std::move(result());
  }

  // True when both complete with equal values.
  Future<bool> willEqual(Future<T>& other);

 private:
  template <class>
  friend class SemiFuture;
  template <class>
  friend class Future;
  template <class>
  friend class futures::detail::FutureBase;
  friend struct futures::detail::FutureBaseHelper;
  template <class>
  friend class Promise;

  template <class F>
  auto thenConsume(F&& func, futures::detail::InlineContinuation allowInline) && {
    auto next = this->thenImplementation(std::forward<F>(func), allowInline);
    this->detach();
    return next;
  }
};

// ---- promise -------------------------------------------------------------

template <class T>
SemiFuture<T> Promise<T>::getSemiFuture() {
  if (retrieved_) {
    throw FutureAlreadyRetrieved();
  }
  retrieved_ = true;
  if (!core_) {
    throw PromiseInvalid();
  }
  return SemiFuture<T>(core_);
}

template <class T>
Future<T> Promise<T>::getFuture() {
  return getSemiFuture().via(Executor::KeepAlive<>(&InlineExecutor::instance()));
}

template <class T>
SemiPromiseContract<T> makePromiseContract() {
  Promise<T> p;
  auto f = p.getSemiFuture();
  return {std::move(p), std::move(f)};
}

// ---- ready results -------------------------------------------------------

template <class T>
SemiFuture<T> makeSemiFuture(Try<T> t) {
  return SemiFuture<T>(futures::detail::Core<T>::make(std::move(t)));
}
template <class T>
SemiFuture<std::decay_t<T>> makeSemiFuture(T&& v) requires(!futures::detail::isTry<std::decay_t<T>>::value) {
  return makeSemiFuture(Try<std::decay_t<T>>(std::forward<T>(v)));
}
inline SemiFuture<Unit> makeSemiFuture() { return makeSemiFuture(Try<Unit>(unit)); }
template <class T>
SemiFuture<T> makeSemiFuture(exception_wrapper ew) {
  return makeSemiFuture(Try<T>(std::move(ew)));
}
template <class T, class E>
SemiFuture<T> makeSemiFuture(const E& e) requires std::is_base_of_v<std::exception, E> {
  return makeSemiFuture(Try<T>(exception_wrapper(e)));
}

template <class T>
Future<T> makeFuture(Try<T> t) {
  return makeSemiFuture(std::move(t)).toUnsafeFuture();
}
template <class T>
Future<std::decay_t<T>> makeFuture(T&& v) requires(!futures::detail::isTry<std::decay_t<T>>::value) {
  return makeFuture(Try<std::decay_t<T>>(std::forward<T>(v)));
}
inline Future<Unit> makeFuture() { return makeFuture(Try<Unit>(unit)); }
template <class T>
Future<T> makeFuture(exception_wrapper ew) {
  return makeFuture(Try<T>(std::move(ew)));
}
template <class T, class E>
Future<T> makeFuture(const E& e) requires std::is_base_of_v<std::exception, E> {
  return makeFuture(Try<T>(exception_wrapper(e)));
}

// ---- semi-future ---------------------------------------------------------

template <class T>
Future<T> SemiFuture<T>::viaImpl(KA executor, bool runInline) && {
  throwIfInvalid();
  async_tracing::logSemiFutureVia(getExecutor(), executor.get());
  if (!executor) {
    throw FutureNoExecutor();
  }
  if (auto* deferred = getDeferredExecutor()) {
    deferred->setExecutor(executor.copy(), runInline);
  }
  Future<T> f(std::exchange(this->core_, nullptr));
  f.core_->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(executor)));
  return f;
}

template <class T>
template <class F>
auto SemiFuture<T>::deferImpl(F&& func) && {
  using futures::detail::DeferredExecutor;
  using futures::detail::DeferredHolder;
  throwIfInvalid();
  DeferredHolder deferred;
  if (auto* d = getDeferredExecutor()) {
    deferred = d->copy();
  } else {
    deferred = DeferredExecutor::create();
    this->core_->setExecutor(futures::detail::KeepAliveOrDeferred(deferred->copy()));
  }
  Future<T> f(std::exchange(this->core_, nullptr));
  auto next = std::move(f).thenExTryInline(std::forward<F>(func));
  using B = typename decltype(next)::value_type;
  SemiFuture<B> sf(futures::detail::FutureBaseHelper::stealCore(next));
  sf.core_->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(deferred)));
  return sf;
}

template <class T>
SemiFuture<T>& SemiFuture<T>::wait() & {
  waitImpl(std::nullopt);
  return *this;
}

template <class T>
SemiFuture<T>& SemiFuture<T>::wait(HighResDuration dur) & {
  waitImpl(dur);
  return *this;
}

template <class T>
void SemiFuture<T>::waitImpl(std::optional<HighResDuration> dur) {
  throwIfInvalid();
  if (auto* deferred = getDeferredExecutor()) {
    waitDeferred(*deferred, dur);
    return;
  }
  if (isReady()) {
    return;
  }
  Promise<T> p;
  auto ret = p.getSemiFuture();
  if (!dur) {
    fibers::Baton baton;
    setCallback_([p = std::move(p), b = &baton](KA&&, Try<T>&& t) mutable {
      p.setTry(std::move(t));
      b->post();
    });
    *this = std::move(ret);
    baton.wait();
    return;
  }
  auto baton = std::make_shared<fibers::Baton>();
  setCallback_([p = std::move(p), b = baton](KA&&, Try<T>&& t) mutable {
    p.setTry(std::move(t));
    b->post();
  });
  *this = std::move(ret);
  baton->try_wait_for(*dur);
}

template <class T>
void SemiFuture<T>::waitDeferred(futures::detail::DeferredExecutor& deferred, std::optional<HighResDuration> dur) {
  Promise<T> p;
  auto ret = p.getSemiFuture();
  setCallback_([p = std::move(p)](KA&&, Try<T>&& t) mutable { p.setTry(std::move(t)); });
  auto [ka, waiter] = futures::detail::WaitExecutor::create();
  auto start = std::chrono::steady_clock::now();
  deferred.setExecutor(KA(ka.copy()), false);
  if (!dur) {
    while (!ret.isReady()) {
      waiter->drive();
    }
  } else {
    auto deadline = start + *dur;
    while (!ret.isReady()) {
      if (!waiter->driveUntil(deadline)) {
        break;
      }
    }
  }
  waiter->detach();
  this->detach();
  this->core_ = std::exchange(ret.core_, nullptr);
}

template <class T>
Try<T> SemiFuture<T>::getTry() && {
  wait();
  Future<T> f(std::exchange(this->core_, nullptr));
  if (!f.valid()) {
    throw FutureInvalid();
  }
  if (!f.isReady()) {
    throw FutureNotReady();
  }
  return std::move(f.result());
}

template <class T>
Try<T> SemiFuture<T>::getTry(HighResDuration dur) && {
  wait(dur);
  SemiFuture<T> local(std::move(*this));
  if (!local.valid()) {
    throw FutureInvalid();
  }
  if (!local.isReady()) {
    throw FutureTimeout();
  }
  return std::move(local.result());
}

// ---- future --------------------------------------------------------------

template <class T>
Future<T> Future<T>::via(KA executor) & {
  throwIfInvalid();
  async_tracing::logFutureVia(getExecutor(), executor.get());
  Promise<T> p;
  auto sf = p.getSemiFuture();
  this->thenImplementation([p = std::move(p)](KA&&, Try<T>&& t) mutable { p.setTry(std::move(t)); },
                           futures::detail::InlineContinuation::disallowed);
  Future<T> f(futures::detail::FutureBaseHelper::stealCore(sf));
  return std::move(f).via(std::move(executor));
}

template <class T>
Future<T>& Future<T>::wait() & {
  *this = std::move(*this).via(KA(&InlineExecutor::instance()));
  if (isReady()) {
    return *this;
  }
  Promise<T> p;
  auto ret = futures::detail::convertFuture(p.getSemiFuture(), *this);
  fibers::Baton baton;
  setCallback_([p = std::move(p), b = &baton](KA&&, Try<T>&& t) mutable {
    p.setTry(std::move(t));
    b->post();
  });
  *this = std::move(ret);
  baton.wait();
  return *this;
}

template <class T>
Future<T>& Future<T>::wait(HighResDuration dur) & {
  *this = std::move(*this).via(KA(&InlineExecutor::instance()));
  if (isReady()) {
    return *this;
  }
  Promise<T> p;
  auto ret = futures::detail::convertFuture(p.getSemiFuture(), *this);
  auto baton = std::make_shared<fibers::Baton>();
  setCallback_([p = std::move(p), b = baton](KA&&, Try<T>&& t) mutable {
    p.setTry(std::move(t));
    b->post();
  });
  *this = std::move(ret);
  baton->try_wait_for(dur);
  return *this;
}

namespace futures::detail {

template <class T, class U>
Future<T> convertFuture(SemiFuture<T>&& sf, const Future<U>& from) {
  from.throwIfInvalid();
  Executor* e = from.getExecutor();
  KA ka = e ? KA(getKeepAliveToken(e)) : KA(&InlineExecutor::instance());
  auto f = std::move(sf).via(std::move(ka));
  f.getCore().initCopyInterruptHandlerFrom(from.getCore());
  return f;
}

} // namespace futures::detail
} // namespace zelko

#include <zelko/futures/detail/FutureCombinators.h>

// The write side of an asynchronous result. A promise hands out one read
// handle (SemiFuture or Future) and completes it once; dropping it unfulfilled
// completes the handle with BrokenPromise, so no consumer waits for ever.
//   zelko::Promise<int> p;
//   auto sf = p.getSemiFuture();
//   std::thread t([p = std::move(p)]() mutable { p.setValue(42); });
//   int v = std::move(sf).get();
#pragma once

#include <utility>

#include <zelko/Executor.h>
#include <zelko/Try.h>
#include <zelko/futures/FutureException.h>
#include <zelko/futures/detail/Core.h>

namespace zelko {

template <class T>
class SemiFuture;
template <class T>
class Future;
template <class T>
class Promise;

namespace futures::detail {
struct EmptyConstruct {};
struct MakeRetrievedFromStolenCoreTag {};
template <class T>
class FutureBase;
struct FutureBaseHelper;
template <class T>
void coreDetachPromiseMaybeWithResult(Core<T>& core);
} // namespace futures::detail

template <class T>
class Promise {
 public:
  using Core = futures::detail::Core<T>;

  // A promise with a new core.
  Promise() : retrieved_(false), core_(Core::make()) {}
  // An empty promise: every use but destruction throws PromiseInvalid.
  static Promise makeEmpty() noexcept { return Promise(futures::detail::EmptyConstruct{}); }
  explicit Promise(futures::detail::EmptyConstruct) noexcept : retrieved_(false), core_(nullptr) {}
  // Adopts a core whose future already exists.
  Promise(futures::detail::MakeRetrievedFromStolenCoreTag, Core& core) noexcept : retrieved_(true), core_(&core) {}

  Promise(Promise&& o) noexcept : retrieved_(std::exchange(o.retrieved_, false)), core_(std::exchange(o.core_, nullptr)) {}
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      detach();
      retrieved_ = std::exchange(o.retrieved_, false);
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { detach(); }

  // The one read handle. Throws FutureAlreadyRetrieved on a second call and
  // PromiseInvalid on an empty promise.
  SemiFuture<T> getSemiFuture();
  // The read handle bound to the inline executor: continuations run on the
  // thread that completes the promise (or attaches them).
  Future<T> getFuture();

  // Completes the core once. Throws PromiseInvalid or PromiseAlreadySatisfied.
  void setTry(Try<T>&& t) { setTry(Executor::KeepAlive<>{}, std::move(t)); }
  void setTry(Executor::KeepAlive<>&& ka, Try<T>&& t) {
    throwIfFulfilled();
    core_->setResult(std::move(ka), std::move(t));
  }
  template <class M = T>
  void setValue(M&& v) {
    setTry(Try<T>(std::in_place, std::forward<M>(v)));
  }
  void setValue() requires std::is_same_v<T, Unit> { setTry(Try<T>(unit)); }
  void setException(exception_wrapper ew) { setTry(Try<T>(std::move(ew))); }
  template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>>>
  void setException(E&& e) {
    setException(exception_wrapper(std::forward<E>(e)));
  }
  // Completes with what f returns or throws.
  template <class F>
  void setWith(F&& f) {
    throwIfFulfilled();
    setTry(makeTryWith(std::forward<F>(f)));
  }

  // Lets the consumer's raise/cancel reach the producer: f(const exception_wrapper&).
  template <class F>
  void setInterruptHandler(F&& f) {
    getCore().setInterruptHandler(std::forward<F>(f));
  }

  bool valid() const noexcept { return core_ != nullptr; }
  bool isFulfilled() const noexcept { return core_ == nullptr || core_->hasResult(); }
  void throwIfFulfilled() const {
    if (!core_) {
      throw PromiseInvalid();
    }
    if (core_->hasResult()) {
      throw PromiseAlreadySatisfied();
    }
  }
  Core& getCore() {
    if (!core_) {
      throw PromiseInvalid();
    }
    return *core_;
  }
  const Core& getCore() const {
    if (!core_) {
      throw PromiseInvalid();
    }
    return *core_;
  }

  // Breaks an unfulfilled core and lets go of it; the promise becomes empty.
  void detach() noexcept {
    if (!core_) {
      return;
    }
    if (!retrieved_) {
      core_->detachFuture();
    }
    futures::detail::coreDetachPromiseMaybeWithResult(*core_);
    core_ = nullptr;
  }

 private:
  template <class>
  friend class futures::detail::FutureBase;
  friend struct futures::detail::FutureBaseHelper;
  template <class>
  friend class SemiFuture;
  template <class>
  friend class Future;

  bool retrieved_;
  Core* core_;
};

template <class T>
struct SemiPromiseContract {
  Promise<T> promise;
  SemiFuture<T> future;
};

template <class T>
SemiPromiseContract<T> makePromiseContract();

namespace futures::detail {

template <class T>
void coreDetachPromiseMaybeWithResult(Core<T>& core) {
  if (!core.hasResult()) {
    core.setResult(Try<T>(exception_wrapper(BrokenPromise::forType<T>())));
  }
  core.detachPromise();
}

} // namespace futures::detail
} // namespace zelko

#include <zelko/futures/Future.h>

// A lazily started coroutine of one result. The body starts when the task is
// awaited (on the awaiting task's executor), when it is started on an
// executor, or when the semi-future made of it is consumed. Awaiting yields
// the result or rethrows what ended the body.
//   zelko::coro::Task<int> add(int a) { co_return a + co_await fetch(); }
//   int v = zelko::coro::blockingWait(add(1).scheduleOn(&pool));
//   auto sf = add(2).semi();   // starts once waited on or given an executor
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include <zelko/Executor.h>
#include <zelko/Function.h>
#include <zelko/Try.h>
#include <zelko/coro/CoroFrameAlloc.h>
#include <zelko/executors/InlineExecutor.h>
#include <zelko/futures/Future.h>

namespace zelko::coro {

template <class T = void>
class Task;
template <class T = void>
class TaskWithExecutor;

namespace detail {

using KA = Executor::KeepAlive<>;

template <class T>
using StorageOf = lift_unit_t<T>;

// Resumes the awaiting coroutine (on its executor) with a future's outcome.
template <class T>
class FutureAwaiter {
 public:
  explicit FutureAwaiter(Future<T>&& f) : future_(std::move(f)) {}
  bool await_ready() const { return future_.isReady(); }
  void await_suspend(std::coroutine_handle<> h) {
    future_.setCallback_([this, h](KA&&, Try<T>&& t) {
      result_ = std::move(t);
      h.resume();
    });
  }
  T await_resume() {
    if (!result_.hasValue() && !result_.hasException()) {
      result_ = std::move(future_.result());
    }
    return std::move(result_).value();
  }

 private:
  Future<T> future_;
  Try<T> result_;
};

class TaskPromiseBase {
 public:
  static void* operator new(std::size_t size) { return zelko_coro_async_malloc(size); }
  static void operator delete(void* ptr, std::size_t size) { zelko_coro_async_free(ptr, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& promise = h.promise();
      if (promise.continuation_) {
        return promise.continuation_;
      }
      // Started detached: hand the result over; this may destroy the frame.
      auto done = std::move(promise.onDone_);
      done();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  // Futures resume the task on its executor; tasks inherit it.
  template <class U>
  auto await_transform(SemiFuture<U>&& sf) {
    return FutureAwaiter<U>(std::move(sf).via(executorOrInline()));
  }
  template <class U>
  auto await_transform(Future<U>&& f) {
    return FutureAwaiter<U>(std::move(f).via(executorOrInline()));
  }
  template <class U>
  auto await_transform(Task<U>&& t);
  template <class A>
  A&& await_transform(A&& awaitable) {
    return std::forward<A>(awaitable);
  }

  const KA& executor() const noexcept { return executor_; }

  KA executorOrInline() const { return executor_ ? executor_.copy() : KA(&InlineExecutor::instance()); }

  // Set by whoever starts the frame: the awaiting task or startDetached.
  std::coroutine_handle<> continuation_;
  KA executor_;
  Function<void()> onDone_;
};

template <class T>
class TaskPromise : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  void unhandled_exception() noexcept { result_ = Try<StorageOf<T>>(exception_wrapper(std::current_exception())); }
  template <class U = T>
  void return_value(U&& v) {
    result_ = Try<T>(std::in_place, std::forward<U>(v));
  }
  Try<StorageOf<T>>& result() { return result_; }

 private:
  Try<StorageOf<T>> result_;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void unhandled_exception() noexcept { result_ = Try<Unit>(exception_wrapper(std::current_exception())); }
  void return_void() noexcept { result_ = Try<Unit>(unit); }
  Try<Unit>& result() { return result_; }

 private:
  Try<Unit> result_;
};

// Starts the frame detached on its executor and completes a promise with
// its result.
template <class T, class H>
SemiFuture<StorageOf<T>> startDetached(H h, KA executor) {
  Promise<StorageOf<T>> p;
  auto sf = p.getSemiFuture();
  h.promise().executor_ = executor.copy();
  h.promise().onDone_ = [h, p = std::move(p)]() mutable {
    p.setTry(std::move(h.promise().result()));
    h.destroy();
  };
  executor->add([h] { h.resume(); });
  return sf;
}

} // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  // The task, bound to run on the executor.
  TaskWithExecutor<T> scheduleOn(Executor::KeepAlive<> executor) && {
    return TaskWithExecutor<T>(std::exchange(h_, {}), std::move(executor));
  }
  template <class E, class = std::enable_if_t<std::is_base_of_v<Executor, E>>>
  TaskWithExecutor<T> scheduleOn(E* executor) && {
    return std::move(*this).scheduleOn(Executor::KeepAlive<>(getKeepAliveToken(executor)));
  }

  // A semi-future that starts the task when it is consumed (waited on, or
  // given an executor, on which the body then runs).
  SemiFuture<detail::StorageOf<T>> semi() && {
    return makeSemiFuture().deferExTry([task = std::move(*this)](Executor::KeepAlive<>&& ka, Try<Unit>&&) mutable {
      return std::move(task).scheduleOn(std::move(ka)).start();
    });
  }

  // Awaited from another task: runs inline there, on that task's executor.
  auto operator co_await() && noexcept { return Awaiter(std::exchange(h_, {})); }

 private:
  friend class detail::TaskPromise<T>;
  friend class detail::TaskPromiseBase;
  explicit Task(Handle h) noexcept : h_(h) {}

  void reset() noexcept {
    if (h_) {
      std::exchange(h_, {}).destroy();
    }
  }

  class Awaiter {
   public:
    explicit Awaiter(Handle h) noexcept : h_(h) {}
    Awaiter(Awaiter&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    ~Awaiter() {
      if (h_) {
        h_.destroy();
      }
    }
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      h_.promise().continuation_ = awaiting;
      if constexpr (std::is_base_of_v<detail::TaskPromiseBase, P>) {
        h_.promise().executor_ = awaiting.promise().executor().copy();
      }
      return h_;
    }
    // By value: the child's frame ends with this awaiter.
    T await_resume() {
      if constexpr (std::is_void_v<T>) {
        h_.promise().result().throwUnlessValue();
      } else {
        return std::move(h_.promise().result()).value();
      }
    }

   private:
    Handle h_;
  };

  Handle h_;
};

template <class T>
class [[nodiscard]] TaskWithExecutor {
 public:
  using Handle = typename Task<T>::Handle;

  TaskWithExecutor(TaskWithExecutor&& o) noexcept : h_(std::exchange(o.h_, {})), executor_(std::move(o.executor_)) {}
  ~TaskWithExecutor() {
    if (h_) {
      h_.destroy();
    }
  }

  // Starts the body on the executor; the semi-future completes with its
  // result or exception.
  SemiFuture<detail::StorageOf<T>> start() && {
    return detail::startDetached<T>(std::exchange(h_, {}), std::move(executor_));
  }

  const Executor::KeepAlive<>& executor() const noexcept { return executor_; }

 private:
  friend class Task<T>;
  TaskWithExecutor(Handle h, Executor::KeepAlive<> executor) : h_(h), executor_(std::move(executor)) {}

  Handle h_;
  Executor::KeepAlive<> executor_;
};

// Runs the task on the executor and blocks this thread for its result.
template <class T>
T blockingWait(TaskWithExecutor<T>&& task) {
  if constexpr (std::is_void_v<T>) {
    std::move(task).start().get();
  } else {
    return std::move(task).start().get();
  }
}
// Runs the task on this thread and blocks for its result.
template <class T>
T blockingWait(Task<T>&& task) {
  if constexpr (std::is_void_v<T>) {
    std::move(task).semi().get();
  } else {
    return std::move(task).semi().get();
  }
}

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

template <class U>
auto TaskPromiseBase::await_transform(Task<U>&& t) {
  return std::move(t).operator co_await();
}

} // namespace detail
} // namespace zelko::coro

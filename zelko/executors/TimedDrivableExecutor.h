// An executor without threads: any thread adds tasks; the one owner thread
// runs them by driving it (blocking, polling or up to a deadline). Timed
// waits on futures use it to run the continuation on the waiting thread.
//   zelko::TimedDrivableExecutor e;
//   auto v = std::move(f).getVia(&e, std::chrono::milliseconds(50));
#pragma once

#include <chrono>
#include <cstddef>

#include <zelko/Executor.h>
#include <zelko/concurrency/UnboundedQueue.h>
#include <zelko/futures/Future.h>

namespace zelko {

// An executor whose owner runs its work by calling drive().
class DrivableExecutor : public virtual Executor {
 public:
  ~DrivableExecutor() override = default;
  // Blocks until work is there, then runs some of it.
  virtual void drive() = 0;
};

class alignas(128) TimedDrivableExecutor : public DrivableExecutor {
 public:
  TimedDrivableExecutor() = default;
  // Runs everything queued (including what the tasks add) first.
  ~TimedDrivableExecutor() override;

  // Any thread; never blocks on the owner.
  void add(Func f) override { queue_.enqueue(std::move(f)); }

  // Owner only. Takes a task for the next run (blocking / at once / until).
  void wait();
  bool try_wait();
  bool try_wait_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_wait_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Runs the taken task, then at most the tasks queued when run began (the
  // taken one counts); returns how many ran. A task's exception propagates.
  size_t run();
  void drive() override {
    wait();
    run();
  }
  bool try_drive() { return try_wait() && run() > 0; }
  size_t drain();

 private:
  UnboundedQueue<Func, false, true, true, 8, 7> queue_;
  Func func_;  // the task taken by a wait, not yet run
};

template <class T>
Future<T>& Future<T>::waitVia(DrivableExecutor* e) & {
  throwIfInvalid();
  if (isReady()) {
    return *this;
  }
  *this = std::move(*this).via(e).thenTry([](Try<T>&& t) { return std::move(t); });
  while (!isReady()) {
    e->drive();
  }
  *this = std::move(*this).via(Executor::KeepAlive<>(&InlineExecutor::instance()));
  return *this;
}

template <class T>
Future<T>& Future<T>::waitVia(TimedDrivableExecutor* e, HighResDuration dur) & {
  throwIfInvalid();
  if (isReady()) {
    return *this;
  }
  *this = std::move(*this).via(e).thenValue(
      [keepAlive = getKeepAliveToken(e)](T&& v) mutable { return std::move(v); });
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + dur;
  while (!isReady() && now < deadline) {
    if (e->try_wait_until(deadline)) {
      e->run();
    }
    now = std::chrono::steady_clock::now();
  }
  if (isReady()) {
    *this = std::move(*this).via(Executor::KeepAlive<>(&InlineExecutor::instance()));
  }
  return *this;
}

} // namespace zelko

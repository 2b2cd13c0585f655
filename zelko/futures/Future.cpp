#include <zelko/futures/Future.h>

#include <gflags/gflags.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include <zelko/Synchronized.h>
#include <zelko/fibers/FiberManager.h>
#include <zelko/futures/HeapTimekeeper.h>
#include <zelko/futures/ThreadWheelTimekeeper.h>

DEFINE_bool(zelko_futures_use_thread_wheel_timekeeper, false,
            "Use ThreadWheelTimekeeper for the default Future timekeeper singleton");

namespace zelko {

namespace futures::detail {

// ---- wait executor -------------------------------------------------------

struct WaitExecutor::Impl {
  struct Queue {
    std::deque<Func> funcs;
    bool detached = false;
  };
  Synchronized<Queue> queue;
  fibers::Baton baton;
};

WaitExecutor::WaitExecutor() : impl_(std::make_unique<Impl>()) {}
WaitExecutor::~WaitExecutor() = default;

std::pair<Executor::KeepAlive<WaitExecutor>, WaitExecutor*> WaitExecutor::create() {
  auto* w = new WaitExecutor();
  return {makeKeepAlive<WaitExecutor>(w), w};
}

bool WaitExecutor::keepAliveAcquire() noexcept {
  keepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WaitExecutor::keepAliveRelease() noexcept {
  if (keepAliveCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void WaitExecutor::add(Func func) {
  bool wake = false;
  {
    auto q = impl_->queue.wlock();
    if (q->detached) {
      return;  // `func` is destroyed unrun when add returns
    }
    wake = q->funcs.empty();
    q->funcs.push_back(std::move(func));
  }
  if (wake) {
    impl_->baton.post();
  }
}

void WaitExecutor::driveStep() {
  impl_->baton.reset();
  std::deque<Func> funcs;
  impl_->queue.wlock()->funcs.swap(funcs);
  while (!funcs.empty()) {
    auto f = std::move(funcs.front());
    funcs.pop_front();
    f();
  }
}

void WaitExecutor::drive() {
  impl_->baton.wait();
  runInMainContextIfFiber([this] { driveStep(); });
}

bool WaitExecutor::driveUntil(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->baton.try_wait_until(deadline)) {
    return false;
  }
  runInMainContextIfFiber([this] { driveStep(); });
  return true;
}

void WaitExecutor::detach() {
  std::deque<Func> dropped;
  {
    auto q = impl_->queue.wlock();
    q->detached = true;
    q->funcs.swap(dropped);
  }
}

void runInMainContextIfFiber(Function<void()> f) {
  if (auto* fm = fibers::FiberManager::getFiberManagerUnsafe(); fm && fm->hasActiveFiber()) {
    fm->runInMainContext(f);
    return;
  }
  f();
}

// ---- within --------------------------------------------------------------

void WithinAfterFutureCallback::operator()(Try<Unit>&& t) {
  if (t.hasException() && t.exception().is_compatible_with<FutureCancellation>()) {
    return;  // the timed future won and cancelled the timer
  }
  auto ctx = context.lock();
  if (!ctx) {
    return;
  }
  ctx->timedFuture.raise(FutureTimeout());
  if (!ctx->decided.exchange(true)) {
    ctx->setPromiseException(*ctx, t.hasException() ? std::move(t).exception() : exception_wrapper(ctx->timeoutException));
  }
}

void WithinInterruptHandler::operator()(const exception_wrapper& ew) const {
  if (auto ctx = context.lock()) {
    ctx->timedFuture.raise(ew);
  }
}

} // namespace futures::detail

// ---- default timekeeper ----------------------------------------------------

namespace detail {

namespace {

struct TimekeeperSingleton {
  std::mutex mutex;
  std::shared_ptr<Timekeeper> instance;  // guarded by mutex
  bool created = false;                  // guarded by mutex
  bool shutDown = false;                 // guarded by mutex
};

TimekeeperSingleton& timekeeperSingleton() {
  static auto* singleton = new TimekeeperSingleton();  // outlives exit handlers
  return *singleton;
}

std::unique_ptr<Timekeeper> makeDefaultTimekeeper();

} // namespace

std::shared_ptr<Timekeeper> getTimekeeperSingleton() {
  auto& s = timekeeperSingleton();
  std::unique_lock lock(s.mutex);
  if (s.shutDown) {
    return nullptr;
  }
  if (!s.created) {
    s.created = true;
    s.instance = std::shared_ptr<Timekeeper>(makeDefaultTimekeeper());
    std::atexit([] {
      std::shared_ptr<Timekeeper> last;
      {
        auto& single = timekeeperSingleton();
        std::lock_guard guard(single.mutex);
        single.shutDown = true;
        last = std::move(single.instance);
      }
    });
  }
  return s.instance;
}

namespace {
std::unique_ptr<Timekeeper> makeDefaultTimekeeper() {
  if (FLAGS_zelko_futures_use_thread_wheel_timekeeper) {
    return std::make_unique<ThreadWheelTimekeeper>();
  }
  return std::make_unique<HeapTimekeeper>();
}
} // namespace

} // namespace detail

namespace futures {

SemiFuture<Unit> sleep(HighResDuration dur, Timekeeper* tk) {
  if (tk) {
    return tk->after(dur);
  }
  auto held = zelko::detail::getTimekeeperSingleton();
  if (!held) {
    return makeSemiFuture<Unit>(FutureNoTimekeeper());
  }
  return held->after(dur);
}

Future<Unit> sleepUnsafe(HighResDuration dur, Timekeeper* tk) { return sleep(dur, tk).toUnsafeFuture(); }

namespace {

template <class BatonPtr>
class FutureWaiter final : public fibers::Baton::Waiter {
 public:
  FutureWaiter(Promise<Unit> promise, BatonPtr baton) : promise_(std::move(promise)), baton_(std::move(baton)) {}
  void post() override {
    promise_.setValue();
    delete this;
  }

 private:
  Promise<Unit> promise_;
  BatonPtr baton_;
};

template <class BatonPtr>
SemiFuture<Unit> waitOnBaton(BatonPtr baton) {
  auto [promise, future] = makePromiseContract<Unit>();
  auto* raw = baton.get();
  // Owned by the baton's post from here on (post deletes it).
  auto* waiter = new FutureWaiter<BatonPtr>(std::move(promise), std::move(baton));
  try {
    raw->setWaiter(*waiter);
  } catch (...) {
    delete waiter;  // somebody waits already; nothing was posted to this waiter
    throw;
  }
  return std::move(future);
}

} // namespace

SemiFuture<Unit> wait(std::unique_ptr<fibers::Baton> baton) { return waitOnBaton(std::move(baton)); }
SemiFuture<Unit> wait(std::shared_ptr<fibers::Baton> baton) { return waitOnBaton(std::move(baton)); }

} // namespace futures
} // namespace zelko

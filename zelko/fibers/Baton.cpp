#include <zelko/fibers/Baton.h>

#include <new>
#include <stdexcept>

#include <zelko/detail/MemoryIdler.h>
#include <zelko/fibers/BatonTimeoutHandler.h>
#include <zelko/fibers/FiberManager.h>
#include <zelko/futures/detail/AsyncTrace.h>
#include <zelko/synchronization/Futex.h>

namespace zelko::fibers {

static_assert(sizeof(std::atomic<intptr_t>) == 8, "the waiter word is 64 bits");

namespace {
constexpr uint32_t kThreadWaitingLow = 0xFFFFFFFDu;
} // namespace

class Baton::FiberWaiter final : public Baton::Waiter {
 public:
  void setFiber(Fiber& fiber) { fiber_ = &fiber; }
  void post() override { fiber_->resume(); }

 private:
  Fiber* fiber_{nullptr};
};

std::atomic<uint32_t>& Baton::futexWord() noexcept {
  // Little-endian: the low half of the waiter word starts at its address.
  return *std::launder(reinterpret_cast<std::atomic<uint32_t>*>(&waiter_));
}

void Baton::throwBadState(intptr_t word) {
  if (word == kTimedOut) {
    throw std::logic_error("Thread baton can't have timeout status");
  }
  if (word == kThreadWaiting) {
    throw std::logic_error("Other thread is already waiting on this baton");
  }
  throw std::logic_error("Other waiter is already waiting on this baton");
}

void Baton::postHelper(intptr_t newValue) {
  intptr_t word = waiter_.load();
  while (true) {
    if (word == kThreadWaiting) {
      intptr_t expected = kThreadWaiting;
      if (waiter_.compare_exchange_strong(expected, kPosted)) {
        postThread();
      }
      return;
    }
    if (word == kPosted) {
      return;
    }
    if (waiter_.compare_exchange_strong(word, newValue)) {
      break;
    }
  }
  if (word != kNoWaiter && word != kTimedOut) {
    reinterpret_cast<Waiter*>(word)->post();
  }
}

void Baton::postThread() { zelko::detail::futexWake(&futexWord(), 1); }

void Baton::setWaiter(Waiter& waiter) {
  intptr_t word = waiter_.load();
  while (word == kNoWaiter) {
    if (waiter_.compare_exchange_strong(word, reinterpret_cast<intptr_t>(&waiter))) {
      return;
    }
  }
  if (word == kPosted || word == kTimedOut) {
    waiter.post();
    return;
  }
  throw std::logic_error("Some waiter is already waiting on this Baton.");
}

void Baton::wait() {
  if (auto* fm = FiberManager::getFiberManagerUnsafe(); fm && fm->hasActiveFiber()) {
    waitFiber(*fm);
    return;
  }
  waitThread();
}

void Baton::wait(TimeoutHandler& h) {
  h.timeoutFunc_ = [this] {
    if (!try_wait()) {
      postHelper(kTimedOut);
    }
  };
  h.fiberManager_ = FiberManager::getFiberManagerUnsafe();
  wait();
  h.cancelTimeout();
}

void Baton::TimeoutHandler::scheduleTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    return;
  }
  HHWheelTimer* wheel = fiberManager_ ? fiberManager_->loopController().timer() : nullptr;
  if (!wheel) {
    throw std::logic_error("Baton time-out needs a fiber manager on a loop with a wheel timer");
  }
  wheel->scheduleTimeout(this, timeout);
}

void Baton::waitThread() {
  intptr_t word = waiter_.load();
  auto start = std::chrono::steady_clock::now();
  if (word == kNoWaiter && waiter_.compare_exchange_strong(word, kThreadWaiting)) {
    do {
      zelko::detail::MemoryIdler::futexWait(futexWord(), kThreadWaitingLow);
      word = waiter_.load();
    } while (word == kThreadWaiting);
  }
  async_tracing::logBlockingOperation(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  if (word != kPosted) {
    throwBadState(word);
  }
}

bool Baton::try_wait_until(std::chrono::steady_clock::time_point deadline) {
  if (auto* fm = FiberManager::getFiberManagerUnsafe(); fm && fm->hasActiveFiber()) {
    return timedWaitFiber(*fm, deadline);
  }
  return timedWaitThread(deadline);
}

bool Baton::timedWaitThread(std::chrono::steady_clock::time_point deadline) {
  intptr_t word = waiter_.load();
  using namespace std::chrono;
  async_tracing::logBlockingOperation(
      deadline == steady_clock::time_point::max() ? milliseconds::max()
                                                  : duration_cast<milliseconds>(deadline - steady_clock::now()));
  if (word == kNoWaiter && waiter_.compare_exchange_strong(word, kThreadWaiting)) {
    do {
      auto r = deadline == steady_clock::time_point::max()
                   ? zelko::detail::futexWait(&futexWord(), kThreadWaitingLow)
                   : zelko::detail::futexWaitUntil(&futexWord(), kThreadWaitingLow, deadline);
      if (r == zelko::detail::FutexResult::TimedOut) {
        // The word stays at kThreadWaiting; a late post turns it into kPosted.
        return waiter_.load() == kPosted;
      }
      word = waiter_.load();
    } while (word == kThreadWaiting);
  }
  if (word == kPosted) {
    return true;
  }
  throwBadState(word);
}

void Baton::waitFiber(FiberManager& fm) {
  FiberWaiter waiter;
  fm.awaitFunc_ = [this, &waiter](Fiber& fiber) {
    waiter.setFiber(fiber);
    setWaiter(waiter);
  };
  fm.activeFiber_->preempt(Fiber::AWAITING);
}

bool Baton::timedWaitFiber(FiberManager& fm, std::chrono::steady_clock::time_point deadline) {
  auto handle = fm.scheduleTimeout(deadline, [this] {
    if (!try_wait()) {
      postHelper(kTimedOut);
    }
  });
  waitFiber(fm);
  fm.cancelTimeout(handle);
  return waiter_.load() == kPosted;
}

} // namespace zelko::fibers

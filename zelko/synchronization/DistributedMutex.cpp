#include <zelko/synchronization/DistributedMutex.h>

#include <zelko/lang/ExceptionPtr.h>
#include <zelko/synchronization/WaitOptions.h>
#include <zelko/synchronization/detail/ExecFutex.h>

#include <chrono>

namespace zelko::detail::distributed_mutex {

namespace {

enum Status : uint32_t {
  kWaiting = 1,
  kSkipped = 3,
  kSleeping = 4,
  kGranted = 2,
  kCombined = 7,
  kCombineThrew = 10,
};

// Cycles a waiter spins before sleeping, and how recent its last spin must
// be for a releaser to hand it the lock.
constexpr uint64_t kSpinCycles = 40000;
constexpr uint64_t kFreshCycles = 8000;

uint64_t tsc() noexcept {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

Waiter* toWaiter(uintptr_t v) { return reinterpret_cast<Waiter*>(v & ~uintptr_t(1)); }

// Publishes a final status; wakes the owner when it went to sleep. The
// record may vanish right after the exchange, so nothing else touches it.
void finish(Waiter* w, uint32_t status) noexcept {
  auto* word = &w->status;
  if (word->exchange(status, std::memory_order_acq_rel) == kSleeping) {
    exec_futex::wake(word, 1);
  }
}

// Waits for a final status on our own record.
uint32_t awaitFinal(Waiter& rec) noexcept {
  uint64_t start = tsc();
  while (true) {
    uint32_t s = rec.status.load(std::memory_order_acquire);
    if (s != kWaiting) {
      return s;
    }
    uint64_t now = tsc();
    if (now - start >= kSpinCycles) {
      break;
    }
    rec.spinStamp.store(now, std::memory_order_relaxed);
    asm_pause();
  }
  uint32_t s = kWaiting;
  if (!rec.status.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) {
    return s;
  }
  while (true) {
    exec_futex::wait(&rec.status, kSleeping, nullptr);
    s = rec.status.load(std::memory_order_acquire);
    if (s != kSleeping) {
      return s;
    }
  }
}

// Walks from `top` towards older records until `stop`: runs combining
// requests and grants the lock to the first plain waiter. True when granted.
bool wake(Waiter* top, uintptr_t stop) noexcept {
  Waiter* r = top;
  while (r != nullptr) {
    uintptr_t d = r->displaced.load(std::memory_order_acquire);
    while (d == Waiter::kDisplacedUnset) {
      asm_pause();
      d = r->displaced.load(std::memory_order_acquire);
    }
    if (r->request != nullptr) {
      try {
        r->request(r->requestCtx);
        finish(r, kCombined);
      } catch (...) {
        r->error = zelko::current_exception();
        finish(r, kCombineThrew);
      }
    } else if (r->status.load(std::memory_order_acquire) == kWaiting &&
               tsc() - r->spinStamp.load(std::memory_order_relaxed) < kFreshCycles) {
      r->stopMarker = stop;
      finish(r, kGranted);
      return true;
    } else {
      // Not running (asleep or descheduled): handing it the lock would stall
      // everyone behind it. It publishes itself again.
      finish(r, kSkipped);
    }
    if (d == stop) {
      return false;
    }
    r = toWaiter(d);
  }
  return false;
}

} // namespace

DistributedMutexStateProxy DistributedMutexImpl::tryLockImpl() noexcept {
  DistributedMutexStateProxy p;
  uintptr_t zero = 0;
  if (state_.compare_exchange_strong(zero, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    p.expected_ = 1;
  }
  return p;
}

DistributedMutexStateProxy DistributedMutexImpl::lockImpl(Waiter* request) {
  DistributedMutexStateProxy p;
  if (request == nullptr) {
    if ((state_.fetch_or(1, std::memory_order_acquire) & 1) == 0) {
      p.expected_ = 1;
      return p;
    }
  }
  Waiter local;
  Waiter& rec = request ? *request : local;
  while (true) {
    rec.status.store(kWaiting, std::memory_order_relaxed);
    rec.displaced.store(Waiter::kDisplacedUnset, std::memory_order_relaxed);
    rec.spinStamp.store(tsc(), std::memory_order_relaxed);
    uintptr_t self = reinterpret_cast<uintptr_t>(&rec) | 1;
    uintptr_t old = state_.exchange(self, std::memory_order_acq_rel);
    rec.displaced.store(old, std::memory_order_release);
    if (old == 0) {
      // The lock was free: we hold it, and later waiters stop at our record.
      p.expected_ = self;
      return p;
    }
    uint32_t s = awaitFinal(rec);
    if (s == kSkipped) {
      continue;
    }
    if (s == kCombined || s == kCombineThrew) {
      p.combined_ = true;
      return p;
    }
    p.stopMarker_ = rec.stopMarker;
    uintptr_t displaced = rec.displaced.load(std::memory_order_relaxed);
    p.next_ = displaced == rec.stopMarker ? nullptr : toWaiter(displaced);
    p.expected_ = 1;
    return p;
  }
}

void DistributedMutexImpl::unlockImpl(DistributedMutexStateProxy&& proxy) noexcept {
  if (proxy.combined_ || proxy.expected_ == 0) {
    return;
  }
  uintptr_t expected = proxy.expected_;
  if (proxy.next_ != nullptr) {
    if (wake(proxy.next_, proxy.stopMarker_)) {
      return;
    }
    expected = 1;
  }
  while (true) {
    uintptr_t e = expected;
    if (state_.compare_exchange_strong(e, 0, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
    // New waiters arrived: take their chain, leaving the lock held.
    uintptr_t top = state_.exchange(1, std::memory_order_acq_rel);
    if (wake(toWaiter(top), expected)) {
      return;
    }
    expected = 1;
  }
}

} // namespace zelko::detail::distributed_mutex

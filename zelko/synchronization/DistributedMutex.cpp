#include <zelko/synchronization/DistributedMutex.h>

#include <zelko/lang/ExceptionPtr.h>
#include <zelko/synchronization/Futex.h>
#include <zelko/synchronization/ParkingLot.h>
#include <zelko/synchronization/WaitOptions.h>

#include <cerrno>
#include <ctime>

#include <sched.h>

namespace zelko::detail {
namespace atomic_notification {
// Threads waiting for a change of an atomic word park here, keyed by the
// word's address.
ParkingLot<std::uint32_t> parkingLot;
} // namespace atomic_notification

namespace distributed_mutex {

namespace {
using Record = Waiter<>;

enum Status : std::uint64_t {
  kFresh = 0,
  kSpinning = 1,
  kGranted = 2,
  kSkipped = 3,
  kAboutToSleep = 4,
  kCombined = 7,
  kFreshCombine = 8,
  kCombineSpinning = 9,
  kCombineThrew = 10,
};

// sleepWord values.
constexpr std::uint32_t kAsleep = 5;
constexpr std::uint32_t kWakeUp = 2;

constexpr std::uint64_t kLocked = 1;
constexpr std::uint64_t kTimedWaiter = 2;

constexpr std::uint64_t kStampMask = (std::uint64_t(1) << 56) - 1;
// A published stamp older than this is taken for a waiter that is not
// running; a request that sees such a gap between its own passes starts
// publishing stamps.
constexpr std::uint64_t kFreshCycles = 200;
constexpr std::uint64_t kSpinCycles = 40000;
constexpr long kSpinSleepNanos = 500000;
// A request's first stamp: never stale, so a running requester is left
// alone unless the releaser is combining anyway.
constexpr std::uint64_t kNeverStale = 0xFFFFFFFFFFFFFF00ull;
// Releases after this many chain walks hand the lock to running requesters
// instead of running their sections, to bound one releaser's extra work.
constexpr int kCombineIterations = 3;

std::uint64_t tsc() noexcept {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

std::uint64_t stampNow() noexcept { return tsc() & kStampMask; }

Record* toRecord(std::uint64_t v) noexcept {
  return reinterpret_cast<Record*>(v & ~(kLocked | kTimedWaiter));
}

// Asks for the line in exclusive state: the releaser reads a record and
// then writes it, which would otherwise cost two transfers.
inline void prefetchForWrite(const Record* r) noexcept {
  if (r != nullptr) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(&r->status)));
#else
    __builtin_prefetch(&r->status, 1, 3);
#endif
  }
}

void sleepBriefly() noexcept {
  timespec ts{0, kSpinSleepNanos};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void wakeSleeper(Record* r) noexcept {
  auto* word = &r->sleepWord;
  word->store(kWakeUp, std::memory_order_release);
  // The record may be gone already (a spurious futex return lets its owner
  // leave); a private futex wake on a stale address only risks a spurious
  // wake-up, which every futex user tolerates.
  futexWake(word, 1);
}

void notifyTimedWaiter(const std::atomic<std::uint64_t>* state) noexcept {
  atomic_notification::parkingLot.unpark(
      state, [](std::uint32_t) { return UnparkControl::RemoveBreak; });
}

// Spins on the caller's own record until the releaser writes a final status:
// returns Granted, Combined, CombineThrew, or Skipped.
std::uint64_t spin(Record& rec, bool request) noexcept {
  const std::uint64_t kind = request ? kCombineSpinning : kSpinning;
  const std::uint64_t start = tsc();
  std::uint64_t prev = start;
  bool publish = !request;
  bool first = true;
  while (true) {
    const std::uint64_t now = tsc();
    const bool longWait = now - start >= kSpinCycles;
    const std::uint64_t stamp = longWait ? 0 : (now & kStampMask);
    std::uint64_t seen;
    if (request && first) {
      seen = rec.status.exchange(kNeverStale | kind, std::memory_order_acq_rel);
      first = false;
    } else {
      if (!publish && now - prev >= kFreshCycles) {
        // We were not running for a while: let releasers see it from now on.
        publish = true;
      }
      seen = publish ? rec.status.exchange((stamp << 8) | kind, std::memory_order_acq_rel)
                     : rec.status.load(std::memory_order_acquire);
    }
    prev = now;
    const std::uint64_t code = seen & 0xff;
    if (code == kGranted || code == kSkipped || code == kCombined || code == kCombineThrew) {
      return code;
    }
    if (!longWait) {
      asm_pause();
    } else {
      sleepBriefly();
    }
  }
}

// Walks from `rec` towards older records until `stop`: runs requests, skips
// or parks waiters that are not running and hands the lock to the first
// running one. True when the lock was handed on; `list` is the sleeper list,
// which goes with the lock.
bool wake(Record* rec, std::uint64_t stop, Record*& list, int iteration) noexcept {
  while (rec != nullptr) {
    // The waiter stores its link right after it swapped itself into the
    // word; wait for it rather than read a link that is not there yet.
    std::uint64_t d = rec->displaced.load(std::memory_order_acquire);
    for (unsigned n = 0; d == 0; ++n) {
      if (n < 1024) {
        asm_pause();
      } else {
        ::sched_yield();
      }
      d = rec->displaced.load(std::memory_order_acquire);
    }
    // The walk is a pointer chase: ask for the next record's line now, so
    // its transfer overlaps the work on this one.
    if (d != stop) {
      prefetchForWrite(toRecord(d));
    }
    // Clock first: a stamp published while the status line travels to us
    // then never looks older than it is.
    const std::uint64_t now = stampNow();
    const std::uint64_t s = rec->status.load(std::memory_order_acquire);
    const std::uint64_t code = s & 0xff;
    const bool stale = now > (s >> 8) + kFreshCycles;

    bool toSleeper = false;
    if (code == kCombineSpinning && (iteration < kCombineIterations || stale)) {
      Request r = rec->request;
      std::exception_ptr error;
      try {
        r.call(r.ctx);
      } catch (...) {
        error = zelko::current_exception();
      }
      // Published only after the handler ended, so the exception's last
      // reference is the requester's and we never touch the object again.
      if (error) {
        rec->error = std::move(error);
        rec->status.store(kCombineThrew, std::memory_order_release);
      } else {
        rec->status.store(kCombined, std::memory_order_release);
      }
    } else if (code == kAboutToSleep) {
      toSleeper = true;
    } else if (s == kFresh || s == kFreshCombine || !stale) {
      rec->stopMarker = stop;
      rec->sleepers = reinterpret_cast<std::uint64_t>(list);
      rec->sleepWord.store(0, std::memory_order_relaxed);
      rec->status.store(kGranted, std::memory_order_release);
      list = nullptr;
      return true;
    } else {
      rec->status.store(kSkipped, std::memory_order_release);
    }

    if (toSleeper) {
      rec->stopMarker = stop;
      rec->sleepers = reinterpret_cast<std::uint64_t>(list);
      if (rec->sleepWord.exchange(kAsleep, std::memory_order_acq_rel) != kAsleep) {
        // Not asleep yet: it finds our mark at its sleep step and takes the
        // lock with the list we wrote.
        list = nullptr;
        return true;
      }
      rec->displaced.store(reinterpret_cast<std::uint64_t>(list), std::memory_order_relaxed);
      list = rec;
    }

    if (d == stop) {
      return false;
    }
    rec = toRecord(d);
  }
  return false;
}

} // namespace

DistributedMutexStateProxy DistributedMutexImpl::tryLockImpl() noexcept {
  DistributedMutexStateProxy p;
  std::uint64_t zero = 0;
  if (state_.compare_exchange_strong(zero, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
    p.expected_ = kLocked;
  }
  return p;
}

DistributedMutexStateProxy DistributedMutexImpl::tryLockUntilImpl(
    std::chrono::steady_clock::time_point deadline) {
  DistributedMutexStateProxy p;
  bool woken = false;
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (true) {
    if (s == 0) {
      if (state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        p.expected_ = kLocked;
        // Other timed waiters may share the notification that woke us:
        // pass one on when we release.
        p.timedWaiters_ = woken;
        return p;
      }
      continue;
    }
    if (!(s & kTimedWaiter)) {
      if (!state_.compare_exchange_weak(s, s | kTimedWaiter, std::memory_order_relaxed)) {
        continue;
      }
      s |= kTimedWaiter;
    }
    // Whoever clears the mark notifies one thread parked here, after it
    // cleared it; the check under the bucket lock closes the gap.
    auto r = atomic_notification::parkingLot.park_until(
        &state_, 0u, [&] { return state_.load(std::memory_order_relaxed) == s; }, [] {}, deadline);
    if (r == ParkResult::Woken) {
      woken = true;
    } else if (r == ParkResult::TimedOut || std::chrono::steady_clock::now() >= deadline) {
      if (woken) {
        notifyTimedWaiter(&state_);
      }
      return p;
    }
    s = state_.load(std::memory_order_relaxed);
  }
}

DistributedMutexStateProxy DistributedMutexImpl::lockImpl(Request* request) {
  DistributedMutexStateProxy p;
  if (request == nullptr && (state_.fetch_or(kLocked, std::memory_order_acquire) & kLocked) == 0) {
    p.expected_ = kLocked;
    return p;
  }

  Record rec;
  const std::uint64_t self = reinterpret_cast<std::uint64_t>(&rec) | kLocked;
  bool sleepMode = false;
  bool timed = false;
  // A sleeper we were told to wake; it carries the rest of its list.
  Record* carried = nullptr;
  std::uint64_t outcome = kGranted;

  while (true) {
    rec.status.store(sleepMode ? kAboutToSleep : (request ? kFreshCombine : kFresh), std::memory_order_relaxed);
    rec.displaced.store(0, std::memory_order_relaxed);
    rec.stopMarker = 0;
    rec.sleepers = 0;
    rec.sleepWord.store(0, std::memory_order_relaxed);
    rec.request = request ? *request : Request{};
    rec.error = nullptr;

    std::uint64_t old = state_.exchange(self, std::memory_order_acq_rel);
    if (old & kTimedWaiter) {
      timed = true;
      old &= ~kTimedWaiter;
    }
    rec.displaced.store(old, std::memory_order_release);
    if (old == 0) {
      p.expected_ = self;
      p.timedWaiters_ = timed;
      p.wakeOnUnlock_ = carried;
      return p;
    }

    if (!sleepMode) {
      outcome = spin(rec, request != nullptr);
      if (outcome == kSkipped) {
        sleepMode = true;
        continue;
      }
      break;
    }

    const std::uint32_t w = rec.sleepWord.exchange(kAsleep, std::memory_order_acq_rel);
    if (w == kAsleep) {
      outcome = kGranted;
      break;
    }
    if (w != kWakeUp) {
      if (carried != nullptr) {
        // Going to sleep for who knows how long: do not hold the next
        // sleeper back meanwhile.
        wakeSleeper(carried);
        carried = nullptr;
      }
      while (rec.sleepWord.load(std::memory_order_acquire) != kWakeUp) {
        futexWait(&rec.sleepWord, kAsleep);
      }
    } else if (carried != nullptr) {
      wakeSleeper(carried);
    }
    carried = toRecord(rec.displaced.load(std::memory_order_acquire));
    sleepMode = false;
  }

  if (outcome == kCombined || outcome == kCombineThrew) {
    // We never held the lock, so no unlock will pass these on.
    if (carried != nullptr) {
      wakeSleeper(carried);
    }
    if (timed) {
      notifyTimedWaiter(&state_);
    }
    if (outcome == kCombineThrew) {
      std::rethrow_exception(rec.error);
    }
    p.combined_ = true;
    return p;
  }

  const std::uint64_t d = rec.displaced.load(std::memory_order_relaxed);
  if (d == rec.stopMarker) {
    p.expected_ = kLocked;
  } else {
    p.next_ = toRecord(d);
    p.expected_ = self;
  }
  p.timedWaiters_ = timed;
  p.stopMarker_ = rec.stopMarker;
  p.sleepers_ = toRecord(rec.sleepers);
  p.wakeOnUnlock_ = carried;
  return p;
}

void DistributedMutexImpl::unlockImpl(const DistributedMutexStateProxy& proxy) noexcept {
  if (proxy.combined_ || proxy.expected_ == 0) {
    return;
  }
  Record* list = proxy.sleepers_;
  bool timed = proxy.timedWaiters_;
  std::uint64_t expected = proxy.expected_;
  bool handed = false;

  if (proxy.next_ != nullptr) {
    handed = wake(proxy.next_, proxy.stopMarker_, list, 0);
    expected = kLocked;
  }
  if (!handed) {
    std::uint64_t seen = expected;
    if (!state_.compare_exchange_strong(seen, 0, std::memory_order_release, std::memory_order_relaxed)) {
      for (int i = 0;;) {
        if (seen == (expected | kTimedWaiter)) {
          timed = true;
          if (state_.compare_exchange_strong(seen, 0, std::memory_order_release, std::memory_order_relaxed)) {
            break;
          }
          continue;
        }
        // New waiters arrived: take their chain, leaving the lock held.
        std::uint64_t top = state_.exchange(kLocked, std::memory_order_acq_rel);
        if (top & kTimedWaiter) {
          timed = true;
          top &= ~kTimedWaiter;
        }
        if (top != expected && wake(toRecord(top), expected, list, i)) {
          handed = true;
          break;
        }
        expected = kLocked;
        ++i;
        seen = kLocked;
        if (state_.compare_exchange_strong(seen, 0, std::memory_order_release, std::memory_order_relaxed)) {
          break;
        }
      }
    }
    if (!handed && list != nullptr) {
      // The lock is free: start the sleepers; each woken one carries the
      // rest of the list and wakes the next when it releases or sleeps.
      wakeSleeper(list);
    }
  }
  if (proxy.wakeOnUnlock_ != nullptr) {
    wakeSleeper(proxy.wakeOnUnlock_);
  }
  if (timed) {
    notifyTimedWaiter(&state_);
  }
}

} // namespace distributed_mutex
} // namespace zelko::detail

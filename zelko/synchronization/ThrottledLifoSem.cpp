#include <zelko/synchronization/ThrottledLifoSem.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace zelko {

ThrottledLifoSem::~ThrottledLifoSem() {
  while (popBack() != nullptr) {
  }
}

void ThrottledLifoSem::pushBack(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->linked = true;
  ++size_;
}

void ThrottledLifoSem::unlink(Waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->linked = false;
  --size_;
}

ThrottledLifoSem::Waiter* ThrottledLifoSem::popBack() {
  Waiter* w = tail_;
  if (w) {
    unlink(w);
  }
  return w;
}

bool ThrottledLifoSem::post() {
  uint64_t old = state_.load(std::memory_order_relaxed);
  while (true) {
    uint64_t c = count(old);
    uint64_t nc = c == kCountMask ? c : c + 1;
    uint64_t ns = (old & ~kCountMask) | nc;
    if (state_.compare_exchange_weak(old, ns, std::memory_order_acq_rel)) {
      break;
    }
  }
  if (waiters(old) != 0 && !(old & kWakingBit)) {
    maybeStartWakingChain();
  }
  return uint64_t(count(old)) + 1 <= waiters(old);
}

void ThrottledLifoSem::maybeStartWakingChain() {
  Waiter* w = mutex_.lock_combine([&]() -> Waiter* {
    if (size_ == 0) {
      return nullptr;
    }
    uint64_t s = state_.load(std::memory_order_acquire);
    while (true) {
      if ((s & kWakingBit) || count(s) == 0) {
        return nullptr;
      }
      if (state_.compare_exchange_weak(s, s | kWakingBit, std::memory_order_acq_rel)) {
        break;
      }
    }
    return popBack();
  });
  if (w) {
    w->wakeup.post();
  }
}

bool ThrottledLifoSem::try_wait_until(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt) {
  if (try_wait()) {
    return true;
  }
  state_.fetch_add(kWaiterIncr, std::memory_order_acq_rel);
  auto tryTake = [&] {
    uint64_t s = state_.load(std::memory_order_acquire);
    while (count(s) != 0) {
      if (state_.compare_exchange_weak(s, s - kWaiterIncr - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  };
  auto finalAttempt = [&] {
    uint64_t s = state_.load(std::memory_order_acquire);
    while (true) {
      uint64_t take = count(s) != 0 ? 1 : 0;
      if (state_.compare_exchange_weak(s, s - kWaiterIncr - take, std::memory_order_acq_rel)) {
        return take != 0;
      }
    }
  };
  if (opt.spin_max() <= std::chrono::nanoseconds::zero()) {
    return tryWaitUntilSlow(deadline);
  }
  if (tryTake()) {
    return true;
  }
  if (deadline == std::chrono::steady_clock::time_point::min()) {
    return finalAttempt();
  }
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (tryTake()) {
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return finalAttempt();
    }
    start = std::min(start, now);
    if (now >= start + opt.spin_max()) {
      return tryWaitUntilSlow(deadline);
    }
    detail::asm_pause();
  }
}

bool ThrottledLifoSem::tryWaitUntilSlow(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  bool woken = false;
  while (true) {
    std::optional<Waiter> waiter;
    mutex_.lock_combine([&] {
      uint64_t s = state_.load(std::memory_order_acquire);
      bool enqueue;
      if (woken) {
        enqueue = false;
        while (count(s) == 0) {
          if (state_.compare_exchange_weak(s, s & ~kWakingBit, std::memory_order_acq_rel)) {
            enqueue = true;
            break;
          }
        }
      } else {
        enqueue = true;
        while (!(s & kWakingBit) && count(s) != 0) {
          if (state_.compare_exchange_weak(s, s | kWakingBit, std::memory_order_acq_rel)) {
            enqueue = false;
            break;
          }
        }
      }
      if (enqueue) {
        waiter.emplace();
        pushBack(&*waiter);
      }
    });

    if (waiter) {
      if (!waiter->wakeup.try_wait_until(deadline, WaitOptions().spin_max(std::chrono::nanoseconds(0)))) {
        bool removed = mutex_.lock_combine([&] {
          if (!waiter->linked) {
            return false;
          }
          unlink(&*waiter);
          return true;
        });
        if (removed) {
          uint64_t s = state_.load(std::memory_order_acquire);
          while (true) {
            uint64_t take = count(s) != 0 ? 1 : 0;
            if (state_.compare_exchange_weak(s, s - kWaiterIncr - take, std::memory_order_acq_rel)) {
              return take != 0;
            }
          }
        }
        waiter->wakeup.wait(WaitOptions().spin_max(std::chrono::nanoseconds(2000)));
      }
    }

    // This thread now holds the waking role: space wake-ups out.
    auto now = Clock::now();
    auto sleep = std::min<Clock::duration>(deadline - now, lastWakeTime_ + minWakeInterval_ - now);
    if (sleep > Clock::duration::zero()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      lastWakeTime_ = now + sleep;
    } else {
      lastWakeTime_ = now;
    }

    bool result;
    now = Clock::now();
    uint64_t s = state_.load(std::memory_order_acquire);
    if (now < deadline) {
      bool taken = false;
      while (count(s) != 0) {
        if (state_.compare_exchange_weak(s, s - kWaiterIncr - 1, std::memory_order_acq_rel)) {
          taken = true;
          break;
        }
      }
      if (!taken) {
        woken = true;
        continue;
      }
      result = true;
    } else {
      while (true) {
        uint64_t take = count(s) != 0 ? 1 : 0;
        if (state_.compare_exchange_weak(s, s - kWaiterIncr - take, std::memory_order_acq_rel)) {
          result = take != 0;
          break;
        }
      }
    }

    Waiter* next = mutex_.lock_combine([&]() -> Waiter* {
      uint64_t st = state_.load(std::memory_order_acquire);
      while (true) {
        if (size_ != 0 && count(st) != 0) {
          return popBack();
        }
        // Compared against the whole word: a post landing in between makes
        // this fail, so its permit is not left without a waker.
        if (state_.compare_exchange_weak(st, st & ~kWakingBit, std::memory_order_acq_rel)) {
          return nullptr;
        }
      }
    });
    if (next) {
      next->wakeup.post();
    }
    return result;
  }
}

} // namespace zelko

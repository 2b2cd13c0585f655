#include <zelko/experimental/TLRefCount.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <zelko/synchronization/AsymmetricThreadFence.h>

namespace zelko {

class TLRefCount::LocalRefCount {
 public:
  explicit LocalRefCount(TLRefCount& refCount) : refCount_(refCount) {
    std::lock_guard g(refCount_.globalMutex_);
    collectGuard_ = refCount_.collectGuard_;
  }

  // At thread exit, or when the owner goes: fold this thread's count in.
  ~LocalRefCount() { collect(); }

  bool update(Int delta) {
    if (refCount_.state_.load(std::memory_order_acquire) != State::LOCAL) {
      return false;
    }
    // Announce the write, then look at the mode again: a switch that began
    // meanwhile either collects this write or makes us redo it globally.
    // The light fence pairs with the switch's heavy one: either the switch
    // sees inUpdate and the new count, or this thread sees the new mode.
    Int count = count_.load(std::memory_order_relaxed) + delta;
    inUpdate_.store(true, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    asymmetric_thread_fence_light(std::memory_order_seq_cst);
    if (refCount_.state_.load(std::memory_order_relaxed) == State::LOCAL) {
      inUpdate_.store(false, std::memory_order_release);
      return true;
    }
    std::unique_lock lock(collectMutex_);
    if (collectGuard_ || collectCount_ == count) {
      inUpdate_.store(false, std::memory_order_release);
      return true;
    }
    lock.unlock();
    inUpdate_.store(false, std::memory_order_release);
    return false;
  }

  void collect() {
    {
      std::lock_guard lock(collectMutex_);
      if (!collectGuard_) {
        return;
      }
      collectCount_ = count_.load(std::memory_order_relaxed);
      refCount_.globalCount_.fetch_add(collectCount_, std::memory_order_acq_rel);
      collectGuard_.reset();
    }
    int spins = 0;
    while (inUpdate_.load(std::memory_order_acquire)) {
      if (++spins < 4096) {
        __builtin_ia32_pause();
      } else {
        timespec ts{0, 500000};
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
      }
    }
  }

 private:
  std::atomic<Int> count_{0};
  std::atomic<bool> inUpdate_{false};
  TLRefCount& refCount_;
  std::mutex collectMutex_;
  Int collectCount_{0};
  std::shared_ptr<void> collectGuard_;
};

TLRefCount::TLRefCount()
    : collectGuard_(this, [](void*) {}), localCount_([this] { return LocalRefCount(*this); }) {}

TLRefCount::Int TLRefCount::operator++() noexcept {
  if (localCount_->update(1)) {
    return 42;
  }
  return globalUpdate(true);
}

TLRefCount::Int TLRefCount::operator--() noexcept {
  if (localCount_->update(-1)) {
    return 42;
  }
  return globalUpdate(false);
}

TLRefCount::Int TLRefCount::globalUpdate(bool increment) {
  if (state_.load(std::memory_order_acquire) == State::GLOBAL_TRANSITION) {
    std::lock_guard g(globalMutex_);
  }
  if (!increment) {
    return globalCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
  Int v = globalCount_.load(std::memory_order_acquire);
  while (true) {
    if (v == 0) {
      return 0;
    }
    if (globalCount_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
      return v + 1;
    }
  }
}

namespace detail {

void tlRefCountUseGlobal(TLRefCount* const* rcs, size_t n) {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (size_t i = 0; i < n; ++i) {
    locks.emplace_back(rcs[i]->globalMutex_);
    rcs[i]->state_.exchange(TLRefCount::State::GLOBAL_TRANSITION, std::memory_order_acq_rel);
  }
  // One fence for every count: each thread's later updates see the new
  // modes, and each update it already made is visible to the collection.
  asymmetric_thread_fence_heavy(std::memory_order_seq_cst);
  for (size_t i = 0; i < n; ++i) {
    rcs[i]->switchToGlobalLocked();
  }
}

} // namespace detail

void TLRefCount::switchToGlobalLocked() {
  std::weak_ptr<void> weak = collectGuard_;
  collectGuard_.reset();
  if (!weak.expired()) {
    auto accessor = localCount_.accessAllThreads();
    for (auto& local : accessor) {
      local.collect();
    }
  }
  state_.exchange(State::GLOBAL, std::memory_order_acq_rel);
}

} // namespace zelko

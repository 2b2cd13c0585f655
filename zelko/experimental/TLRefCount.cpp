#include <zelko/experimental/TLRefCount.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_map>

namespace zelko {

// Every thread's local count of one TLRefCount; shared with the threads so
// that an owner that dies first leaves them harmlessly orphaned.
struct TLRefCount::Control {
  std::mutex mutex;                         // guards owner and locals
  TLRefCount* owner;
  std::vector<LocalRefCount*> locals;
  explicit Control(TLRefCount* o) : owner(o) {}
};

class TLRefCount::LocalRefCount {
 public:
  LocalRefCount(TLRefCount& refCount, std::shared_ptr<Control> control)
      : refCount_(refCount), control_(std::move(control)) {
    std::lock_guard g(refCount_.globalMutex_);
    collectGuard_ = refCount_.collectGuard_;
  }

  ~LocalRefCount() {
    std::lock_guard g(control_->mutex);
    if (control_->owner != nullptr) {
      collect();
      auto& v = control_->locals;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
  }

  bool update(Int delta) {
    if (refCount_.state_.load(std::memory_order_acquire) != State::LOCAL) {
      return false;
    }
    // Announce the write, then look at the mode again: a switch that began
    // meanwhile either collects this write or makes us redo it globally.
    Int count = count_.load(std::memory_order_relaxed) + delta;
    inUpdate_.store(true, std::memory_order_seq_cst);
    count_.store(count, std::memory_order_seq_cst);
    if (refCount_.state_.load(std::memory_order_seq_cst) == State::LOCAL) {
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
      collectCount_ = count_.load(std::memory_order_seq_cst);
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
  std::shared_ptr<Control> control_;
};

namespace {
std::atomic<uint64_t> gNextId{1};
} // namespace

TLRefCount::TLRefCount()
    : collectGuard_(this, [](void*) {}),
      control_(std::make_shared<Control>(this)),
      id_(gNextId.fetch_add(1, std::memory_order_relaxed)) {}

TLRefCount::~TLRefCount() noexcept {
  std::lock_guard g(control_->mutex);
  control_->owner = nullptr;
  control_->locals.clear();
}

TLRefCount::LocalRefCount& TLRefCount::local() {
  // This thread's local counts by owner id (ids are never reused).
  static thread_local std::unordered_map<uint64_t, std::unique_ptr<LocalRefCount>> tLocals;
  auto it = tLocals.find(id_);
  if (it != tLocals.end()) {
    return *it->second;
  }
  auto lrc = std::make_unique<LocalRefCount>(*this, control_);
  {
    std::lock_guard g(control_->mutex);
    control_->locals.push_back(lrc.get());
  }
  return *tLocals.emplace(id_, std::move(lrc)).first->second;
}

TLRefCount::Int TLRefCount::operator++() noexcept {
  if (local().update(1)) {
    return 42;
  }
  return globalUpdate(true);
}

TLRefCount::Int TLRefCount::operator--() noexcept {
  if (local().update(-1)) {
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
    rcs[i]->state_.store(TLRefCount::State::GLOBAL_TRANSITION, std::memory_order_seq_cst);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < n; ++i) {
    rcs[i]->switchToGlobalLocked();
  }
}

} // namespace detail

void TLRefCount::switchToGlobalLocked() {
  std::weak_ptr<void> weak = collectGuard_;
  collectGuard_.reset();
  if (!weak.expired()) {
    std::vector<LocalRefCount*> locals;
    {
      std::lock_guard g(control_->mutex);
      locals = control_->locals;
      for (LocalRefCount* l : locals) {
        l->collect();
      }
    }
  }
  state_.store(State::GLOBAL, std::memory_order_seq_cst);
}

} // namespace zelko

#include <zelko/CancellationToken.h>

#include <time.h>

#include <cerrno>
#include <new>

namespace zelko {
namespace detail {

namespace {

constexpr unsigned kSpinsBeforeSleep = 4096;

inline void pause() noexcept {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// One step of the lock and completion waits: pauses first, then sleeps of
// half a millisecond (restarted when a signal cuts one short).
void backoff(unsigned& spins) noexcept {
  if (spins < kSpinsBeforeSleep) {
    ++spins;
    pause();
    return;
  }
  timespec ts{0, 500000};
  while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

} // namespace

void CancellationStateTokenDeleter::operator()(CancellationState* state) const noexcept {
  state->removeTokenReference();
}
void CancellationStateSourceDeleter::operator()(CancellationState* state) const noexcept {
  state->removeSourceReference();
}

CancellationState::~CancellationState() = default;

CancellationStateSourcePtr CancellationState::create() {
  struct Plain : CancellationState {
    Plain() noexcept : CancellationState(kSourceReferenceCountIncrement) {}
  };
  return CancellationStateSourcePtr(new Plain());
}

CancellationStateTokenPtr CancellationState::addTokenReference() noexcept {
  stateWord_.fetch_add(kTokenReferenceCountIncrement, std::memory_order_relaxed);
  return CancellationStateTokenPtr(this);
}

void CancellationState::removeTokenReference() noexcept {
  auto const old = stateWord_.fetch_sub(kTokenReferenceCountIncrement, std::memory_order_acq_rel);
  if (old < 2 * kTokenReferenceCountIncrement) {
    destroy();
  }
}

CancellationStateSourcePtr CancellationState::addSourceReference() noexcept {
  stateWord_.fetch_add(kSourceReferenceCountIncrement, std::memory_order_relaxed);
  return CancellationStateSourcePtr(this);
}

void CancellationState::removeSourceReference() noexcept {
  auto const old = stateWord_.fetch_sub(kSourceReferenceCountIncrement, std::memory_order_acq_rel);
  if (old < kSourceReferenceCountIncrement + kTokenReferenceCountIncrement) {
    destroy();
  }
}

void CancellationState::destroy() noexcept {
  if ((stateWord_.load(std::memory_order_relaxed) & kMergingFlag) != 0) {
    static_cast<MergingCancellationState*>(this)->destroy();
  } else {
    delete this;
  }
}

std::uint64_t CancellationState::waitWhileLocked(unsigned& spins) const noexcept {
  auto state = stateWord_.load(std::memory_order_acquire);
  while ((state & kLockedFlag) != 0) {
    backoff(spins);
    state = stateWord_.load(std::memory_order_acquire);
  }
  return state;
}

void CancellationState::lock() noexcept {
  unsigned spins = 0;
  auto state = stateWord_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kLockedFlag) != 0) {
      state = waitWhileLocked(spins);
      continue;
    }
    if (stateWord_.compare_exchange_weak(state, state | kLockedFlag, std::memory_order_acquire)) {
      return;
    }
  }
}

void CancellationState::unlock() noexcept {
  stateWord_.fetch_sub(kLockedFlag, std::memory_order_release);
}

void CancellationState::unlockAndIncrementTokenCount() noexcept {
  stateWord_.fetch_add(kTokenReferenceCountIncrement - kLockedFlag, std::memory_order_release);
}

void CancellationState::unlockAndDecrementTokenCount() noexcept {
  auto const old =
      stateWord_.fetch_sub(kLockedFlag + kTokenReferenceCountIncrement, std::memory_order_acq_rel);
  if (old < kLockedFlag + 2 * kTokenReferenceCountIncrement) {
    destroy();
  }
}

bool CancellationState::tryLockAndCancelUnlessCancelled() noexcept {
  unsigned spins = 0;
  auto state = stateWord_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCancellationRequestedFlag) != 0) {
      return false;
    }
    if ((state & kLockedFlag) != 0) {
      state = waitWhileLocked(spins);
      continue;
    }
    if (stateWord_.compare_exchange_weak(
            state, state | kLockedFlag | kCancellationRequestedFlag, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

bool CancellationState::tryAddCallback(CancellationCallback* callback, bool incrementRefCountIfSuccessful) noexcept {
  unsigned spins = 0;
  auto state = stateWord_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCancellationRequestedFlag) != 0) {
      callback->invoke();
      return false;
    }
    if (!canBeCancelled(state)) {
      return false;
    }
    if ((state & kLockedFlag) != 0) {
      state = waitWhileLocked(spins);
      continue;
    }
    if (stateWord_.compare_exchange_weak(state, state | kLockedFlag, std::memory_order_acquire)) {
      break;
    }
  }
  callback->next_ = firstCallback_;
  if (firstCallback_ != nullptr) {
    firstCallback_->backLink_ = &callback->next_;
  }
  callback->backLink_ = &firstCallback_;
  firstCallback_ = callback;
  if (incrementRefCountIfSuccessful) {
    unlockAndIncrementTokenCount();
  } else {
    unlock();
  }
  return true;
}

void CancellationState::removeCallback(CancellationCallback* callback) noexcept {
  lock();
  if (callback->backLink_ != nullptr) {
    *callback->backLink_ = callback->next_;
    if (callback->next_ != nullptr) {
      callback->next_->backLink_ = callback->backLink_;
    }
    unlockAndDecrementTokenCount();
    return;
  }
  unlock();
  // The canceller took it off the list: its function runs or has run.
  if (cancellingThread_ == std::this_thread::get_id()) {
    // Removed from inside its own function: the canceller must not touch it.
    if (callback->removedDuringRunFlag_ != nullptr) {
      *callback->removedDuringRunFlag_ = true;
    }
  } else {
    unsigned spins = 0;
    while (!callback->runCompleted_.load(std::memory_order_acquire)) {
      backoff(spins);
    }
  }
  removeTokenReference();
}

bool CancellationState::requestCancellation() noexcept {
  if (!tryLockAndCancelUnlessCancelled()) {
    return true;
  }
  cancellingThread_ = std::this_thread::get_id();
  while (firstCallback_ != nullptr) {
    CancellationCallback* callback = firstCallback_;
    firstCallback_ = callback->next_;
    bool const anyMore = firstCallback_ != nullptr;
    if (anyMore) {
      firstCallback_->backLink_ = &firstCallback_;
    }
    callback->backLink_ = nullptr;
    unlock();

    bool removedDuringRun = false;
    callback->removedDuringRunFlag_ = &removedDuringRun;
    callback->invoke();
    if (!removedDuringRun) {
      callback->removedDuringRunFlag_ = nullptr;
      callback->runCompleted_.store(true, std::memory_order_release);
    }
    if (!anyMore) {
      // No callback can be added once cancellation is asked for.
      return false;
    }
    lock();
  }
  unlock();
  return false;
}

// ---- merging ----

MergingCancellationState::MergingCancellationState(std::size_t) noexcept
    : CancellationState(kMergingFlag + kTokenReferenceCountIncrement), callbacksEnd_(callbacks()) {}

namespace {
// The callback records follow the header in the same block.
constexpr std::size_t kRecordsOffset =
    (sizeof(MergingCancellationState) + alignof(CancellationCallback) - 1) / alignof(CancellationCallback) *
    alignof(CancellationCallback);
} // namespace

CancellationCallback* MergingCancellationState::callbacks() noexcept {
  return reinterpret_cast<CancellationCallback*>(reinterpret_cast<char*>(this) + kRecordsOffset);
}

MergingCancellationState::~MergingCancellationState() {
  CancellationCallback* const first = callbacks();
  for (CancellationCallback* cb = callbacksEnd_; cb != first;) {
    --cb;
    if (cb->owner_ != nullptr) {
      cb->owner_->removeCallback(cb);
      cb->owner_ = nullptr;
    }
    cb->~CancellationCallback();
  }
}

MergingCancellationState* MergingCancellationState::allocate(std::size_t capacity) {
  static_assert(alignof(CancellationCallback) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* block = ::operator new(kRecordsOffset + capacity * sizeof(CancellationCallback));
  return ::new (block) MergingCancellationState(capacity);
}

void MergingCancellationState::destroy() noexcept {
  this->~MergingCancellationState();
  ::operator delete(static_cast<void*>(this));
}

void MergingCancellationState::addInput(CancellationToken const& token, bool move, CancellationToken* movedFrom) {
  auto* cb = ::new (static_cast<void*>(callbacksEnd_)) CancellationCallback();
  ++callbacksEnd_;
  cb->action_ = [this] { requestCancellation(); };
  CancellationState* input = token.state_.get();
  if (input != nullptr && input->tryAddCallback(cb, !move)) {
    cb->owner_ = input;
    if (move) {
      (void)movedFrom->state_.release(); // its reference now belongs to the record
    }
  }
}

CancellationStateTokenPtr MergingCancellationState::createCopy(
    std::size_t count, CancellationToken const* const* tokens) {
  return createCopyMove(count, tokens, 0, nullptr);
}

CancellationStateTokenPtr MergingCancellationState::createMove(std::size_t count, CancellationToken* const* tokens) {
  return createCopyMove(0, nullptr, count, tokens);
}

CancellationStateTokenPtr MergingCancellationState::createCopyMove(
    std::size_t copyCount,
    CancellationToken const* const* copied,
    std::size_t moveCount,
    CancellationToken* const* moved) {
  MergingCancellationState* state = allocate(copyCount + moveCount);
  CancellationStateTokenPtr owner(state); // holds the initial token reference
  for (std::size_t i = 0; i < copyCount; ++i) {
    state->addInput(*copied[i], false, nullptr);
  }
  for (std::size_t i = 0; i < moveCount; ++i) {
    state->addInput(*moved[i], true, moved[i]);
  }
  return owner;
}

} // namespace detail

CancellationToken::CancellationToken(CancellationToken const& other) noexcept
    : state_(other.state_ ? other.state_->addTokenReference() : nullptr) {}

CancellationToken& CancellationToken::operator=(CancellationToken const& other) noexcept {
  if (state_ != other.state_) {
    state_ = other.state_ ? other.state_->addTokenReference() : nullptr;
  }
  return *this;
}

CancellationSource::CancellationSource() : state_(detail::CancellationState::create()) {}

CancellationSource::CancellationSource(CancellationSource const& other) noexcept
    : state_(other.state_ ? other.state_->addSourceReference() : nullptr) {}

CancellationSource& CancellationSource::operator=(CancellationSource const& other) noexcept {
  if (state_ != other.state_) {
    state_ = other.state_ ? other.state_->addSourceReference() : nullptr;
  }
  return *this;
}

CancellationToken CancellationSource::getToken() const noexcept {
  return state_ ? CancellationToken(state_->addTokenReference()) : CancellationToken();
}

CancellationCallback::~CancellationCallback() {
  if (owner_ != nullptr) {
    owner_->removeCallback(this);
  }
}

} // namespace zelko

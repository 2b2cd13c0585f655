// Reader-writer lock in one 32-bit word, with deferred readers.
//
// Readers that arrive while another reader holds the lock record their lock
// in a process-wide array of slots chosen by CPU instead of writing the
// shared word, so concurrent readers on different CPUs touch different cache
// lines. A writer switches deferral off, moves deferred locks of its mutex
// back into the word and waits for the count to drain. An upgrade mode (one
// holder, compatible with readers) can become exclusive without releasing.
//
//   zelko::SharedMutex m;
//   { std::unique_lock<zelko::SharedMutex> w(m); ... }
//   { std::shared_lock<zelko::SharedMutex> r(m); ... }   // keeps a token
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <type_traits>

#include <zelko/concurrency/CacheLocality.h>
#include <zelko/synchronization/Futex.h>

namespace zelko {

struct SharedMutexToken {
  enum class State : std::uint16_t {
    TokenEmpty = 0,    // no lock recorded
    TokenShared = 1,   // a shared lock whose place is not recorded
    TokenInline = 2,   // counted in the state word
    TokenDeferred = 3, // held in slot `slot_`
  };

  State state_{State::TokenEmpty};
  std::uint16_t slot_{0};

  constexpr SharedMutexToken() = default;
  explicit operator bool() const { return state_ != State::TokenEmpty; }
};

struct SharedMutexPolicyDefault {
  static constexpr bool kSuppressTsanAnnotations = false;
};

namespace shared_mutex_detail {

struct PolicySuppressTSAN : SharedMutexPolicyDefault {
  static constexpr bool kSuppressTsanAnnotations = true;
};

// Number of deferred-reader slots in use: 2 x the CPU count rounded up to a
// power of two, at most 512. Shared by every instantiation.
extern std::atomic<std::uint32_t> gMaxDeferredReaders;
std::uint32_t getMaxDeferredReadersSlow(std::atomic<std::uint32_t>& cache);
inline std::uint32_t getMaxDeferredReaders() {
  auto v = gMaxDeferredReaders.load(std::memory_order_relaxed);
  return v != 0 ? v : getMaxDeferredReadersSlow(gMaxDeferredReaders);
}

// getrusage(RUSAGE_THREAD).ru_nivcsw, or 0 on failure.
long getCurrentThreadInvoluntaryContextSwitchCount();

[[noreturn]] void throwOperationNotPermitted();
[[noreturn]] void throwDeadlockWouldOccur();

// No-op: this build carries no sanitizer lock annotations.
inline std::unique_lock<std::mutex> annotationGuard(void*) {
  return std::unique_lock<std::mutex>();
}

inline std::uint64_t rdtsc() {
  return __builtin_ia32_rdtsc();
}
inline void pause() {
  __builtin_ia32_pause();
}

} // namespace shared_mutex_detail

template <
    bool ReaderPriority,
    typename Tag_ = void,
    template <typename> class Atom = std::atomic,
    typename Policy = SharedMutexPolicyDefault>
class SharedMutexImpl {
 public:
  static constexpr bool kReaderPriority = ReaderPriority;
  static constexpr bool AnnotateForThreadSanitizer = false;
  using Token = SharedMutexToken;

  class ReadHolder;
  class UpgradeHolder;
  class WriteHolder;

  constexpr SharedMutexImpl() noexcept : state_(0) {}
  SharedMutexImpl(const SharedMutexImpl&) = delete;
  SharedMutexImpl(SharedMutexImpl&&) = delete;
  SharedMutexImpl& operator=(const SharedMutexImpl&) = delete;
  SharedMutexImpl& operator=(SharedMutexImpl&&) = delete;

  // Only legal when no lock is held; frees tokenless slots still naming it.
  ~SharedMutexImpl() {
    auto state = state_.load(std::memory_order_relaxed);
    if ((state & kHasS) != 0) {
      cleanupTokenlessSharedDeferred(state);
    }
  }

  void lock() {
    WaitForever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasSolo)) == 0 &&
        state_.compare_exchange_strong(state, state | kHasE, std::memory_order_acquire)) {
      return;
    }
    (void)lockExclusiveImpl(state, kHasSolo, ctx);
  }

  bool try_lock() {
    WaitNever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasSolo)) == 0 &&
        state_.compare_exchange_strong(state, state | kHasE, std::memory_order_acquire)) {
      return true;
    }
    return lockExclusiveImpl(state, kHasSolo, ctx);
  }

  void unlock() {
    auto state = state_.fetch_and(~(kWaitingNotS | kPrevDefer | kHasE), std::memory_order_release) &
        ~(kWaitingNotS | kPrevDefer | kHasE);
    wakeRegisteredWaiters(state, kWaitingE | kWaitingU | kWaitingS);
  }

  void lock_shared() {
    WaitForever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasE)) == 0 &&
        state_.compare_exchange_strong(state, state + kIncrHasS, std::memory_order_acquire)) {
      return;
    }
    (void)lockSharedImpl(state, nullptr, ctx);
  }

  void lock_shared(Token& token) {
    WaitForever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasE)) == 0 &&
        state_.compare_exchange_strong(state, state + kIncrHasS, std::memory_order_acquire)) {
      token.state_ = Token::State::TokenInline;
      return;
    }
    (void)lockSharedImpl(state, &token, ctx);
  }

  bool try_lock_shared() {
    WaitNever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasE)) == 0 &&
        state_.compare_exchange_strong(state, state + kIncrHasS, std::memory_order_acquire)) {
      return true;
    }
    return lockSharedImpl(state, nullptr, ctx);
  }

  bool try_lock_shared(Token& token) {
    WaitNever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer | kHasE)) == 0 &&
        state_.compare_exchange_strong(state, state + kIncrHasS, std::memory_order_acquire)) {
      token.state_ = Token::State::TokenInline;
      return true;
    }
    return lockSharedImpl(state, &token, ctx);
  }

  void unlock_shared() {
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kMayDefer | kPrevDefer)) != 0 && tryUnlockTokenlessSharedDeferred()) {
      return;
    }
    unlockSharedInline();
  }

  // Releases by the token; the token itself is left as it was.
  void unlock_shared(Token& token) {
    if (token.state_ == Token::State::TokenDeferred && tryUnlockSharedDeferred(token.slot_)) {
      return;
    }
    if (token.state_ == Token::State::TokenShared) {
      unlock_shared();
      return;
    }
    unlockSharedInline();
  }

  // Turns a deferred token's lock into a tokenless one.
  void release_token(Token& token) {
    if (token.state_ == Token::State::TokenDeferred) {
      auto slotValue = tokenfulSlotValue();
      deferredReader(token.slot_)
          ->compare_exchange_strong(slotValue, tokenlessSlotValue(), std::memory_order_relaxed);
    }
  }

  void lock_upgrade() {
    WaitForever ctx;
    (void)lockUpgradeImpl(ctx);
  }

  bool try_lock_upgrade() {
    WaitNever ctx;
    return lockUpgradeImpl(ctx);
  }

  void unlock_upgrade() {
    auto state = state_.fetch_sub(kHasU, std::memory_order_acq_rel) - kHasU;
    wakeRegisteredWaiters(state, kWaitingE | kWaitingU);
  }

  void unlock_upgrade_and_lock() {
    WaitForever ctx;
    auto state = state_.load(std::memory_order_acquire);
    if ((state & (kHasS | kMayDefer)) == 0 &&
        state_.compare_exchange_strong(
            state, (state & ~kHasU) | kHasE, std::memory_order_acq_rel)) {
      return;
    }
    (void)lockExclusiveImpl(state, 0, ctx);
  }

  void unlock_upgrade_and_lock_shared() {
    auto state = state_.fetch_add(kIncrHasS - kHasU, std::memory_order_acq_rel) + (kIncrHasS - kHasU);
    wakeRegisteredWaiters(state, kWaitingE | kWaitingU);
  }

  void unlock_upgrade_and_lock_shared(Token& token) {
    unlock_upgrade_and_lock_shared();
    token.state_ = Token::State::TokenInline;
  }

  void unlock_and_lock_upgrade() {
    auto state = state_.load(std::memory_order_acquire);
    while (true) {
      auto after = (state & ~(kPrevDefer | kHasE | kWaitingNotS | kWaitingS)) + kHasU;
      if (state_.compare_exchange_strong(state, after, std::memory_order_acq_rel)) {
        if ((state & kWaitingS) != 0) {
          futexWakeAll(kWaitingS);
        }
        return;
      }
    }
  }

  void unlock_and_lock_shared() {
    auto state = state_.load(std::memory_order_acquire);
    while (true) {
      auto after = (state & ~(kWaitingAny | kPrevDefer | kHasE)) + kIncrHasS;
      if (state_.compare_exchange_strong(state, after, std::memory_order_acq_rel)) {
        if ((state & (kWaitingE | kWaitingU | kWaitingS)) != 0) {
          futexWakeAll(kWaitingE | kWaitingU | kWaitingS);
        }
        return;
      }
    }
  }

  void unlock_and_lock_shared(Token& token) {
    unlock_and_lock_shared();
    token.state_ = Token::State::TokenInline;
  }

  bool eligible_for_lock_elision() const {
    return (state_.load(std::memory_order_acquire) & (kHasS | kMayDefer | kHasE | kHasU)) == 0;
  }
  bool eligible_for_lock_upgrade_elision() const {
    return (state_.load(std::memory_order_acquire) & (kHasE | kHasU)) == 0;
  }
  bool eligible_for_lock_shared_elision() const {
    return (state_.load(std::memory_order_acquire) & kHasE) == 0;
  }

  // The raw state word, for diagnostics and tests.
  std::uint32_t stateWordForTesting() const { return state_.load(std::memory_order_acquire); }
  // How many active deferred slots currently name this mutex.
  std::uint32_t deferredSlotsForTesting() const {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < shared_mutex_detail::getMaxDeferredReaders(); ++i) {
      n += slotValueIsThis(deferredReader(i)->load(std::memory_order_acquire)) ? 1 : 0;
    }
    return n;
  }

  // Bits of the state word.
  static constexpr std::uint32_t kWaitingS = 1 << 0;
  static constexpr std::uint32_t kWaitingU = 1 << 1;
  static constexpr std::uint32_t kWaitingESingle = 1 << 2;
  static constexpr std::uint32_t kWaitingEMultiple = 1 << 3;
  static constexpr std::uint32_t kWaitingE = kWaitingESingle | kWaitingEMultiple;
  static constexpr std::uint32_t kWaitingNotS = 1 << 4;
  static constexpr std::uint32_t kWaitingAny = kWaitingNotS | kWaitingE | kWaitingU | kWaitingS;
  static constexpr std::uint32_t kHasU = 1 << 5;
  static constexpr std::uint32_t kBegunE = 1 << 6;
  static constexpr std::uint32_t kHasE = 1 << 7;
  static constexpr std::uint32_t kHasSolo = kHasE | kBegunE | kHasU;
  static constexpr std::uint32_t kPrevDefer = 1 << 8;
  static constexpr std::uint32_t kMayDefer = 1 << 9;
  static constexpr std::uint32_t kAnnotationCreated = 1 << 10;
  static constexpr std::uint32_t kIncrHasS = 1 << 11;
  static constexpr std::uint32_t kHasS = ~(kIncrHasS - 1);

  // Tuning.
  static constexpr std::uint64_t kMaxSpinCycles = 4000;
  static constexpr std::uint32_t kMaxSoftYieldCount = 1;
  static constexpr std::uint32_t kDeferredSearchDistance = 2;
  static constexpr std::uint32_t kDeferredSeparationFactor = 4;
  static constexpr std::uint32_t kNumSharedToStartDeferring = 2;
  static constexpr std::uintptr_t kTokenless = 1;
  static constexpr std::uint32_t kDeferredSlotCapacity = 512;

  static_assert(kNumSharedToStartDeferring >= 2, "first reader must be inline");

 private:
  using DeferredReaderSlot = Atom<std::uintptr_t>;

  // 512 positions of 4 words, 32 bytes apart: no more than two slots share
  // a cache line. One array per instantiation.
  alignas(128) static inline DeferredReaderSlot
      deferredReaders[kDeferredSlotCapacity * kDeferredSeparationFactor]{};

  static std::uint32_t& tls_lastDeferredReaderSlot() {
    static thread_local std::uint32_t slot = 0;
    return slot;
  }
  static std::uint32_t& tls_lastTokenlessSlot() {
    static thread_local std::uint32_t slot = 0;
    return slot;
  }

  static DeferredReaderSlot* deferredReader(std::uint32_t slot) {
    return &deferredReaders[slot * kDeferredSeparationFactor];
  }

  std::uintptr_t tokenfulSlotValue() const { return reinterpret_cast<std::uintptr_t>(this); }
  std::uintptr_t tokenlessSlotValue() const { return tokenfulSlotValue() | kTokenless; }
  bool slotValueIsThis(std::uintptr_t v) const { return (v & ~kTokenless) == tokenfulSlotValue(); }

  struct WaitForever {
    bool canBlock() const { return true; }
    bool canTimeOut() const { return false; }
    bool shouldTimeOut() const { return false; }
    bool doWait(detail::Futex<Atom>& futex, std::uint32_t expected, std::uint32_t waitMask) {
      detail::futexWait(&futex, expected, waitMask);
      return true;
    }
  };

  struct WaitNever {
    bool canBlock() const { return false; }
    bool canTimeOut() const { return true; }
    bool shouldTimeOut() const { return true; }
    bool doWait(detail::Futex<Atom>&, std::uint32_t, std::uint32_t) { return false; }
  };

  template <class WaitContext>
  bool waitForZeroBits(std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask, WaitContext& ctx) {
    auto start = shared_mutex_detail::rdtsc();
    while (true) {
      state = state_.load(std::memory_order_acquire);
      if ((state & goal) == 0) {
        return true;
      }
      if (shared_mutex_detail::rdtsc() - start > kMaxSpinCycles - 1) {
        if (!ctx.canBlock()) {
          return false;
        }
        return yieldWaitForZeroBits(state, goal, waitMask, ctx);
      }
      shared_mutex_detail::pause();
    }
  }

  template <class WaitContext>
  bool yieldWaitForZeroBits(
      std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask, WaitContext& ctx) {
    for (std::uint32_t pass = 0; pass < kMaxSoftYieldCount; ++pass) {
      for (int step = 0; step < 3; ++step) {
        if (step < 2) {
          ::sched_yield();
        } else {
          (void)shared_mutex_detail::getCurrentThreadInvoluntaryContextSwitchCount();
        }
        state = state_.load(std::memory_order_acquire);
        if ((state & goal) == 0) {
          return true;
        }
      }
    }
    return futexWaitForZeroBits(state, goal, waitMask, ctx);
  }

  template <class WaitContext>
  bool futexWaitForZeroBits(
      std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask, WaitContext& ctx) {
    while (true) {
      state = state_.load(std::memory_order_acquire);
      if ((state & goal) == 0) {
        return true;
      }
      std::uint32_t after;
      if (waitMask == kWaitingE) {
        after = state | ((state & kWaitingESingle) != 0 ? kWaitingEMultiple : kWaitingESingle);
      } else {
        after = state | waitMask;
      }
      // A failed CAS means the word moved: look at it again.
      if (after != state && !state_.compare_exchange_strong(state, after)) {
        continue;
      }
      if (!ctx.doWait(state_, after, waitMask)) {
        return false;
      }
    }
  }

  void wakeRegisteredWaiters(std::uint32_t& state, std::uint32_t wakeMask) {
    if ((state & wakeMask) != 0) {
      wakeRegisteredWaitersImpl(state, wakeMask);
    }
  }

  void wakeRegisteredWaitersImpl(std::uint32_t& state, std::uint32_t wakeMask) {
    // Only exclusive sleepers: wake one at a time and leave the bits set.
    if ((wakeMask & kWaitingE) == kWaitingE && (state & wakeMask) == kWaitingE &&
        detail::futexWake(&state_, 1, kWaitingE) > 0) {
      return;
    }
    if ((state & wakeMask) != 0) {
      auto prev = state_.fetch_and(~wakeMask, std::memory_order_acq_rel);
      if ((prev & wakeMask) != 0) {
        futexWakeAll(wakeMask);
      }
      state = prev & ~wakeMask;
    }
  }

  void futexWakeAll(std::uint32_t wakeMask) {
    detail::futexWake(&state_, detail::kFutexWakeAll, wakeMask);
  }

  template <class WaitContext>
  bool lockExclusiveImpl(std::uint32_t& state, std::uint32_t goal, WaitContext& ctx) {
    while (true) {
      if ((state & goal) != 0 && !waitForZeroBits(state, goal, kWaitingE, ctx)) {
        return false;
      }
      std::uint32_t after = (state & kMayDefer) == 0 ? 0 : kPrevDefer;
      if (!kReaderPriority || (state & (kMayDefer | kHasS)) == 0) {
        after |= (state | kHasE) & ~(kHasU | kMayDefer);
      } else {
        after |= (state | kBegunE) & ~(kHasU | kMayDefer);
      }
      // seq_cst: clearing kMayDefer must be ordered before the slot scan
      // against readers that publish a slot and then re-read the word.
      if (!state_.compare_exchange_strong(state, after, std::memory_order_seq_cst)) {
        continue;
      }
      auto before = state;
      state = after;
      if ((before & kMayDefer) != 0) {
        applyDeferredReaders(state, ctx);
      }
      while (true) {
        if ((state & kHasS) != 0 && !waitForZeroBits(state, kHasS, kWaitingNotS, ctx)) {
          // Give up the claim; moved deferred readers stay counted inline.
          state = state_.fetch_and(
                      ~(kPrevDefer | kHasE | kBegunE | kWaitingNotS), std::memory_order_acq_rel) &
              ~(kPrevDefer | kHasE | kBegunE | kWaitingNotS);
          wakeRegisteredWaiters(state, kWaitingE | kWaitingU | kWaitingS);
          return false;
        }
        if (kReaderPriority && (state & kHasE) == 0) {
          if (!state_.compare_exchange_strong(
                  state, (state & ~kBegunE) | kHasE, std::memory_order_acquire)) {
            continue; // an inline reader came in
          }
        }
        return true;
      }
    }
  }

  template <class WaitContext>
  void applyDeferredReaders(std::uint32_t& state, WaitContext& ctx) {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    std::uint32_t slot = 0;
    auto start = shared_mutex_detail::rdtsc();
    bool budgetGone = false;
    while (slot < maxDeferredReaders) {
      if (!slotValueIsThis(deferredReader(slot)->load(std::memory_order_seq_cst))) {
        ++slot;
        continue;
      }
      if (shared_mutex_detail::rdtsc() - start > kMaxSpinCycles - 1) {
        budgetGone = true;
        break;
      }
      shared_mutex_detail::pause();
    }
    if (!budgetGone) {
      return; // every deferred reader left by itself
    }
    auto advance = [&] {
      while (slot < maxDeferredReaders &&
             !slotValueIsThis(deferredReader(slot)->load(std::memory_order_acquire))) {
        ++slot;
      }
      return slot < maxDeferredReaders;
    };
    if (ctx.shouldTimeOut()) {
      ::sched_yield();
      if (!advance()) {
        return;
      }
    } else {
      ::sched_yield();
      if (!advance()) {
        return;
      }
      ::sched_yield();
      if (!advance()) {
        return;
      }
      (void)shared_mutex_detail::getCurrentThreadInvoluntaryContextSwitchCount();
      if (!advance()) {
        return;
      }
    }
    applyDeferredReaders(state, ctx, slot);
  }

  template <class WaitContext>
  void applyDeferredReaders(std::uint32_t& state, WaitContext&, std::uint32_t slot) {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    std::uint32_t moved = 0;
    for (; slot < maxDeferredReaders; ++slot) {
      auto* slotPtr = deferredReader(slot);
      auto slotValue = slotPtr->load(std::memory_order_acquire);
      if (slotValueIsThis(slotValue) &&
          slotPtr->compare_exchange_strong(slotValue, 0, std::memory_order_acq_rel)) {
        ++moved;
      }
    }
    if (moved > 0) {
      state = state_.fetch_add(moved * kIncrHasS, std::memory_order_acq_rel) + moved * kIncrHasS;
    }
  }

  template <class WaitContext>
  bool lockSharedImpl(std::uint32_t& state, Token* token, WaitContext& ctx) {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    while (true) {
      if ((state & kHasE) != 0 && !waitForZeroBits(state, kHasE, kWaitingS, ctx)) {
        return false;
      }
      std::uint32_t slot = tls_lastDeferredReaderSlot();
      std::uintptr_t slotValue = 1; // non-zero: no slot chosen
      bool canAlreadyDefer = (state & kMayDefer) != 0;
      bool aboveDeferThreshold = (state & kHasS) >= (kNumSharedToStartDeferring - 1) * kIncrHasS;
      bool drainInProgress = kReaderPriority && (state & kBegunE) != 0;
      if (canAlreadyDefer || (aboveDeferThreshold && !drainInProgress)) {
        slotValue = deferredReader(slot)->load(std::memory_order_relaxed);
        if (slotValue != 0) {
          auto best = static_cast<std::uint32_t>(
              AccessSpreader<Atom>::current(std::min<std::uint32_t>(maxDeferredReaders, 256)));
          for (std::uint32_t i = 0; i < kDeferredSearchDistance; ++i) {
            slot = best ^ i;
            slotValue = deferredReader(slot)->load(std::memory_order_relaxed);
            if (slotValue == 0) {
              tls_lastDeferredReaderSlot() = slot;
              break;
            }
          }
        }
      }
      if (slotValue != 0) {
        // Inline: counted in the word.
        if (state_.compare_exchange_strong(state, state + kIncrHasS, std::memory_order_acquire)) {
          if (token != nullptr) {
            token->state_ = Token::State::TokenInline;
          }
          return true;
        }
        continue;
      }
      if ((state & kMayDefer) == 0) {
        if (!state_.compare_exchange_strong(state, state | kMayDefer)) {
          if ((state & (kHasE | kMayDefer)) != kMayDefer) {
            continue;
          }
        }
      }
      // Publish the slot, then re-read the word (seq_cst on both sides: see
      // lockExclusiveImpl).
      bool gotSlot = deferredReader(slot)->compare_exchange_strong(
          slotValue,
          token == nullptr ? tokenlessSlotValue() : tokenfulSlotValue(),
          std::memory_order_seq_cst);
      if (!gotSlot) {
        state = state_.load(std::memory_order_acquire);
        continue;
      }
      state = state_.load(std::memory_order_seq_cst);
      if (token == nullptr) {
        tls_lastTokenlessSlot() = slot;
      }
      if ((state & kMayDefer) != 0) {
        if (token != nullptr) {
          token->state_ = Token::State::TokenDeferred;
          token->slot_ = static_cast<std::uint16_t>(slot);
        }
        return true;
      }
      // A writer switched deferral off meanwhile: withdraw and retry.
      if (token == nullptr) {
        if (!tryUnlockTokenlessSharedDeferred()) {
          unlockSharedInline();
        }
      } else {
        if (!tryUnlockSharedDeferred(slot)) {
          unlockSharedInline();
        }
      }
    }
  }

  bool tryUnlockTokenlessSharedDeferred() {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    auto best = tls_lastTokenlessSlot();
    for (std::uint32_t i = 0; i < maxDeferredReaders; ++i) {
      auto slot = best ^ i;
      auto* slotPtr = deferredReader(slot);
      auto slotValue = slotPtr->load(std::memory_order_relaxed);
      if (slotValue == tokenlessSlotValue() &&
          slotPtr->compare_exchange_strong(slotValue, 0, std::memory_order_release)) {
        tls_lastTokenlessSlot() = slot;
        return true;
      }
    }
    return false;
  }

  bool tryUnlockSharedDeferred(std::uint32_t slot) {
    auto slotValue = tokenfulSlotValue();
    return deferredReader(slot)->compare_exchange_strong(slotValue, 0, std::memory_order_release);
  }

  void unlockSharedInline() {
    auto prev = state_.fetch_sub(kIncrHasS, std::memory_order_release);
    auto state = prev - kIncrHasS;
    if ((prev & kWaitingNotS) != 0 && (state & kHasS) == 0) {
      // Only the exclusive locker waits for the count to drain.
      wakeRegisteredWaitersImpl(state, kWaitingNotS);
    }
  }

  template <class WaitContext>
  bool lockUpgradeImpl(WaitContext& ctx) {
    std::uint32_t state = 0;
    do {
      if (!waitForZeroBits(state, kHasSolo, kWaitingU, ctx)) {
        return false;
      }
    } while (!state_.compare_exchange_strong(state, state | kHasU, std::memory_order_acquire));
    return true;
  }

  void cleanupTokenlessSharedDeferred(std::uint32_t state) {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    for (std::uint32_t i = 0; i < maxDeferredReaders; ++i) {
      auto* slotPtr = deferredReader(i);
      if (slotPtr->load(std::memory_order_relaxed) == tokenlessSlotValue()) {
        slotPtr->store(0, std::memory_order_relaxed);
        state += kIncrHasS;
        if ((state & kHasS) == 0) {
          break;
        }
      }
    }
  }

  detail::Futex<Atom> state_;
};

using SharedMutexReadPriority = SharedMutexImpl<true>;
using SharedMutexWritePriority = SharedMutexImpl<false>;
using SharedMutex = SharedMutexWritePriority;
using SharedMutexSuppressTSAN =
    SharedMutexImpl<false, void, std::atomic, shared_mutex_detail::PolicySuppressTSAN>;

} // namespace zelko

namespace std {

// The shared lock over these mutexes keeps the token, so that a deferred
// lock is released from its own slot without a search.
template <bool RP, typename Tag, template <typename> class Atom, typename Policy>
class shared_lock<zelko::SharedMutexImpl<RP, Tag, Atom, Policy>> {
 public:
  using mutex_type = zelko::SharedMutexImpl<RP, Tag, Atom, Policy>;
  using token_type = zelko::SharedMutexToken;

  shared_lock() noexcept = default;
  explicit shared_lock(mutex_type& m) : mutex_(&m) { m.lock_shared(token_); }
  shared_lock(mutex_type& m, std::defer_lock_t) noexcept : mutex_(&m) {}
  shared_lock(mutex_type& m, std::try_to_lock_t) : mutex_(&m) {
    (void)m.try_lock_shared(token_);
  }
  shared_lock(mutex_type& m, std::adopt_lock_t) noexcept : mutex_(&m) {
    token_.state_ = token_type::State::TokenShared;
  }
  shared_lock(shared_lock&& that) noexcept : mutex_(that.mutex_), token_(that.token_) {
    that.mutex_ = nullptr;
    that.token_ = token_type();
  }
  shared_lock& operator=(shared_lock&& that) noexcept {
    if (this != &that) {
      if (token_) {
        mutex_->unlock_shared(token_);
      }
      mutex_ = that.mutex_;
      token_ = that.token_;
      that.mutex_ = nullptr;
      that.token_ = token_type();
    }
    return *this;
  }
  ~shared_lock() {
    if (token_) {
      mutex_->unlock_shared(token_);
    }
  }

  void lock() {
    if (mutex_ == nullptr) {
      zelko::shared_mutex_detail::throwOperationNotPermitted();
    }
    if (token_) {
      zelko::shared_mutex_detail::throwDeadlockWouldOccur();
    }
    mutex_->lock_shared(token_);
  }
  bool try_lock() {
    if (mutex_ == nullptr) {
      zelko::shared_mutex_detail::throwOperationNotPermitted();
    }
    return mutex_->try_lock_shared(token_);
  }
  void unlock() {
    if (!token_) {
      zelko::shared_mutex_detail::throwOperationNotPermitted();
    }
    mutex_->unlock_shared(token_);
    token_ = token_type();
  }
  mutex_type* release() noexcept {
    auto* m = mutex_;
    if (token_) {
      m->release_token(token_);
    }
    mutex_ = nullptr;
    token_ = token_type();
    return m;
  }
  void swap(shared_lock& that) noexcept {
    std::swap(mutex_, that.mutex_);
    std::swap(token_, that.token_);
  }

  bool owns_lock() const noexcept { return bool(token_); }
  explicit operator bool() const noexcept { return owns_lock(); }
  mutex_type* mutex() const noexcept { return mutex_; }
  token_type const& token() const noexcept { return token_; }

 private:
  mutex_type* mutex_ = nullptr;
  token_type token_;
};

} // namespace std

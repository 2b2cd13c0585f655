// A bounded ring of single-element slots sequenced by turns: producers and
// consumers take tickets; each slot alternates producer and consumer turns.
//   zelko::MPMCQueue<int> q(64);
//   if (!q.write(1)) { /* full */ }
//   int v; q.blockingRead(v);
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <zelko/synchronization/WaitOptions.h>
#include <zelko/synchronization/detail/ExecFutex.h>

namespace zelko {

namespace detail {

inline uint64_t readTsc() noexcept {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// One 32-bit word: the current turn (bits 6-31) and the largest distance of a
// sleeping waiter ahead of it (bits 0-5).
class TurnSequencer {
 public:
  explicit TurnSequencer(uint32_t firstTurn = 0) noexcept : state_(encode(firstTurn << kTurnShift, 0)) {}

  bool isTurn(uint32_t turn) const noexcept {
    return decodeCurrentSturn(state_.load(std::memory_order_acquire)) == (turn << kTurnShift);
  }

  enum class TryWaitResult { SUCCESS, PAST, TIMEDOUT };

  void waitForTurn(uint32_t turn, std::atomic<uint32_t>& spinCutoff, bool updateSpinCutoff) noexcept {
    tryWaitForTurn(turn, spinCutoff, updateSpinCutoff);
  }

  TryWaitResult tryWaitForTurn(uint32_t turn, std::atomic<uint32_t>& spinCutoff, bool updateSpinCutoff) noexcept {
    uint32_t prevThresh = spinCutoff.load(std::memory_order_relaxed);
    const uint32_t effectiveSpinCutoff = updateSpinCutoff || prevThresh == 0 ? kMaxSpinLimit : prevThresh;
    uint64_t begin = 0;
    uint32_t tries;
    const uint32_t sturn = turn << kTurnShift;
    for (tries = 0;; ++tries) {
      uint32_t state = state_.load(std::memory_order_acquire);
      uint32_t currentSturn = decodeCurrentSturn(state);
      if (currentSturn == sturn) {
        break;
      }
      // Wrap-aware: our turn is behind the current one.
      if (sturn - currentSturn >= uint32_t(-1) / 2) {
        return TryWaitResult::PAST;
      }
      if (tries == 0) {
        begin = readTsc();
      }
      if (readTsc() - begin < effectiveSpinCutoff) {
        asm_pause();
        continue;
      }
      uint32_t currentMaxWaiterDelta = decodeMaxWaitersDelta(state);
      uint32_t ourWaiterDelta = (sturn - currentSturn) >> kTurnShift;
      uint32_t newState;
      if (ourWaiterDelta <= currentMaxWaiterDelta) {
        newState = state;
      } else {
        newState = encode(currentSturn, ourWaiterDelta);
        if (state != newState && !state_.compare_exchange_strong(state, newState)) {
          continue;
        }
      }
      exec_futex::wait(&state_, newState, nullptr, futexChannel(turn));
    }
    if (updateSpinCutoff || prevThresh == 0) {
      uint32_t target;
      uint64_t elapsed = tries == 0 ? 0 : readTsc() - begin;
      if (tries == 0 || tries >= kMaxSpinLimit) {
        target = kMinSpinLimit;
      } else {
        target = static_cast<uint32_t>(std::min<uint64_t>(kMaxSpinLimit, std::max<uint64_t>(kMinSpinLimit, elapsed * 2)));
      }
      if (prevThresh == 0) {
        spinCutoff.store(target);
      } else {
        spinCutoff.compare_exchange_weak(prevThresh,
                                         prevThresh + int32_t(target - prevThresh) / 8);
      }
    }
    return TryWaitResult::SUCCESS;
  }

  void completeTurn(uint32_t turn) noexcept {
    uint32_t state = state_.load(std::memory_order_acquire);
    while (true) {
      uint32_t maxDelta = decodeMaxWaitersDelta(state);
      uint32_t newState = encode((turn + 1) << kTurnShift, maxDelta == 0 ? 0 : maxDelta - 1);
      if (state_.compare_exchange_strong(state, newState, std::memory_order_acq_rel)) {
        if (maxDelta != 0) {
          exec_futex::wake(&state_, 0x7fffffff, futexChannel(turn + 1));
        }
        break;
      }
    }
  }

  uint8_t uncompletedTurnLSB() const noexcept {
    return static_cast<uint8_t>(state_.load(std::memory_order_acquire) >> kTurnShift);
  }

 private:
  static constexpr uint32_t kTurnShift = 6;
  static constexpr uint32_t kWaitersMask = (1 << kTurnShift) - 1;
  static constexpr uint32_t kMinSpinLimit = 200;
  static constexpr uint32_t kMaxSpinLimit = 20000;

  static uint32_t futexChannel(uint32_t turn) noexcept { return 1u << (turn & 31); }
  static uint32_t decodeCurrentSturn(uint32_t state) noexcept { return state & ~kWaitersMask; }
  static uint32_t decodeMaxWaitersDelta(uint32_t state) noexcept { return state & kWaitersMask; }
  static uint32_t encode(uint32_t currentSturn, uint32_t maxWaiterD) noexcept {
    return currentSturn | std::min(uint32_t{kWaitersMask}, maxWaiterD);
  }

  std::atomic<uint32_t> state_;
};

template <typename T>
struct SingleElementQueue {
  ~SingleElementQueue() noexcept {
    if ((sequencer_.uncompletedTurnLSB() & 1) == 1) {
      destroyContents();
    }
  }

  void enqueue(uint32_t turn, std::atomic<uint32_t>& spinCutoff, bool updateSpinCutoff, T&& item) {
    sequencer_.waitForTurn(turn * 2, spinCutoff, updateSpinCutoff);
    ::new (&contents_) T(std::move(item));
    sequencer_.completeTurn(turn * 2);
  }

  void dequeue(uint32_t turn, std::atomic<uint32_t>& spinCutoff, bool updateSpinCutoff, T& elem) {
    sequencer_.waitForTurn(turn * 2 + 1, spinCutoff, updateSpinCutoff);
    T* p = ptr();
    elem = std::move(*p);
    p->~T();
    sequencer_.completeTurn(turn * 2 + 1);
  }

  bool mayEnqueue(uint32_t turn) const noexcept { return sequencer_.isTurn(turn * 2); }
  bool mayDequeue(uint32_t turn) const noexcept { return sequencer_.isTurn(turn * 2 + 1); }

 private:
  T* ptr() noexcept { return std::launder(reinterpret_cast<T*>(&contents_)); }
  void destroyContents() noexcept { ptr()->~T(); }

  alignas(T) unsigned char contents_[sizeof(T)];
  TurnSequencer sequencer_;
};

} // namespace detail

template <typename T>
class MPMCQueue {
 public:
  // Throws std::invalid_argument for capacity 0.
  explicit MPMCQueue(size_t queueCapacity) : capacity_(queueCapacity) {
    if (queueCapacity == 0) {
      throw std::invalid_argument("MPMCQueue with explicit capacity 0 is impossible");
    }
    stride_ = computeStride(capacity_);
    slots_ = std::make_unique<detail::SingleElementQueue<T>[]>(capacity_ + 2 * kSlotPadding);
  }
  MPMCQueue(MPMCQueue&& o) noexcept
      : capacity_(std::exchange(o.capacity_, 0)), slots_(std::move(o.slots_)), stride_(std::exchange(o.stride_, 0)) {
    pushTicket_.store(o.pushTicket_.exchange(0));
    popTicket_.store(o.popTicket_.exchange(0));
    pushSpinCutoff_.store(o.pushSpinCutoff_.exchange(0));
    popSpinCutoff_.store(o.popSpinCutoff_.exchange(0));
  }
  MPMCQueue(const MPMCQueue&) = delete;
  MPMCQueue& operator=(const MPMCQueue&) = delete;

  size_t capacity() const noexcept { return capacity_; }
  size_t sizeGuess() const noexcept {
    auto p = pushTicket_.load(std::memory_order_acquire);
    auto c = popTicket_.load(std::memory_order_acquire);
    return p > c ? p - c : 0;
  }
  bool isEmpty() const noexcept { return sizeGuess() == 0; }

  // False when full (nothing is written).
  bool write(T&& v) {
    uint64_t ticket;
    if (!tryObtainReadyPushTicket(ticket)) {
      return false;
    }
    enqueueWithTicket(ticket, std::move(v));
    return true;
  }
  bool write(const T& v) { return write(T(v)); }

  void blockingWrite(T&& v) {
    uint64_t ticket = pushTicket_.fetch_add(1, std::memory_order_acq_rel);
    enqueueWithTicket(ticket, std::move(v));
  }

  bool read(T& elem) {
    uint64_t ticket;
    if (!tryObtainReadyPopTicket(ticket)) {
      return false;
    }
    dequeueWithTicket(ticket, elem);
    return true;
  }

  void blockingRead(T& elem) {
    uint64_t ticket = popTicket_.fetch_add(1, std::memory_order_acq_rel);
    dequeueWithTicket(ticket, elem);
  }

  // Claims a pop ticket if one below the push ticket is free; for scanners.
  bool tryObtainPromisedPopTicket(uint64_t& ticket) {
    uint64_t t = popTicket_.load(std::memory_order_acquire);
    while (t < pushTicket_.load(std::memory_order_acquire)) {
      if (popTicket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        ticket = t;
        return true;
      }
    }
    return false;
  }
  void readWithTicket(uint64_t ticket, T& elem) { dequeueWithTicket(ticket, elem); }

  static int computeStride(size_t capacity) noexcept {
    static const int smallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23};
    int bestStride = 1;
    size_t bestSep = 1;
    for (int stride : smallPrimes) {
      if ((size_t(stride) % capacity) == 0 || (capacity % size_t(stride)) == 0) {
        continue;
      }
      size_t sep = size_t(stride) % capacity;
      sep = std::min(sep, capacity - sep);
      if (sep > bestSep) {
        bestStride = stride;
        bestSep = sep;
      }
    }
    return bestStride;
  }

 private:
  static constexpr size_t kSlotPadding = 1;

  size_t idx(uint64_t ticket) const noexcept { return ((ticket * uint64_t(stride_)) % capacity_) + kSlotPadding; }
  uint32_t turn(uint64_t ticket) const noexcept { return static_cast<uint32_t>(ticket / capacity_); }

  bool tryObtainReadyPushTicket(uint64_t& ticket) noexcept {
    uint64_t t = pushTicket_.load(std::memory_order_acquire);
    while (true) {
      if (t - popTicket_.load(std::memory_order_acquire) >= capacity_) {
        // Full unless a consumer moved meanwhile.
        uint64_t again = pushTicket_.load(std::memory_order_acquire);
        if (again == t) {
          return false;
        }
        t = again;
        continue;
      }
      if (pushTicket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        ticket = t;
        return true;
      }
    }
  }

  bool tryObtainReadyPopTicket(uint64_t& ticket) noexcept {
    uint64_t t = popTicket_.load(std::memory_order_acquire);
    while (true) {
      if (!slots_[idx(t)].mayDequeue(turn(t))) {
        uint64_t again = popTicket_.load(std::memory_order_acquire);
        if (again == t) {
          return false;
        }
        t = again;
        continue;
      }
      if (popTicket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        ticket = t;
        return true;
      }
    }
  }

  void enqueueWithTicket(uint64_t ticket, T&& v) {
    slots_[idx(ticket)].enqueue(turn(ticket), pushSpinCutoff_, (ticket % kAdaptationFreq) == 0, std::move(v));
  }
  void dequeueWithTicket(uint64_t ticket, T& elem) {
    slots_[idx(ticket)].dequeue(turn(ticket), popSpinCutoff_, (ticket % kAdaptationFreq) == 0, elem);
  }

  static constexpr uint64_t kAdaptationFreq = 128;

  size_t capacity_;
  std::unique_ptr<detail::SingleElementQueue<T>[]> slots_;
  int stride_;
  alignas(128) std::atomic<uint64_t> pushTicket_{0};
  alignas(128) std::atomic<uint64_t> popTicket_{0};
  alignas(128) std::atomic<uint32_t> pushSpinCutoff_{0};
  alignas(128) std::atomic<uint32_t> popSpinCutoff_{0};
};

} // namespace zelko

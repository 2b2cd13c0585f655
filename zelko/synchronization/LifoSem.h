// A counting semaphore whose blocked waiters form a stack: a post wakes the
// most recently blocked waiter, which keeps hot threads hot and lets idle
// ones stay asleep (and give their memory back).
//   zelko::LifoSem sem;
//   sem.post();                      // from a producer
//   sem.wait();                      // or try_wait_until(deadline)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <zelko/IndexedMemPool.h>
#include <zelko/synchronization/SaturatingSemaphore.h>

namespace zelko {

// The semaphore was shut down while (or before) a wait would block.
class ShutdownSemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// A waiter record: the hand-off flag and the link to the waiter below it.
template <template <typename> class Atom = std::atomic, class BatonType = SaturatingSemaphore<true, Atom>>
struct LifoSemRawNode {
  BatonType handoff;
  Atom<uint32_t> next{0};
};

template <template <typename> class Atom = std::atomic, class BatonType = SaturatingSemaphore<true, Atom>>
using LifoSemNodePool = IndexedMemPool<LifoSemRawNode<Atom, BatonType>, 32, 200>;

// The process-wide record pool (2^20 nominal records), made on first use.
template <template <typename> class Atom, class BatonType>
LifoSemNodePool<Atom, BatonType>& lifoSemNodePool() {
  static auto* pool = new LifoSemNodePool<Atom, BatonType>(1u << 20);
  return *pool;
}

// Thrown when every waiter record of the process is in use.
[[noreturn]] void throwLifoSemPoolExhausted();

} // namespace detail

template <template <typename> class Atom = std::atomic, class BatonType = SaturatingSemaphore<true, Atom>>
class LifoSemImpl {
 public:
  explicit LifoSemImpl(uint32_t initialValue = 0) : head_(initialValue) {}
  LifoSemImpl(const LifoSemImpl&) = delete;
  LifoSemImpl& operator=(const LifoSemImpl&) = delete;

  // True when the permit went straight to a sleeping waiter.
  bool post() {
    auto& pool = nodePool();
    while (true) {
      uint64_t h = loadUnlocked();
      if (!isNodeIdx(h)) {
        uint64_t nh;
        if (value(h) == kMaxValue) {
          nh = (seqBits(h) + kSeqIncr) | (h & kShutdownBit) | kMaxValue;
        } else {
          nh = h + kSeqIncr + 1;
        }
        if (head_.compare_exchange_weak(h, nh, std::memory_order_acq_rel)) {
          return false;
        }
        continue;
      }
      uint32_t idx = static_cast<uint32_t>(h);
      uint32_t w = pool[idx].next.load(std::memory_order_relaxed);
      uint64_t nh = w != 0 ? (seqBits(h) + kSeqIncr) | (h & kShutdownBit) | kNodeBit | w
                           : (seqBits(h) + kSeqIncr) | (h & kShutdownBit);
      if (head_.compare_exchange_weak(h, nh, std::memory_order_acq_rel)) {
        pool[idx].handoff.post();
        return true;
      }
    }
  }

  void post(uint32_t n) {
    while (n-- > 0) {
      post();
    }
  }

  // Takes a permit only if one is there now.
  bool tryWait() {
    uint32_t n = 1;
    return decrOrPush(n, 0) == 1;
  }

  void wait() { try_wait_until(std::chrono::steady_clock::time_point::max()); }

  template <typename Rep, typename Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // True when a permit was taken, false at the deadline. Throws
  // ShutdownSemError after shutdown, and when no waiter record is left.
  template <typename Clock, typename Duration>
  bool try_wait_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    while (true) {
      uint64_t h = loadUnlocked();
      if (isNodeIdx(h) || value(h) == 0) {
        break;
      }
      if (head_.compare_exchange_weak(h, h + kSeqIncr - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    auto& pool = nodePool();
    uint32_t idx = pool.allocIndex();
    if (idx == 0) {
      // Waiting without a record would lose the wake-up; fail loudly instead.
      detail::throwLifoSemPoolExhausted();
    }
    auto& node = pool[idx];
    node.next.store(0, std::memory_order_relaxed);
    node.handoff.reset();
    uint32_t n = 1;
    switch (decrOrPush(n, idx)) {
      case 1:
        pool.recycleIndex(idx);
        return true;
      case 2:
        pool.recycleIndex(idx);
        throw ShutdownSemError("wait() would block but semaphore is shut down");
      default:
        break;
    }
    WaitOptions opt;
    opt.spin_max(std::chrono::nanoseconds(2000));
    if (!node.handoff.try_wait_until(deadline, opt)) {
      if (tryRemoveNode(idx)) {
        pool.recycleIndex(idx);
        return false;
      }
      // A poster already popped us: the hand-off is on its way.
      node.handoff.wait(opt);
    }
    if (node.next.load(std::memory_order_acquire) == kShutdownNotice) {
      pool.recycleIndex(idx);
      throw ShutdownSemError("blocking wait() interrupted by semaphore shutdown");
    }
    pool.recycleIndex(idx);
    return true;
  }

  // An estimate of the permits available (0 while threads wait).
  uint32_t valueGuess() const {
    uint64_t h = head_.load(std::memory_order_acquire);
    return isNodeIdx(h) ? 0 : value(h);
  }

  bool isShutdown() const { return head_.load(std::memory_order_acquire) & kShutdownBit; }

  // Wakes every waiter with ShutdownSemError; later blocking waits throw too.
  void shutdown() {
    auto& pool = nodePool();
    while (true) {
      uint64_t h = loadUnlocked();
      if (h & kShutdownBit) {
        return;
      }
      if (!isNodeIdx(h)) {
        if (head_.compare_exchange_weak(h, h | kShutdownBit, std::memory_order_acq_rel)) {
          return;
        }
        continue;
      }
      uint32_t idx = static_cast<uint32_t>(h);
      uint32_t w = pool[idx].next.load(std::memory_order_relaxed);
      uint64_t nh = w != 0 ? (seqBits(h) + kSeqIncr) | kNodeBit | w : (seqBits(h) + kSeqIncr);
      if (head_.compare_exchange_weak(h, nh, std::memory_order_acq_rel)) {
        pool[idx].next.store(kShutdownNotice, std::memory_order_release);
        pool[idx].handoff.post();
      }
    }
  }

  // 0: record pushed (or nothing to take and no record); 1: took permits; 2: shut down.
  int decrOrPush(uint32_t& n, uint32_t idx) {
    auto& pool = nodePool();
    while (true) {
      uint64_t h = loadUnlocked();
      if (!isNodeIdx(h) && value(h) > 0) {
        uint32_t d = std::min(n, value(h));
        if (head_.compare_exchange_weak(h, h + kSeqIncr - d, std::memory_order_acq_rel)) {
          n -= d;
          return 1;
        }
        continue;
      }
      if (idx == 0) {
        return 0;
      }
      if (h & kShutdownBit) {
        return 2;
      }
      pool[idx].next.store(isNodeIdx(h) ? static_cast<uint32_t>(h) : 0, std::memory_order_relaxed);
      uint64_t nh = seqBits(h) | (h & kShutdownBit) | kNodeBit | idx;
      if (head_.compare_exchange_weak(h, nh, std::memory_order_acq_rel)) {
        return 0;
      }
    }
  }

  // Unlinks a timed-out waiter; false when a poster already popped it.
  bool tryRemoveNode(uint32_t idx) {
    auto& pool = nodePool();
    uint64_t h;
    while (true) {
      h = loadUnlocked();
      if (!isNodeIdx(h)) {
        return false;
      }
      if (head_.compare_exchange_weak(h, h | kLockedBit, std::memory_order_acq_rel)) {
        break;
      }
    }
    uint32_t top = static_cast<uint32_t>(h);
    uint64_t base = (seqBits(h) + kSeqIncr) | (h & kShutdownBit);
    if (top == idx) {
      uint32_t w = pool[idx].next.load(std::memory_order_relaxed);
      head_.store(w != 0 ? base | kNodeBit | w : base, std::memory_order_release);
      return true;
    }
    bool found = false;
    uint32_t prev = top;
    while (true) {
      uint32_t cur = pool[prev].next.load(std::memory_order_relaxed);
      if (cur == 0) {
        break;
      }
      if (cur == idx) {
        pool[prev].next.store(pool[idx].next.load(std::memory_order_relaxed), std::memory_order_relaxed);
        found = true;
        break;
      }
      prev = cur;
    }
    head_.store(base | kNodeBit | top, std::memory_order_release);
    return found;
  }

 private:
  static constexpr uint64_t kNodeBit = uint64_t(1) << 32;
  static constexpr uint64_t kShutdownBit = uint64_t(1) << 33;
  static constexpr uint64_t kLockedBit = uint64_t(1) << 34;
  static constexpr uint64_t kSeqIncr = uint64_t(1) << 35;
  static constexpr uint32_t kMaxValue = 0xFFFFFFFFu;
  static constexpr uint32_t kShutdownNotice = 0xFFFFFFFFu;

  static bool isNodeIdx(uint64_t h) { return h & kNodeBit; }
  static uint32_t value(uint64_t h) { return static_cast<uint32_t>(h); }
  static uint64_t seqBits(uint64_t h) { return h & ~(kSeqIncr - 1); }

  static detail::LifoSemNodePool<Atom, BatonType>& nodePool() { return detail::lifoSemNodePool<Atom, BatonType>(); }

  uint64_t loadUnlocked() {
    uint64_t h = head_.load(std::memory_order_acquire);
    while (h & kLockedBit) {
      std::this_thread::yield();
      h = head_.load(std::memory_order_acquire);
    }
    return h;
  }

  alignas(64) Atom<uint64_t> head_;
  char pad_[64 - sizeof(Atom<uint64_t>)];
};

using LifoSem = LifoSemImpl<>;

} // namespace zelko

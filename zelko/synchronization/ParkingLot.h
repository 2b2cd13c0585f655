// A user-space wait queue keyed by address.
//
// Threads park on any address with a check that runs under the bucket lock
// (so a waker that changes state before calling unpark cannot be missed) and
// are woken by a callback that decides, per waiter, whether to wake it and
// whether to go on. Nothing is allocated: a waiter's node lives on its stack.
//
//   zelko::ParkingLot<std::uint32_t> lot;
//   lot.park(&word, 0, [&] { return word.load() == 0; }, [] {});
//   lot.unpark(&word, [](std::uint32_t) { return zelko::UnparkControl::RemoveBreak; });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <zelko/hash/IntegerHash.h>

namespace zelko {

namespace parking_lot_detail {

struct WaitNodeBase {
  const std::uint64_t key_;
  const std::uint64_t lotid_;
  WaitNodeBase* next_{nullptr};
  WaitNodeBase* prev_{nullptr};
  // Set by the waker under mutex_, after it has unlinked the node.
  bool signaled_{false};
  std::mutex mutex_;
  std::condition_variable cond_;

  WaitNodeBase(std::uint64_t key, std::uint64_t lotid) : key_(key), lotid_(lotid) {}

  // Waits until woken or the deadline (the clock's maximum: none) passes.
  std::cv_status wait(std::chrono::system_clock::time_point deadline);
  std::cv_status wait(std::chrono::steady_clock::time_point deadline);

  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    cond_.notify_one();
  }

  bool signaled() const { return signaled_; }
};

extern std::atomic<std::uint64_t> idallocator;

// One cache line per bucket; 4096 buckets shared by every parking lot.
struct alignas(64) Bucket {
  std::mutex mutex_;
  WaitNodeBase* head_{nullptr};
  WaitNodeBase* tail_{nullptr};
  // Waiters parked or about to park; lets unpark skip empty buckets unlocked.
  std::atomic<std::uint64_t> count_{0};

  static Bucket& bucketFor(std::uint64_t key);

  void push_back(WaitNodeBase* node) {
    if (tail_ != nullptr) {
      tail_->next_ = node;
      node->prev_ = tail_;
      tail_ = node;
    } else {
      head_ = tail_ = node;
    }
  }

  void erase(WaitNodeBase* node) {
    if (head_ == node) {
      head_ = node->next_;
    }
    if (tail_ == node) {
      tail_ = node->prev_;
    }
    if (node->prev_ != nullptr) {
      node->prev_->next_ = node->next_;
    }
    if (node->next_ != nullptr) {
      node->next_->prev_ = node->prev_;
    }
    node->next_ = node->prev_ = nullptr;
  }
};

static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

constexpr std::size_t kParkingLotBuckets = 4096;

// Thomas Wang's 64-bit integer mix: a bijection, so it identifies the key.
constexpr std::uint64_t mixKey(std::uint64_t k) noexcept {
  return hash::twang_mix64(k);
}

} // namespace parking_lot_detail

enum class UnparkControl {
  RetainContinue,
  RemoveContinue,
  RetainBreak,
  RemoveBreak,
};

// Names of the same decisions as waking operations describe them.
namespace UnparkDecision {
constexpr UnparkControl KeepAndContinue = UnparkControl::RetainContinue;
constexpr UnparkControl WakeAndContinue = UnparkControl::RemoveContinue;
constexpr UnparkControl KeepAndStop = UnparkControl::RetainBreak;
constexpr UnparkControl WakeAndStop = UnparkControl::RemoveBreak;
} // namespace UnparkDecision

enum class ParkResult {
  NotParked = 0,
  Woken = 1,
  TimedOut = 2,
};

template <typename Data = std::uint32_t>
class ParkingLot {
  const std::uint64_t lotid_;

  struct WaitNode : public parking_lot_detail::WaitNodeBase {
    const Data data_;
    template <typename D>
    WaitNode(std::uint64_t key, std::uint64_t lotid, D&& data)
        : WaitNodeBase(key, lotid), data_(std::forward<D>(data)) {}
  };

 public:
  ParkingLot() : lotid_(parking_lot_detail::idallocator.fetch_add(1)) {}
  ParkingLot(ParkingLot const&) = delete;
  ParkingLot& operator=(ParkingLot const&) = delete;

  // Parks on `key` unless `toPark()` (run under the bucket lock) is false;
  // `preWait()` runs after the node is queued and before sleeping.
  template <typename Key, typename D, typename ToPark, typename PreWait, typename Clock, typename Duration>
  ParkResult park_until(
      const Key key,
      D&& data,
      ToPark&& toPark,
      PreWait&& preWait,
      std::chrono::time_point<Clock, Duration> deadline);

  template <typename Key, typename D, typename ToPark, typename PreWait>
  ParkResult park(const Key key, D&& data, ToPark&& toPark, PreWait&& preWait) {
    return park_until(
        key, std::forward<D>(data), std::forward<ToPark>(toPark), std::forward<PreWait>(preWait),
        std::chrono::steady_clock::time_point::max());
  }

  template <typename Key, typename D, typename ToPark, typename PreWait, typename Rep, typename Period>
  ParkResult park_for(
      const Key key, D&& data, ToPark&& toPark, PreWait&& preWait,
      std::chrono::duration<Rep, Period> timeout) {
    return park_until(
        key, std::forward<D>(data), std::forward<ToPark>(toPark), std::forward<PreWait>(preWait),
        std::chrono::steady_clock::now() + timeout);
  }

  // Calls `func(data)` for each waiter of `key` in parking order; its
  // UnparkControl says whether to wake that waiter and whether to go on.
  template <typename Key, typename Func>
  void unpark(const Key key, Func&& func);

  std::uint64_t lotNumber() const { return lotid_; }
};

template <typename Data>
template <typename Key, typename D, typename ToPark, typename PreWait, typename Clock, typename Duration>
ParkResult ParkingLot<Data>::park_until(
    const Key bits,
    D&& data,
    ToPark&& toPark,
    PreWait&& preWait,
    std::chrono::time_point<Clock, Duration> deadline) {
  const std::uint64_t key =
      parking_lot_detail::mixKey(reinterpret_cast<std::uint64_t>((const void*)bits));
  auto& bucket = parking_lot_detail::Bucket::bucketFor(key);
  WaitNode node(key, lotid_, std::forward<D>(data));

  // Counted before the check, so that a waker that changed the state and then
  // reads the count cannot miss this waiter.
  bucket.count_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> bucketLock(bucket.mutex_);
    if (!std::forward<ToPark>(toPark)()) {
      bucketLock.unlock();
      bucket.count_.fetch_sub(1, std::memory_order_relaxed);
      return ParkResult::NotParked;
    }
    bucket.push_back(&node);
  }

  std::forward<PreWait>(preWait)();

  std::cv_status status;
  if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
    status = node.wait(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline));
  } else if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
    status = node.wait(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
  } else {
    status = deadline == std::chrono::time_point<Clock, Duration>::max()
        ? node.wait(std::chrono::steady_clock::time_point::max())
        : node.wait(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        deadline - Clock::now()));
  }
  if (status == std::cv_status::no_timeout) {
    return ParkResult::Woken;
  }

  std::lock_guard<std::mutex> bucketLock(bucket.mutex_);
  // A waker unlinks and signals the node entirely under the bucket lock.
  if (node.signaled()) {
    return ParkResult::Woken;
  }
  bucket.erase(&node);
  bucket.count_.fetch_sub(1, std::memory_order_relaxed);
  return ParkResult::TimedOut;
}

template <typename Data>
template <typename Key, typename Func>
void ParkingLot<Data>::unpark(const Key bits, Func&& func) {
  const std::uint64_t key =
      parking_lot_detail::mixKey(reinterpret_cast<std::uint64_t>((const void*)bits));
  auto& bucket = parking_lot_detail::Bucket::bucketFor(key);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (bucket.count_.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  std::lock_guard<std::mutex> bucketLock(bucket.mutex_);
  for (auto* iter = bucket.head_; iter != nullptr;) {
    auto* node = static_cast<WaitNode*>(iter);
    iter = iter->next_;
    if (node->key_ == key && node->lotid_ == lotid_) {
      auto result = std::forward<Func>(func)(node->data_);
      if (result == UnparkControl::RemoveBreak || result == UnparkControl::RemoveContinue) {
        bucket.erase(node);
        bucket.count_.fetch_sub(1, std::memory_order_relaxed);
        node->wake();
      }
      if (result == UnparkControl::RemoveBreak || result == UnparkControl::RetainBreak) {
        return;
      }
    }
  }
}

} // namespace zelko

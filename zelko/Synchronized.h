// A value and the lock that guards it, reachable only through a lock holder.
//
//   zelko::Synchronized<std::vector<int>> v;
//   v.wlock()->push_back(1);                 // exclusive
//   auto n = v.rlock()->size();              // shared (token kept)
//   v.withWLock([](auto& vec) { vec.clear(); });
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

template <typename T, typename Mutex = SharedMutex>
class Synchronized;

namespace detail {

template <typename M>
concept TokenSharedMutex = requires(M& m, SharedMutexToken& t) {
  m.lock_shared(t);
  m.unlock_shared(t);
};
template <typename M>
concept PlainSharedMutex = requires(M& m) {
  m.lock_shared();
  m.unlock_shared();
};

// Level 1: exclusive; level 2: shared. Method 0: blocking lock.
template <int Level, int Method = 0>
struct SynchronizedLockPolicy {
  static constexpr int level = Level;
};
using SynchronizedLockPolicyExclusive = SynchronizedLockPolicy<1>;
using SynchronizedLockPolicyShared = SynchronizedLockPolicy<2>;

} // namespace detail

// Holds the lock of a Synchronized for its lifetime and gives access to the
// value. Moving transfers the lock; unlock() releases it early.
template <typename SynchronizedType, typename LockPolicy>
class LockedPtr {
  template <typename, typename>
  friend class LockedPtr;

  static constexpr bool kShared = LockPolicy::level == 2;
  using Sync = std::remove_const_t<SynchronizedType>;
  using Mutex = typename Sync::mutex_type;
  using Value = std::conditional_t<
      kShared || std::is_const_v<SynchronizedType>,
      const typename Sync::value_type,
      typename Sync::value_type>;

 public:
  LockedPtr() = default;
  explicit LockedPtr(SynchronizedType* parent) : parent_(parent) {
    auto& m = parent_->mutex_;
    if constexpr (!kShared) {
      m.lock();
      owns_ = true;
    } else if constexpr (detail::TokenSharedMutex<Mutex>) {
      m.lock_shared(token_);
    } else {
      m.lock_shared();
      owns_ = true;
    }
  }
  LockedPtr(LockedPtr&& that) noexcept
      : parent_(std::exchange(that.parent_, nullptr)),
        owns_(std::exchange(that.owns_, false)),
        token_(std::exchange(that.token_, SharedMutexToken())) {}
  LockedPtr& operator=(LockedPtr&& that) noexcept {
    if (this != &that) {
      release();
      parent_ = std::exchange(that.parent_, nullptr);
      owns_ = std::exchange(that.owns_, false);
      token_ = std::exchange(that.token_, SharedMutexToken());
    }
    return *this;
  }
  LockedPtr(LockedPtr const&) = delete;
  LockedPtr& operator=(LockedPtr const&) = delete;
  ~LockedPtr() { release(); }

  bool isNull() const { return parent_ == nullptr; }
  explicit operator bool() const { return parent_ != nullptr; }
  Value* operator->() const { return &parent_->datum_; }
  Value& operator*() const { return parent_->datum_; }

  // Turns an exclusive lock into a shared one in one step, so no writer can
  // get in between; this pointer is left empty.
  auto moveFromWriteToRead()
    requires(!kShared && requires(Mutex& m, SharedMutexToken& t) { m.unlock_and_lock_shared(t); })
  {
    LockedPtr<const Sync, detail::SynchronizedLockPolicyShared> shared;
    if (parent_ != nullptr && owns_) {
      parent_->mutex_.unlock_and_lock_shared(shared.token_);
      shared.parent_ = std::exchange(parent_, nullptr);
      owns_ = false;
    }
    return shared;
  }

  // Releases the lock now; throws std::system_error (operation not
  // permitted) when nothing is held.
  void unlock() {
    if (!holds()) {
      shared_mutex_detail::throwOperationNotPermitted();
    }
    release();
  }

 private:
  bool holds() const { return parent_ != nullptr && (owns_ || bool(token_)); }

  void release() noexcept {
    if (parent_ == nullptr) {
      return;
    }
    auto& m = parent_->mutex_;
    if constexpr (!kShared) {
      if (owns_) {
        m.unlock();
      }
    } else if constexpr (detail::TokenSharedMutex<Mutex>) {
      if (token_) {
        m.unlock_shared(token_);
      }
    } else {
      if (owns_) {
        m.unlock_shared();
      }
    }
    owns_ = false;
    token_ = SharedMutexToken();
    parent_ = nullptr;
  }

  SynchronizedType* parent_ = nullptr;
  bool owns_ = false;
  SharedMutexToken token_;
};

template <typename T, typename Mutex>
class Synchronized {
  template <typename, typename>
  friend class LockedPtr;

 public:
  using value_type = T;
  using mutex_type = Mutex;
  using WLockedPtr = LockedPtr<Synchronized, detail::SynchronizedLockPolicyExclusive>;
  using RLockedPtr = LockedPtr<const Synchronized, detail::SynchronizedLockPolicyShared>;

  Synchronized() = default;
  explicit Synchronized(T const& value) : datum_(value) {}
  explicit Synchronized(T&& value) : datum_(std::move(value)) {}
  template <typename... Args>
  explicit Synchronized(std::in_place_t, Args&&... args) : datum_(std::forward<Args>(args)...) {}

  Synchronized(Synchronized const&) = delete;
  Synchronized& operator=(Synchronized const&) = delete;

  // Exclusive access.
  WLockedPtr wlock() { return WLockedPtr(this); }
  // Shared access (exclusive for mutexes without a shared mode).
  RLockedPtr rlock() const
    requires detail::PlainSharedMutex<Mutex> || detail::TokenSharedMutex<Mutex>
  {
    return RLockedPtr(this);
  }
  WLockedPtr lock() { return wlock(); }

  template <typename F>
  decltype(auto) withWLock(F&& f) {
    auto p = wlock();
    return std::forward<F>(f)(*p);
  }
  template <typename F>
  decltype(auto) withRLock(F&& f) const {
    auto p = rlock();
    return std::forward<F>(f)(*p);
  }

  // A copy of the value taken under a shared lock.
  T copy() const {
    auto p = rlock();
    return *p;
  }

  // Replaces the value under the exclusive lock; returns the old one.
  T exchange(T value) {
    auto p = wlock();
    std::swap(*p, value);
    return value;
  }

  // Access without locking, for single-threaded phases.
  T& unsafeGetUnlocked() { return datum_; }
  T const& unsafeGetUnlocked() const { return datum_; }

 private:
  T datum_{};
  mutable Mutex mutex_;
};

} // namespace zelko

// An exclusive lock whose shared state is one word. Threads that find it held
// publish a record on their own stack, chain it through the word and then
// spin or sleep on that record alone; the releasing thread hands the lock to
// a waiter directly. lock_combine() lets the releasing thread run a waiter's
// critical section for it, so the protected data need not move to the
// waiting thread.
//   zelko::DistributedMutex m;
//   auto proxy = m.lock(); ...; m.unlock(proxy);
//   int v = m.lock_combine([&] { return ++counter; });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelko {
namespace detail::distributed_mutex {

// A critical section handed to the releasing thread: it calls `call(ctx)`,
// which stores the result in the requester's frame.
struct Request {
  void (*call)(void*) = nullptr;
  void* ctx = nullptr;
};

// One waiter's record for one acquisition attempt; lives on the waiting
// thread's stack. The fields sit alone on the middle 128-byte line so that
// nothing else shares the lines the waiter spins on.
template <template <typename> class Atomic = std::atomic>
struct alignas(128) Waiter {
  char lead_[128];
  // Bits 0-7: status code; bits 8-63: the waiter's latest time stamp.
  alignas(128) Atomic<std::uint64_t> status{0};
  // The word this record replaced when published (never 0 once published);
  // later the link of the sleeper list.
  Atomic<std::uint64_t> displaced{0};
  // Written with a grant: where the new holder's part of the chain ends and
  // the sleeper list it inherits.
  std::uint64_t stopMarker = 0;
  std::uint64_t sleepers = 0;
  Atomic<std::uint32_t> sleepWord{0};
  Request request;
  std::exception_ptr error;
  alignas(128) char trail_[128];
};

class DistributedMutexImpl;

// What a lock operation returns and unlock() takes back. Converts to true
// when it holds the lock; a proxy whose critical section was run by another
// thread (combined) holds nothing and needs no unlock.
class DistributedMutexStateProxy {
 public:
  DistributedMutexStateProxy() = default;
  DistributedMutexStateProxy(DistributedMutexStateProxy&& o) noexcept { *this = std::move(o); }
  DistributedMutexStateProxy& operator=(DistributedMutexStateProxy&& o) noexcept {
    next_ = std::exchange(o.next_, nullptr);
    expected_ = std::exchange(o.expected_, 0);
    timedWaiters_ = std::exchange(o.timedWaiters_, false);
    combined_ = std::exchange(o.combined_, false);
    stopMarker_ = std::exchange(o.stopMarker_, 0);
    sleepers_ = std::exchange(o.sleepers_, nullptr);
    wakeOnUnlock_ = std::exchange(o.wakeOnUnlock_, nullptr);
    return *this;
  }
  explicit operator bool() const noexcept { return expected_ != 0; }
  bool combined() const noexcept { return combined_; }

 private:
  friend class DistributedMutexImpl;

  Waiter<>* next_ = nullptr;
  std::uint64_t expected_ = 0;
  bool timedWaiters_ = false;
  bool combined_ = false;
  std::uint64_t stopMarker_ = 0;
  Waiter<>* sleepers_ = nullptr;
  Waiter<>* wakeOnUnlock_ = nullptr;
};

class DistributedMutexImpl {
 public:
  // Blocks until held, or until `request` has been run by another thread
  // (then the proxy says combined). Rethrows what a combined request threw.
  DistributedMutexStateProxy lockImpl(Request* request);
  DistributedMutexStateProxy tryLockImpl() noexcept;
  DistributedMutexStateProxy tryLockUntilImpl(std::chrono::steady_clock::time_point deadline);
  void unlockImpl(const DistributedMutexStateProxy& proxy) noexcept;

 private:
  std::atomic<std::uint64_t> state_{0};
};

template <template <typename> class Atomic = std::atomic, bool TimePublishing = true>
class DistributedMutex {
 public:
  DistributedMutex() = default;
  DistributedMutex(const DistributedMutex&) = delete;
  DistributedMutex& operator=(const DistributedMutex&) = delete;

  // Blocks until held; pass the proxy back to unlock().
  DistributedMutexStateProxy lock() { return impl_.lockImpl(nullptr); }
  // Converts to false (and changes nothing) when the lock is taken.
  DistributedMutexStateProxy try_lock() noexcept { return impl_.tryLockImpl(); }
  // Waits for the lock until `deadline` (or for `timeout`); converts to false
  // when the time ran out first.
  template <typename Clock, typename Duration>
  DistributedMutexStateProxy try_lock_until(std::chrono::time_point<Clock, Duration> const& deadline) {
    using namespace std::chrono;
    if constexpr (std::is_same_v<Clock, steady_clock>) {
      return impl_.tryLockUntilImpl(time_point_cast<steady_clock::duration>(deadline));
    } else {
      return impl_.tryLockUntilImpl(
          steady_clock::now() + duration_cast<steady_clock::duration>(deadline - Clock::now()));
    }
  }
  template <typename Rep, typename Period>
  DistributedMutexStateProxy try_lock_for(std::chrono::duration<Rep, Period> const& timeout) {
    using namespace std::chrono;
    return impl_.tryLockUntilImpl(steady_clock::now() + duration_cast<steady_clock::duration>(timeout));
  }
  // Releases the lock taken with `proxy`, handing it on when waiters exist.
  void unlock(const DistributedMutexStateProxy& proxy) noexcept { impl_.unlockImpl(proxy); }

  // Runs f under the lock, on this thread or on the thread releasing the lock,
  // and returns its result; rethrows what f threw.
  template <typename F>
  auto lock_combine(F f) -> std::invoke_result_t<F&>;

 private:
  DistributedMutexImpl impl_;
};

template <template <typename> class A, bool T>
template <typename F>
auto DistributedMutex<A, T>::lock_combine(F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  constexpr bool kVoid = std::is_void_v<R>;
  using Store = std::conditional_t<kVoid, bool, std::optional<R>>;
  struct Ctx {
    F* f;
    Store* out;
  };
  Store out{};
  Ctx ctx{&f, &out};
  Request request;
  request.call = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    if constexpr (kVoid) {
      (*c->f)();
      *c->out = true;
    } else {
      c->out->emplace((*c->f)());
    }
  };
  request.ctx = &ctx;
  auto proxy = impl_.lockImpl(&request);
  if (proxy.combined()) {
    if constexpr (kVoid) {
      return;
    } else {
      return std::move(*out);
    }
  }
  struct Unlocker {
    DistributedMutexImpl& m;
    DistributedMutexStateProxy& p;
    ~Unlocker() { m.unlockImpl(p); }
  } unlocker{impl_, proxy};
  return f();
}

} // namespace detail::distributed_mutex

using DistributedMutex = detail::distributed_mutex::DistributedMutex<>;

} // namespace zelko

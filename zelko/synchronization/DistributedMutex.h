// An exclusive lock whose shared state is one word. Waiters publish a record
// on their own stack and spin or sleep on it alone; the releasing thread hands
// the lock to a waiter directly. lock_combine() lets the holder run a
// waiter's critical section for it, so the protected data need not move to
// the waiting thread.
//   zelko::DistributedMutex m;
//   auto proxy = m.lock(); ...; m.unlock(std::move(proxy));
//   int v = m.lock_combine([&] { return ++counter; });
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelko {
namespace detail::distributed_mutex {

// One waiter's record; lives on the waiting thread's stack, alone on its
// cache lines.
struct alignas(128) Waiter {
  // The value never stored as `displaced`: the waiter has published itself
  // but not yet recorded what it replaced.
  static constexpr uintptr_t kDisplacedUnset = 2;

  std::atomic<uint32_t> status{0};
  // Time-stamp counter of the waiter's latest spin; tells running waiters
  // from descheduled or sleeping ones.
  std::atomic<uint64_t> spinStamp{0};
  std::atomic<uintptr_t> displaced{kDisplacedUnset};
  uintptr_t stopMarker = 0;
  // Combining request: run by the releaser on the waiter's behalf.
  void (*request)(void*) = nullptr;
  void* requestCtx = nullptr;
  std::exception_ptr error;
};

class DistributedMutexImpl;

class DistributedMutexStateProxy {
 public:
  DistributedMutexStateProxy() = default;
  DistributedMutexStateProxy(DistributedMutexStateProxy&& o) noexcept { *this = std::move(o); }
  DistributedMutexStateProxy& operator=(DistributedMutexStateProxy&& o) noexcept {
    next_ = std::exchange(o.next_, nullptr);
    expected_ = std::exchange(o.expected_, 0);
    combined_ = std::exchange(o.combined_, false);
    stopMarker_ = std::exchange(o.stopMarker_, 0);
    return *this;
  }
  // True when the lock is held through this proxy.
  explicit operator bool() const noexcept { return expected_ != 0; }
  bool combined() const noexcept { return combined_; }

 private:
  friend class DistributedMutexImpl;

  Waiter* next_ = nullptr;
  uintptr_t expected_ = 0;
  bool combined_ = false;
  uintptr_t stopMarker_ = 0;
};

class DistributedMutexImpl {
 public:
  DistributedMutexStateProxy lockImpl(Waiter* request);
  DistributedMutexStateProxy tryLockImpl() noexcept;
  void unlockImpl(DistributedMutexStateProxy&& proxy) noexcept;

 private:
  std::atomic<uintptr_t> state_{0};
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
  void unlock(DistributedMutexStateProxy proxy) noexcept { impl_.unlockImpl(std::move(proxy)); }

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
  Waiter rec;
  rec.request = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    if constexpr (kVoid) {
      (*c->f)();
      *c->out = true;
    } else {
      c->out->emplace((*c->f)());
    }
  };
  rec.requestCtx = &ctx;
  auto proxy = impl_.lockImpl(&rec);
  if (proxy.combined()) {
    if (rec.error) {
      std::rethrow_exception(rec.error);
    }
    if constexpr (kVoid) {
      return;
    } else {
      return std::move(*out);
    }
  }
  struct Unlocker {
    DistributedMutexImpl& m;
    DistributedMutexStateProxy& p;
    ~Unlocker() { m.unlockImpl(std::move(p)); }
  } unlocker{impl_, proxy};
  return f();
}

} // namespace detail::distributed_mutex

using DistributedMutex = detail::distributed_mutex::DistributedMutex<>;

} // namespace zelko

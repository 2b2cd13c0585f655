// The interface through which work is handed to whatever runs it (thread
// pools, serial executors, event loops), and the keep-alive token that keeps
// an executor from going away while work for it may still arrive.
//   auto ka = zelko::getKeepAliveToken(pool);
//   std::move(ka).add([](zelko::ExecutorKeepAlive<>&&) { work(); });
//   pool.add([] { work(); });
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <zelko/Function.h>

namespace zelko {

using Func = Function<void()>;

class Executor;

template <typename ExecutorT = Executor>
class ExecutorKeepAlive;

class Executor {
 public:
  virtual ~Executor() = default;

  virtual void add(Func) = 0;
  // Throws std::runtime_error unless the executor supports priorities.
  virtual void addWithPriority(Func, int8_t priority);
  virtual uint8_t getNumPriorities() const { return 1; }

  static constexpr int8_t LO_PRI = SCHAR_MIN;
  static constexpr int8_t MID_PRI = 0;
  static constexpr int8_t HI_PRI = SCHAR_MAX;

  template <typename ExecutorT = Executor>
  using KeepAlive = ExecutorKeepAlive<ExecutorT>;

  // To be called inside a catch-all handler: logs "<context> threw unhandled <exception>".
  static void invokeCatchingExnsLog(const char* context) noexcept;

  template <typename F>
  static void invokeCatchingExns(const char* context, F&& f) noexcept {
    try {
      std::forward<F>(f)();
    } catch (...) {
      invokeCatchingExnsLog(context);
    }
  }

  template <typename ExecutorT>
  static ExecutorKeepAlive<ExecutorT> getKeepAliveToken(ExecutorT* executor);

 protected:
  // Counting executors override both: acquire returns true and counts one holder.
  virtual bool keepAliveAcquire() noexcept { return false; }
  virtual void keepAliveRelease() noexcept;

  template <typename ExecutorT>
  friend class ExecutorKeepAlive;

  template <typename ExecutorT>
  static bool isKeepAliveDummy(const ExecutorKeepAlive<ExecutorT>& ka) {
    return ka.word_ & ExecutorKeepAlive<ExecutorT>::kDummyFlag;
  }

  // Makes a keep-alive that owns the executor's initial count (no acquire call).
  template <typename ExecutorT>
  static ExecutorKeepAlive<ExecutorT> makeKeepAlive(ExecutorT* executor) {
    return ExecutorKeepAlive<ExecutorT>(executor, false, false);
  }
  static bool callKeepAliveAcquire(Executor* e) noexcept { return e->keepAliveAcquire(); }
  static void callKeepAliveRelease(Executor* e) noexcept { e->keepAliveRelease(); }
};

// A one-word token: the executor pointer plus two flags. An owning token
// holds one count of a counting executor; a dummy (the executor does not
// count) or an alias (a view of another token) holds none.
template <typename ExecutorT>
class ExecutorKeepAlive {
  static_assert(std::is_base_of_v<Executor, ExecutorT>);

 public:
  using KeepAliveFunc = Function<void(ExecutorKeepAlive&&)>;

  ExecutorKeepAlive() = default;
  ~ExecutorKeepAlive() { reset(); }

  ExecutorKeepAlive(ExecutorKeepAlive&& other) noexcept : word_(std::exchange(other.word_, 0)) {}

  template <typename OtherExecutor, typename = std::enable_if_t<std::is_convertible_v<OtherExecutor*, ExecutorT*>>>
  /* implicit */ ExecutorKeepAlive(ExecutorKeepAlive<OtherExecutor>&& other) noexcept
      : ExecutorKeepAlive(other.get(), other.word_ & kFlagMask) {
    other.word_ = 0;
  }

  ExecutorKeepAlive(const ExecutorKeepAlive& other) noexcept : ExecutorKeepAlive(copyOf(other)) {}

  template <typename OtherExecutor, typename = std::enable_if_t<std::is_convertible_v<OtherExecutor*, ExecutorT*>>>
  /* implicit */ ExecutorKeepAlive(const ExecutorKeepAlive<OtherExecutor>& other) noexcept
      : ExecutorKeepAlive(other.copy()) {}

  /* implicit */ ExecutorKeepAlive(ExecutorT* executor) { *this = acquire(executor); }

  ExecutorKeepAlive& operator=(ExecutorKeepAlive&& other) noexcept {
    if (this != &other) {
      reset();
      word_ = std::exchange(other.word_, 0);
    }
    return *this;
  }
  ExecutorKeepAlive& operator=(const ExecutorKeepAlive& other) {
    return operator=(copyOf(other));
  }

  // Releases the count held (if any) and empties the token.
  void reset() noexcept {
    if (Executor* executor = get()) {
      uintptr_t flags = std::exchange(word_, 0) & kFlagMask;
      if (!(flags & (kDummyFlag | kAliasFlag))) {
        Executor::callKeepAliveRelease(executor);
      }
    }
  }

  explicit operator bool() const { return word_ != 0; }

  // The word holds the ExecutorT object's own address (see the constructors).
  ExecutorT* get() const { return reinterpret_cast<ExecutorT*>(word_ & kExecutorMask); }
  ExecutorT& operator*() const { return *get(); }
  ExecutorT* operator->() const { return get(); }

  ExecutorKeepAlive copy() const { return copyOf(*this); }

  // A non-owning view; the source must outlive it.
  ExecutorKeepAlive get_alias() const { return ExecutorKeepAlive(word_ | kAliasFlag); }

  bool isDummy() const { return word_ & kDummyFlag; }
  bool isAlias() const { return word_ & kAliasFlag; }

  // Consumes the token: the executor runs f with the token moved into it.
  template <class KAF>
  void add(KAF&& f) && {
    static_assert(std::is_invocable_v<KAF&, ExecutorKeepAlive&&>);
    ExecutorT* executor = get();
    executor->add([ka = std::move(*this), f = std::forward<KAF>(f)]() mutable { f(std::move(ka)); });
  }

  // Makes a token by calling the executor's keepAliveAcquire once.
  static ExecutorKeepAlive acquire(ExecutorT* executor) {
    if (!executor) {
      return ExecutorKeepAlive();
    }
    bool counted = Executor::callKeepAliveAcquire(executor);
    return ExecutorKeepAlive(executor, !counted, false);
  }

 private:
  friend class Executor;
  template <typename OtherExecutor>
  friend class ExecutorKeepAlive;

  static constexpr uintptr_t kDummyFlag = uintptr_t(1) << 0;
  static constexpr uintptr_t kAliasFlag = uintptr_t(1) << 1;
  static constexpr uintptr_t kFlagMask = kDummyFlag | kAliasFlag;
  static constexpr uintptr_t kExecutorMask = ~kFlagMask;

  // The word holds the address of the ExecutorT object itself: the Executor
  // sub-object may sit elsewhere (another first base, or a virtual base that
  // cannot be cast back down statically); releases convert upwards.
  ExecutorKeepAlive(ExecutorT* executor, bool dummy, bool alias)
      : word_(reinterpret_cast<uintptr_t>(executor) | (dummy ? kDummyFlag : 0) |
              (alias ? kAliasFlag : 0)) {}
  ExecutorKeepAlive(ExecutorT* executor, uintptr_t flags)
      : word_(reinterpret_cast<uintptr_t>(executor) | flags) {}
  explicit ExecutorKeepAlive(uintptr_t word) : word_(word) {}

  static ExecutorKeepAlive copyOf(const ExecutorKeepAlive& other) {
    if (other.word_ & kDummyFlag) {
      return ExecutorKeepAlive(other.word_ & ~kAliasFlag);
    }
    return acquire(other.get());
  }

  uintptr_t word_{0};
};

template <typename ExecutorT>
ExecutorKeepAlive<ExecutorT> Executor::getKeepAliveToken(ExecutorT* executor) {
  return ExecutorKeepAlive<ExecutorT>::acquire(executor);
}

template <typename ExecutorT>
ExecutorKeepAlive<ExecutorT> getKeepAliveToken(ExecutorT* executor) {
  return ExecutorKeepAlive<ExecutorT>::acquire(executor);
}
template <typename ExecutorT>
ExecutorKeepAlive<ExecutorT> getKeepAliveToken(ExecutorT& executor) {
  return ExecutorKeepAlive<ExecutorT>::acquire(&executor);
}
template <typename ExecutorT>
ExecutorKeepAlive<ExecutorT> getKeepAliveToken(const ExecutorKeepAlive<ExecutorT>& ka) {
  return ka.copy();
}

// Trace hooks for keep-alive events; stored, not called by this library.
using KeepAliveObjHook = void (*)(const void* keepAlive, Executor*);
using KeepAliveMoveHook = void (*)(const void* from, const void* to);
void setKeepAliveObjTraceHooks(KeepAliveObjHook acquire, KeepAliveObjHook release, KeepAliveMoveHook move);
namespace detail {
extern KeepAliveObjHook keepAliveObjAcquireHook;
extern KeepAliveObjHook keepAliveObjReleaseHook;
extern KeepAliveMoveHook keepAliveObjMoveHook;
} // namespace detail

// Whether the code running now is on an executor thread where blocking is
// watched or prohibited, and on which executor.
struct ExecutorBlockingState {
  bool blockingWatched = false;
  bool blockingProhibited = false;
  Executor* executor = nullptr;
  std::string_view tag;
};

// Returns the innermost scope's state when blocking is watched there.
std::optional<ExecutorBlockingState> getExecutorBlockingContext() noexcept;

// One scope of the per-thread blocking stack; strictly nested.
class ExecutorBlockingGuard {
 public:
  struct PermitTag {};
  struct TrackTag {};
  struct ProhibitTag {};

  explicit ExecutorBlockingGuard(PermitTag) noexcept;
  ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view tag) noexcept;
  ExecutorBlockingGuard(ProhibitTag, Executor* executor, std::string_view tag) noexcept;
  ExecutorBlockingGuard(const ExecutorBlockingGuard&) = delete;
  ExecutorBlockingGuard& operator=(const ExecutorBlockingGuard&) = delete;
  // Terminates with "dtor mismatch" unless this is the innermost scope.
  ~ExecutorBlockingGuard();

  struct Frame {
    Frame* previous = nullptr;
    ExecutorBlockingState state;
  };

 private:
  Frame frame_;
};

} // namespace zelko

// Cooperative cancellation: a source asks for it, tokens observe it, and
// callbacks run once when it is asked for.
//
//   zelko::CancellationSource source;
//   zelko::CancellationToken token = source.getToken();
//   zelko::CancellationCallback cb(token, [] { stopWork(); });  // runs on cancel
//   source.requestCancellation();           // runs cb's function on this thread
//   token.isCancellationRequested();        // true
//
// A callback registered after cancellation runs at once on the registering
// thread. Destroying a callback while its function runs on another thread
// waits for the function to return. Callback functions must not throw.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <zelko/Function.h>

namespace zelko {

class CancellationCallback;
class CancellationSource;
class CancellationToken;

namespace detail {

class CancellationState;
class MergingCancellationState;

struct CancellationStateTokenDeleter {
  void operator()(CancellationState* state) const noexcept;
};
struct CancellationStateSourceDeleter {
  void operator()(CancellationState* state) const noexcept;
};
using CancellationStateTokenPtr = std::unique_ptr<CancellationState, CancellationStateTokenDeleter>;
using CancellationStateSourcePtr = std::unique_ptr<CancellationState, CancellationStateSourceDeleter>;

// The state shared by the sources, tokens and callbacks of one cancellation.
// stateWord: bit 0 asked for, bit 1 locked, bit 2 merging, bits 3..33 the
// token references (in units of 8), bits 34..63 the source references.
class CancellationState {
 public:
  static constexpr std::uint64_t kCancellationRequestedFlag = 1;
  static constexpr std::uint64_t kLockedFlag = 2;
  static constexpr std::uint64_t kMergingFlag = 4;
  static constexpr std::uint64_t kTokenReferenceCountIncrement = 8;
  static constexpr std::uint64_t kSourceReferenceCountIncrement = std::uint64_t(1) << 34;
  static constexpr std::uint64_t kCanBeCancelledMask = 0xFFFFFFFC00000004ULL;

  static CancellationStateSourcePtr create();

  CancellationStateTokenPtr addTokenReference() noexcept;
  void removeTokenReference() noexcept;
  CancellationStateSourcePtr addSourceReference() noexcept;
  void removeSourceReference() noexcept;

  bool isCancellationRequested() const noexcept {
    return (stateWord_.load(std::memory_order_acquire) & kCancellationRequestedFlag) != 0;
  }
  bool canBeCancelled() const noexcept { return canBeCancelled(stateWord_.load(std::memory_order_acquire)); }

  // True if the callback was linked; false if cancellation had already been
  // asked for (the function then ran here) or can never come.
  bool tryAddCallback(CancellationCallback* callback, bool incrementRefCountIfSuccessful) noexcept;
  // Unlinks a linked callback, waiting for its function if it runs on
  // another thread; drops the callback's token reference.
  void removeCallback(CancellationCallback* callback) noexcept;
  // True if cancellation had already been asked for; otherwise runs every
  // callback, newest first, and returns false.
  bool requestCancellation() noexcept;

  bool tryLockAndCancelUnlessCancelled() noexcept;
  void lock() noexcept;
  void unlock() noexcept;
  void unlockAndIncrementTokenCount() noexcept;
  void unlockAndDecrementTokenCount() noexcept;

  std::uint64_t stateWordForTesting() const noexcept { return stateWord_.load(); }

 protected:
  explicit CancellationState(std::uint64_t initial) noexcept : stateWord_(initial) {}
  virtual ~CancellationState();

 private:
  friend class MergingCancellationState;
  static bool canBeCancelled(std::uint64_t state) noexcept { return (state & kCanBeCancelledMask) != 0; }
  // Frees the state once no reference of either kind remains.
  void destroy() noexcept;
  // Waits while the lock bit is set; returns the state word seen last.
  std::uint64_t waitWhileLocked(unsigned& spins) const noexcept;

  std::atomic<std::uint64_t> stateWord_;
  CancellationCallback* firstCallback_{nullptr};
  std::thread::id cancellingThread_;
};

// A token over several tokens: cancelled as soon as any of them is.
class MergingCancellationState : public CancellationState {
 public:
  static CancellationStateTokenPtr createCopy(std::size_t count, CancellationToken const* const* tokens);
  static CancellationStateTokenPtr createMove(std::size_t count, CancellationToken* const* tokens);
  static CancellationStateTokenPtr createCopyMove(
      std::size_t copyCount,
      CancellationToken const* const* copied,
      std::size_t moveCount,
      CancellationToken* const* moved);
  // Runs the destructor and frees the block (header and callbacks together).
  void destroy() noexcept;

 private:
  explicit MergingCancellationState(std::size_t capacity) noexcept;
  ~MergingCancellationState() override;
  static MergingCancellationState* allocate(std::size_t capacity);
  void addInput(CancellationToken const& token, bool move, CancellationToken* movedFrom);
  CancellationCallback* callbacks() noexcept;

  CancellationCallback* callbacksEnd_;
};

} // namespace detail

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() noexcept = default;
  CancellationToken(CancellationToken const& other) noexcept;
  CancellationToken(CancellationToken&& other) noexcept = default;
  CancellationToken& operator=(CancellationToken const& other) noexcept;
  CancellationToken& operator=(CancellationToken&& other) noexcept = default;

  bool isCancellationRequested() const noexcept { return state_ && state_->isCancellationRequested(); }
  bool canBeCancelled() const noexcept { return state_ && state_->canBeCancelled(); }

  // A token cancelled as soon as any of the given ones is. Tokens passed as
  // rvalues hand their reference over instead of taking a new one.
  template <typename... Ts>
  static CancellationToken merge(Ts&&... tokens);

  friend bool operator==(CancellationToken const& a, CancellationToken const& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  friend class CancellationCallback;
  friend class CancellationSource;
  friend class detail::MergingCancellationState;
  explicit CancellationToken(detail::CancellationStateTokenPtr state) noexcept : state_(std::move(state)) {}

  detail::CancellationStateTokenPtr state_;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationSource(CancellationSource const& other) noexcept;
  CancellationSource(CancellationSource&& other) noexcept = default;
  CancellationSource& operator=(CancellationSource const& other) noexcept;
  CancellationSource& operator=(CancellationSource&& other) noexcept = default;

  // A source without state: its tokens are never cancelled.
  static CancellationSource invalid() noexcept { return CancellationSource(detail::CancellationStateSourcePtr()); }

  bool isCancellationRequested() const noexcept { return state_ && state_->isCancellationRequested(); }
  bool canBeCancelled() const noexcept { return state_ != nullptr; }
  CancellationToken getToken() const noexcept;
  // True if cancellation had already been asked for.
  bool requestCancellation() const noexcept { return state_ ? state_->requestCancellation() : false; }

 private:
  explicit CancellationSource(detail::CancellationStateSourcePtr state) noexcept : state_(std::move(state)) {}
  detail::CancellationStateSourcePtr state_;
};

class CancellationCallback {
 public:
  template <typename F>
    requires std::is_invocable_v<F&>
  CancellationCallback(CancellationToken const& token, F&& function) : action_(std::forward<F>(function)) {
    if (token.state_ && token.state_->tryAddCallback(this, true)) {
      owner_ = token.state_.get();
    }
  }
  template <typename F>
    requires std::is_invocable_v<F&>
  CancellationCallback(CancellationToken&& token, F&& function) : action_(std::forward<F>(function)) {
    if (token.state_ && token.state_->tryAddCallback(this, false)) {
      owner_ = token.state_.release();
    }
  }
  ~CancellationCallback();

  CancellationCallback(CancellationCallback const&) = delete;
  CancellationCallback& operator=(CancellationCallback const&) = delete;

 private:
  friend class detail::CancellationState;
  friend class detail::MergingCancellationState;
  CancellationCallback() = default;
  void invoke() noexcept { action_(); }

  CancellationCallback* next_{nullptr};
  CancellationCallback** backLink_{nullptr};
  detail::CancellationState* owner_{nullptr};
  Function<void()> action_;
  bool* removedDuringRunFlag_{nullptr};
  std::atomic<bool> runCompleted_{false};
};

template <typename... Ts>
CancellationToken CancellationToken::merge(Ts&&... tokens) {
  CancellationToken const* copied[sizeof...(Ts) + 1] = {};
  CancellationToken* moved[sizeof...(Ts) + 1] = {};
  std::size_t copies = 0;
  std::size_t moves = 0;
  auto sort = [&]<typename T>(T&& token) {
    if constexpr (std::is_rvalue_reference_v<T&&> && !std::is_const_v<std::remove_reference_t<T>>) {
      moved[moves++] = &token;
    } else {
      copied[copies++] = &token;
    }
  };
  (sort(std::forward<Ts>(tokens)), ...);
  return CancellationToken(detail::MergingCancellationState::createCopyMove(copies, copied, moves, moved));
}

} // namespace zelko

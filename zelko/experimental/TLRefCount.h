// A reference count kept per thread while its object lives normally, and
// switched once, by the owner, to one shared atomic count so that the end of
// the object's life can be seen. Increments and decrements in local mode
// touch only the calling thread's memory.
//   zelko::TLRefCount c;        // count 1
//   ++c; --c;                   // local: returns a non-zero placeholder
//   zelko::TLRefCount::useGlobal(&c);
//   if (--c == 0) { /* last reference */ }
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <zelko/ThreadLocal.h>

namespace zelko {

class TLRefCount;
namespace detail {
void tlRefCountUseGlobal(TLRefCount* const* begin, size_t n);
}

class TLRefCount {
 public:
  using Int = int64_t;
  class LocalRefCount;

  TLRefCount();
  ~TLRefCount() noexcept = default;
  TLRefCount(const TLRefCount&) = delete;
  TLRefCount& operator=(const TLRefCount&) = delete;

  // Local mode: 42. Global mode: the new count, or 0 (without adding) when
  // the count had already reached 0.
  Int operator++() noexcept;
  // Local mode: 42. Global mode: the new count.
  Int operator--() noexcept;
  // The exact count; only meaningful in global mode.
  Int operator*() const { return globalCount_.load(std::memory_order_acquire); }

  // Switches every listed count to global mode together.
  template <typename Container>
  static void useGlobal(const Container& refCountPtrs);
  static void useGlobal(TLRefCount* p) { useGlobal(std::array<TLRefCount*, 1>{{p}}); }

 private:
  enum class State { LOCAL, GLOBAL_TRANSITION, GLOBAL };

  Int globalUpdate(bool increment);
  void switchToGlobalLocked();

  std::atomic<State> state_{State::LOCAL};
  std::atomic<Int> globalCount_{1};
  std::mutex globalMutex_;
  std::shared_ptr<void> collectGuard_;
  // Destroyed first: each thread's count folds itself into globalCount_.
  ThreadLocal<LocalRefCount, TLRefCount> localCount_;

  friend void detail::tlRefCountUseGlobal(TLRefCount* const*, size_t);
};

template <typename Container>
void TLRefCount::useGlobal(const Container& refCountPtrs) {
  std::vector<TLRefCount*> v(std::begin(refCountPtrs), std::end(refCountPtrs));
  detail::tlRefCountUseGlobal(v.data(), v.size());
}

} // namespace zelko

// A one-shot rendezvous between one waiter and any number of posters. The
// waiter may be a fiber (parked and resumed by its manager), a thread (asleep
// on a futex) or a waiter object (setWaiter). One atomic word holds the state.
//   zelko::fibers::Baton b;
//   std::thread t([&] { b.post(); });
//   b.wait();                                   // or try_wait_for(100ms)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelko::fibers {

class Fiber;
class FiberManager;

class Baton {
 public:
  // Receives the post when installed with setWaiter.
  class Waiter {
   public:
    virtual void post() = 0;
    virtual ~Waiter() = default;
  };

  Baton() noexcept = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  // Waits until posted. Throws std::logic_error when somebody else already
  // waits on this baton.
  void wait();

  // A time-out that code on the manager's loop arms for a fiber parked in
  // wait(TimeoutHandler&); defined in BatonTimeoutHandler.h.
  class TimeoutHandler;
  // As wait(); when h fires first the fiber resumes with the baton timed out.
  void wait(TimeoutHandler& h);

  // True when posted before the limit; false when the limit passed first.
  template <typename Rep, typename Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_wait_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  bool try_wait_until(std::chrono::steady_clock::time_point deadline);

  // Posting twice is harmless; never blocks.
  void post() { postHelper(kPosted); }

  bool try_wait() const noexcept { return waiter_.load() == kPosted; }

  // Makes the baton reusable; nobody may wait or post concurrently.
  void reset() noexcept { waiter_.store(kNoWaiter, std::memory_order_relaxed); }

  // Installs a waiter object; posts it at once when already posted. Throws
  // std::logic_error "Some waiter is already waiting on this Baton." when a
  // waiter is present.
  void setWaiter(Waiter& waiter);

 private:
  static constexpr intptr_t kNoWaiter = 0;
  static constexpr intptr_t kPosted = -1;
  static constexpr intptr_t kTimedOut = -2;
  static constexpr intptr_t kThreadWaiting = -3;

  class FiberWaiter;

  void postHelper(intptr_t newValue);
  void postThread();
  void waitThread();
  bool timedWaitThread(std::chrono::steady_clock::time_point deadline);
  void waitFiber(FiberManager& fm);
  bool timedWaitFiber(FiberManager& fm, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] static void throwBadState(intptr_t word);
  std::atomic<uint32_t>& futexWord() noexcept;

  std::atomic<intptr_t> waiter_{kNoWaiter};
};

} // namespace zelko::fibers

// Timekeepers on the millisecond wheel timer of an event loop: one on a
// loop that someone else runs, and one that owns its loop and thread
// ("FutureTimekeepr"). Pending futures fail with FutureNoTimekeeper when the
// owning timekeeper goes away; cancelling a future removes its timer.
//   zelko::ThreadWheelTimekeeper tk;
//   std::move(tk.after(std::chrono::milliseconds(5))).get();
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <zelko/Synchronized.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/Timekeeper.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/HHWheelTimer.h>

namespace zelko {

// The wheel callback behind one after(): completes on expiry, fails on a
// wheel cancel, honours an interrupt of the future. Owned by shared_ptr.
class WTCallback : public HHWheelTimer::Callback, public std::enable_shared_from_this<WTCallback> {
 public:
  struct State {
    EventBase* stateLoop;
    Promise<Unit> statePromise;
  };

  static std::pair<std::shared_ptr<WTCallback>, SemiFuture<Unit>> create(EventBase* loop);

  void timeoutExpired() noexcept override;
  void callbackCanceled() noexcept override;

 private:
  struct PrivateTag {};

 public:
  explicit WTCallback(PrivateTag) {}

 private:
  static void interruptHandler(std::shared_ptr<WTCallback> self, exception_wrapper ew);
  std::optional<State> takeState();

  Synchronized<std::optional<State>, SharedMutexWritePriority> state_;
};

class EventBaseThreadTimekeeper : public Timekeeper {
 public:
  explicit EventBaseThreadTimekeeper(EventBase& loop) : loop_(loop) {}
  // Rounds up to whole milliseconds on the loop's wheel.
  SemiFuture<Unit> after(HighResDuration dur) override;

 protected:
  EventBase& loop_;
};

class ThreadWheelTimekeeper : public EventBaseThreadTimekeeper {
 public:
  // Starts the thread and waits until its loop runs.
  ThreadWheelTimekeeper();
  // Fails pending futures with FutureNoTimekeeper, stops and joins the thread.
  ~ThreadWheelTimekeeper() override;

 private:
  EventBase ownLoop_{EventBase::Options().setTimerTickInterval(std::chrono::milliseconds(1))};
  std::thread thread_;
};

} // namespace zelko

// The default timekeeper: pending time-outs sit in a heap ordered by
// deadline, served by one thread ("FutureTimekeepr") that sleeps until the
// earliest one. Callers hand it inserts and cancels through a short queue.
//   zelko::HeapTimekeeper tk;
//   auto sf = tk.after(std::chrono::milliseconds(10));   // cancel() ends it early
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <zelko/futures/Future.h>
#include <zelko/futures/Timekeeper.h>

namespace zelko {

class HeapTimekeeper : public Timekeeper {
 public:
  HeapTimekeeper();
  // Pending futures complete with FutureNoTimekeeper; returns once the
  // worker thread has ended.
  ~HeapTimekeeper() override;

  SemiFuture<Unit> after(HighResDuration dur) override;

  class State;
  class Timeout;

 protected:
  virtual void worker() const;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

} // namespace zelko

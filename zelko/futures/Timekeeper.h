// A source of futures that complete after a duration. sleep, within and
// delayed use one; when none is passed, the process-wide default is used.
//   zelko::HeapTimekeeper tk;
//   std::move(tk.after(std::chrono::milliseconds(5))).get();
#pragma once

#include <chrono>
#include <memory>

#include <zelko/Unit.h>

namespace zelko {

template <class T>
class SemiFuture;

class Timekeeper {
 public:
  virtual ~Timekeeper() = default;
  // Completes with a value once dur (microseconds) has passed.
  virtual SemiFuture<Unit> after(std::chrono::microseconds dur) = 0;
};

namespace detail {
// The default timekeeper; empty while the process shuts down.
std::shared_ptr<Timekeeper> getTimekeeperSingleton();
} // namespace detail

} // namespace zelko

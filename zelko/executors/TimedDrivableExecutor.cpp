#include <zelko/executors/TimedDrivableExecutor.h>

namespace zelko {

TimedDrivableExecutor::~TimedDrivableExecutor() {
  while (run() > 0) {
  }
}

void TimedDrivableExecutor::wait() {
  if (!func_) {
    func_ = queue_.dequeue();
  }
}

bool TimedDrivableExecutor::try_wait() {
  if (!func_) {
    if (auto f = queue_.try_dequeue()) {
      func_ = std::move(*f);
    }
  }
  return static_cast<bool>(func_);
}

bool TimedDrivableExecutor::try_wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!func_) {
    if (auto f = queue_.try_dequeue_until(deadline)) {
      func_ = std::move(*f);
    }
  }
  return static_cast<bool>(func_);
}

size_t TimedDrivableExecutor::run() {
  size_t count = 0;
  const size_t bound = queue_.size();
  if (func_) {
    auto f = std::move(func_);
    func_ = nullptr;
    f();
    count = 1;
  }
  while (count < bound) {
    auto next = queue_.try_dequeue();
    if (!next) {
      break;
    }
    auto f = std::move(*next);
    f();
    ++count;
  }
  return count;
}

size_t TimedDrivableExecutor::drain() {
  size_t total = 0;
  while (size_t n = run()) {
    total += n;
  }
  return total;
}

} // namespace zelko

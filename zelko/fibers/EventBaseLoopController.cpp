#include <zelko/fibers/EventBaseLoopController.h>

namespace zelko::fibers {

EventBaseLoopController::EventBaseLoopController(EventBase& evb) : evb_(evb) {}

EventBaseLoopController::~EventBaseLoopController() {
  alive_->store(false, std::memory_order_release);
  callback_.cancelLoopCallback();
}

void EventBaseLoopController::schedule() {
  if (!callback_.isLoopCallbackScheduled()) {
    evb_.runInLoop(&callback_);
  }
}

void EventBaseLoopController::runLoop() {
  manager_->loopUntilNoReady();
}

void EventBaseLoopController::scheduleThreadSafe() {
  // The manager is destroyed on the loop thread, so a live flag read there
  // is enough to know the controller still exists.
  evb_.runInEventBaseThread([this, alive = alive_] {
    if (alive->load(std::memory_order_acquire)) {
      schedule();
    }
  });
}

} // namespace zelko::fibers

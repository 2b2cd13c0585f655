// Drives a fiber manager from an event loop: the manager's loop runs as a
// loop callback, remote work wakes it through the loop's queue, and timed
// fiber waits use the loop's wheel timer. Used on the loop's thread.
//   zelko::EventBase evb;
//   zelko::fibers::FiberManager fm(std::make_unique<zelko::fibers::EventBaseLoopController>(evb));
//   fm.add([] { /* runs on a fiber of evb's thread */ });
#pragma once

#include <atomic>
#include <memory>

#include <zelko/fibers/FiberManager.h>
#include <zelko/io/async/EventBase.h>

namespace zelko::fibers {

class EventBaseLoopController : public LoopController {
 public:
  explicit EventBaseLoopController(EventBase& evb);
  ~EventBaseLoopController() override;

  void setFiberManager(FiberManager* manager) override { manager_ = manager; }
  void schedule() override;
  void runLoop() override;
  void scheduleThreadSafe() override;
  bool isInLoopThread() override { return evb_.isInEventBaseThread(); }
  HHWheelTimer* timer() override { return &evb_.timer(); }

 private:
  class ControllerCallback : public EventBase::LoopCallback {
   public:
    explicit ControllerCallback(EventBaseLoopController& controller) : controller_(controller) {}
    void runLoopCallback() noexcept override { controller_.runLoop(); }

   private:
    EventBaseLoopController& controller_;
  };

  EventBase& evb_;
  FiberManager* manager_{nullptr};
  ControllerCallback callback_{*this};
  // Cleared on destruction so queued wake-ups from other threads do nothing.
  std::shared_ptr<std::atomic<bool>> alive_{std::make_shared<std::atomic<bool>>(true)};
};

} // namespace zelko::fibers

#include <zelko/futures/ThreadWheelTimekeeper.h>

namespace zelko {

std::pair<std::shared_ptr<WTCallback>, SemiFuture<Unit>> WTCallback::create(EventBase* loop) {
  auto cb = std::make_shared<WTCallback>(PrivateTag{});
  Promise<Unit> promise;
  promise.setInterruptHandler([held = cb](const exception_wrapper& ew) mutable {
    interruptHandler(std::move(held), ew);  // drops the handler's hold at once
  });
  auto future = promise.getSemiFuture();
  cb->state_.wlock()->emplace(State{loop, std::move(promise)});
  return {std::move(cb), std::move(future)};
}

std::optional<WTCallback::State> WTCallback::takeState() {
  auto locked = state_.wlock();
  return std::exchange(*locked, std::nullopt);
}

void WTCallback::timeoutExpired() noexcept {
  auto self = shared_from_this();  // the promise's core may hold the last reference
  if (auto state = takeState()) {
    state->statePromise.setValue();
  }
}

void WTCallback::callbackCanceled() noexcept {
  auto self = shared_from_this();
  if (auto state = takeState()) {
    state->statePromise.setException(FutureNoTimekeeper());
  }
}

void WTCallback::interruptHandler(std::shared_ptr<WTCallback> self, exception_wrapper ew) {
  if (!self) {
    return;
  }
  auto locked = self->state_.wlock();
  if (!*locked) {
    return;
  }
  auto state = std::exchange(*locked, std::nullopt);
  EventBase* loop = state->stateLoop;
  loop->runInEventBaseThreadAlwaysEnqueue(
      [self, promise = std::move(state->statePromise), ew = std::move(ew)]() mutable {
        if (self->isScheduled()) {
          self->cancelTimeout();
        }
        promise.setException(std::move(ew));
      });
}

SemiFuture<Unit> EventBaseThreadTimekeeper::after(HighResDuration dur) {
  auto [cb, future] = WTCallback::create(&loop_);
  int64_t us = std::max<int64_t>(dur.count(), 0);
  auto ms = std::chrono::milliseconds((us + 999) / 1000);
  loop_.runInEventBaseThread([loop = &loop_, cb = std::move(cb), ms] { loop->timer().scheduleTimeout(cb.get(), ms); });
  return std::move(future);
}

ThreadWheelTimekeeper::ThreadWheelTimekeeper() : EventBaseThreadTimekeeper(ownLoop_) {
  thread_ = std::thread([this] { ownLoop_.loopForever(); });
  ownLoop_.waitUntilRunning();
  ownLoop_.runInEventBaseThread([this] { ownLoop_.setName("FutureTimekeepr"); });
}

ThreadWheelTimekeeper::~ThreadWheelTimekeeper() {
  ownLoop_.runInEventBaseThreadAndWait([this] {
    ownLoop_.timer().cancelAll();
    ownLoop_.terminateLoopSoon();
  });
  thread_.join();
}

} // namespace zelko

#include <zelko/io/async/HHWheelTimer.h>

#include <algorithm>
#include <vector>

#include <glog/logging.h>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/io/async/Request.h>
#include <zelko/lang/Exception.h>
#include <zelko/lang/ExceptionPtr.h>

namespace zelko {

namespace {

// Reciprocal used to divide by `divisor` with one multiplication: x / d is
// the high half of x * R. Exact for the counts that occur here; 0 stands for
// a divisor of 1.
uint64_t reciprocalOf(uint64_t divisor) {
  if (divisor <= 1) {
    return 0;
  }
  return ~uint64_t(0) / divisor + 1;
}

template <class Duration>
constexpr int64_t nanosPerUnit() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Duration(1)).count();
}

} // namespace

template <>
int HHWheelTimerBase<std::chrono::milliseconds>::DEFAULT_TICK_INTERVAL = 10;
template <>
int HHWheelTimerBase<std::chrono::microseconds>::DEFAULT_TICK_INTERVAL = 200;

template <class Duration>
HHWheelTimerBase<Duration>::Callback::~Callback() {
  if (isScheduled()) {
    cancelTimeoutImpl();
  }
}

template <class Duration>
void HHWheelTimerBase<Duration>::Callback::setScheduled(HHWheelTimerBase* wheel,
                                                        std::chrono::steady_clock::time_point deadline) {
  wheel_ = wheel;
  expiration_ = deadline;
}

template <class Duration>
void HHWheelTimerBase<Duration>::Callback::cancelTimeoutImpl() {
  if (--wheel_->count_ == 0) {
    wheel_->AsyncTimeout::cancelTimeout();
  }
  unlink();
  if (bucket_ != -1 && wheel_->buckets_[0][bucket_].empty()) {
    wheel_->bitmap_[bucket_ / 64] &= ~(uint64_t(1) << (bucket_ % 64));
  }
  wheel_ = nullptr;
  expiration_ = {};
}

template <class Duration>
HHWheelTimerBase<Duration>::HHWheelTimerBase(TimeoutManager* timeoutManager, Duration intervalDuration,
                                             InternalEnum internal, Duration defaultTimeoutDuration)
    : AsyncTimeout(timeoutManager, internal),
      tickDivisor_(reciprocalOf(static_cast<uint64_t>(std::max<int64_t>(intervalDuration.count(), 1)))),
      nanosTickDivisor_(reciprocalOf(
          static_cast<uint64_t>(std::max<int64_t>(intervalDuration.count(), 1)) * nanosPerUnit<Duration>())),
      interval_(std::max(intervalDuration, Duration(1))),
      defaultTimeout_(defaultTimeoutDuration),
      startTime_(std::chrono::steady_clock::now()) {}

template <class Duration>
HHWheelTimerBase<Duration>::~HHWheelTimerBase() {
  cancelAll();
  if (processingCallbacksGuard_) {
    *processingCallbacksGuard_ = true;
  }
}

template <class Duration>
int64_t HHWheelTimerBase<Duration>::calcNextTick(std::chrono::steady_clock::time_point curTime) const {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(curTime - startTime_).count();
  if (nanos < 0) {
    nanos = 0;
  }
  return static_cast<int64_t>(divide(static_cast<uint64_t>(nanos), nanosTickDivisor_));
}

template <class Duration>
int64_t HHWheelTimerBase<Duration>::timeToWheelTicks(Duration t) const {
  auto c = t.count();
  if (c < 0) {
    c = 0;
  }
  return static_cast<int64_t>(divide(static_cast<uint64_t>(c), tickDivisor_));
}

template <class Duration>
void HHWheelTimerBase<Duration>::scheduleTimeoutImpl(Callback* callback, int64_t dueTick, int64_t nextTickToProcess,
                                                     int64_t nextTick) {
  int64_t diff = dueTick - nextTickToProcess;
  CallbackList* list;
  auto setBit = [&](int64_t tick) {
    int slot = static_cast<int>(tick & WHEEL_MASK);
    bitmap_[slot / 64] |= uint64_t(1) << (slot % 64);
    callback->bucket_ = slot;
    list = &buckets_[0][slot];
  };
  if (diff < 0) {
    setBit(nextTick);
  } else if (diff < static_cast<int64_t>(WHEEL_SIZE)) {
    setBit(dueTick);
  } else if (diff < (int64_t(1) << (2 * WHEEL_BITS))) {
    list = &buckets_[1][(dueTick >> WHEEL_BITS) & WHEEL_MASK];
  } else if (diff < (int64_t(1) << (3 * WHEEL_BITS))) {
    list = &buckets_[2][(dueTick >> (2 * WHEEL_BITS)) & WHEEL_MASK];
  } else {
    if (diff > static_cast<int64_t>(LARGEST_SLOT)) {
      dueTick = nextTickToProcess + LARGEST_SLOT;
    }
    list = &buckets_[3][(dueTick >> (3 * WHEEL_BITS)) & WHEEL_MASK];
  }
  list->push_back(*callback);
}

template <class Duration>
void HHWheelTimerBase<Duration>::scheduleTimeout(Callback* callback, Duration timeout) {
  if (timeout < Duration(0)) {
    timeout = Duration(0);
  }
  callback->cancelTimeout();
  callback->requestContext_ = RequestContext::saveContext();
  count_++;

  auto now = std::chrono::steady_clock::now();
  auto nextTick = calcNextTick(now);
  callback->setScheduled(this, now + timeout);
  callback->bucket_ = -1;

  int64_t baseTick = nextTick;
  if (processingCallbacksGuard_ || AsyncTimeout::isScheduled()) {
    baseTick = std::min(expireTick_, nextTick);
  }
  int64_t ticks = timeToWheelTicks(timeout);
  int64_t due = ticks + nextTick;
  scheduleTimeoutImpl(callback, due, baseTick, nextTick);

  if (processingCallbacksGuard_) {
    return;
  }
  if (!AsyncTimeout::isScheduled() && (static_cast<uint64_t>(due ^ (nextTick - 1)) >= WHEEL_SIZE)) {
    int64_t k = WHEEL_SIZE - ((nextTick - 1) & WHEEL_MASK);
    scheduleNextTimeout(nextTick, k);
  } else if (!AsyncTimeout::isScheduled() || due < expireTick_) {
    scheduleNextTimeout(nextTick, ticks + 1);
  }
}

template <class Duration>
void HHWheelTimerBase<Duration>::scheduleTimeout(Callback* callback) {
  CHECK(Duration(-1) != defaultTimeout_) << "Default timeout was not initialized";
  scheduleTimeout(callback, defaultTimeout_);
}

namespace {
template <class Duration>
class WheelFnWrapper : public HHWheelTimerBase<Duration>::Callback {
 public:
  explicit WheelFnWrapper(Function<void()> fn) : fn_(std::move(fn)) {}
  void timeoutExpired() noexcept override {
    try {
      fn_();
    } catch (...) {
      LOG(ERROR) << "HHWheelTimerBase timeout callback threw unhandled " << exceptionStr(zelko::current_exception());
    }
    delete this;
  }

 private:
  Function<void()> fn_;
};
} // namespace

template <class Duration>
void HHWheelTimerBase<Duration>::scheduleTimeoutFn(Function<void()> fn, Duration timeout) {
  scheduleTimeout(new WheelFnWrapper<Duration>(std::move(fn)), timeout);
}

// Schedules the wake-up `ticks` ticks from now; it then processes up to tick
// nextTick + ticks - 1.
template <class Duration>
void HHWheelTimerBase<Duration>::scheduleNextTimeout(int64_t nextTick, int64_t ticks) {
  AsyncTimeout* self = this;
  if (std::is_same_v<Duration, std::chrono::milliseconds>) {
    self->scheduleTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(interval_ * ticks), nullptr);
  } else {
    self->scheduleTimeoutHighRes(std::chrono::duration_cast<std::chrono::microseconds>(interval_ * ticks), nullptr);
  }
  expireTick_ = ticks + nextTick - 1;
}

template <class Duration>
void HHWheelTimerBase<Duration>::scheduleNextTimeout(int64_t nextTick) {
  int64_t tick = nextTick;
  int slot = static_cast<int>(tick & WHEEL_MASK);
  int64_t ticks;
  if (slot == 0) {
    ticks = 1;  // the next tick cascades
  } else {
    int found = -1;
    for (int pos = slot; pos < static_cast<int>(WHEEL_SIZE);) {
      uint64_t word = bitmap_[pos / 64] >> (pos % 64);
      if (word) {
        found = pos + __builtin_ctzll(word);
        break;
      }
      pos = (pos / 64 + 1) * 64;
    }
    if (found >= 0) {
      ticks = found - slot + 1;
    } else {
      ticks = WHEEL_SIZE - ((tick - 1) & WHEEL_MASK);
    }
  }
  scheduleNextTimeout(nextTick, ticks);
}

template <class Duration>
bool HHWheelTimerBase<Duration>::cascadeTimers(int bucket, int tick, std::chrono::steady_clock::time_point curTime) {
  CallbackList cbs;
  cbs.swap(buckets_[bucket][tick]);
  auto nowTick = calcNextTick(curTime);
  while (!cbs.empty()) {
    auto* cb = &cbs.front();
    cbs.pop_front();
    scheduleTimeoutImpl(cb, nowTick + timeToWheelTicks(cb->getTimeRemaining(curTime)), expireTick_, nowTick);
  }
  return tick == 0;
}

template <class Duration>
void HHWheelTimerBase<Duration>::timeoutExpired() noexcept {
  auto curTime = std::chrono::steady_clock::now();
  auto nextTick = calcNextTick(curTime);
  CHECK(!processingCallbacksGuard_);
  bool destroyed = false;
  processingCallbacksGuard_ = &destroyed;

  while (expireTick_ < nextTick) {
    int idx = static_cast<int>(expireTick_ & WHEEL_MASK);
    if (idx == 0) {
      if (cascadeTimers(1, static_cast<int>((expireTick_ >> WHEEL_BITS) & WHEEL_MASK), curTime) &&
          cascadeTimers(2, static_cast<int>((expireTick_ >> (2 * WHEEL_BITS)) & WHEEL_MASK), curTime)) {
        cascadeTimers(3, static_cast<int>((expireTick_ >> (3 * WHEEL_BITS)) & WHEEL_MASK), curTime);
      }
    }
    bitmap_[idx / 64] &= ~(uint64_t(1) << (idx % 64));
    expireTick_++;
    timeoutsToRunNow_.splice(timeoutsToRunNow_.end(), buckets_[0][idx]);
  }

  while (!timeoutsToRunNow_.empty()) {
    auto* cb = &timeoutsToRunNow_.front();
    timeoutsToRunNow_.pop_front();
    count_--;
    cb->wheel_ = nullptr;
    cb->expiration_ = {};
    {
      RequestContextSaverScopeGuard rctx(std::move(cb->requestContext_));
      cb->timeoutExpired();
    }
    if (destroyed) {
      return;
    }
  }
  if (count_ != 0) {
    scheduleNextTimeout(expireTick_);
  }
  processingCallbacksGuard_ = nullptr;
}

template <class Duration>
size_t HHWheelTimerBase<Duration>::cancelAll() {
  size_t count = 0;
  if (count_ != 0) {
    const size_t numElements = std::min<size_t>(count_, 1024);
    std::vector<CallbackList> lists(numElements);
    size_t next = 0;
    for (auto& wheel : buckets_) {
      for (auto& slot : wheel) {
        if (count >= count_ || next >= numElements) {
          break;
        }
        if (slot.empty()) {
          continue;
        }
        for ([[maybe_unused]] auto& cb : slot) {
          ++count;
        }
        lists[next++].swap(slot);
      }
    }
    for (size_t i = 0; i < next; ++i) {
      cancelTimeoutsFromList(lists[i]);
    }
    // Callbacks the scan could not hold (more than the temporary lists) stay
    // in their slots; cancel them in a second round.
    if (count_ != 0 && next == numElements) {
      for (auto& wheel : buckets_) {
        for (auto& slot : wheel) {
          count += cancelTimeoutsFromList(slot);
        }
      }
    }
  }
  CallbackList running;
  running.swap(timeoutsToRunNow_);
  count += cancelTimeoutsFromList(running);
  return count;
}

template <class Duration>
size_t HHWheelTimerBase<Duration>::cancelTimeoutsFromList(CallbackList& timeouts) {
  size_t count = 0;
  while (!timeouts.empty()) {
    auto& cb = timeouts.front();
    cb.cancelTimeout();
    cb.callbackCanceled();
    ++count;
  }
  return count;
}

template class HHWheelTimerBase<std::chrono::milliseconds>;
template class HHWheelTimerBase<std::chrono::microseconds>;

} // namespace zelko

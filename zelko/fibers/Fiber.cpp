#include <zelko/fibers/Fiber.h>

#include <cxxabi.h>
#include <glog/logging.h>
#include <pthread.h>
#include <time.h>

#include <exception>

#include <zelko/fibers/FiberManager.h>
#include <zelko/fibers/detail/ContextSwitch.h>
#include <zelko/fibers/detail/ExceptionRecord.h>
#include <zelko/io/async/Request.h>

namespace zelko::fibers {

namespace {

constexpr uint64_t kMagic8Bytes = 0x5ca1ab1e5ca1ab1eULL;

int64_t threadCpuNanos() {
  clockid_t clock;
  struct timespec ts;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

const detail::ExceptionRecord* detail::threadExceptionRecord() noexcept {
  return reinterpret_cast<const ExceptionRecord*>(abi::__cxa_get_globals());
}

// ---- context ---------------------------------------------------------------

FiberImpl::FiberImpl(Function<void()> func, unsigned char* stackLimit, size_t stackSize)
    : func_(std::move(func)), stackLimit_(stackLimit), stackSize_(stackSize) {
  fiberContext_ = boost::context::detail::make_fcontext(stackLimit + stackSize, stackSize, &FiberImpl::fiberFunc);
}

FiberImpl& FiberImpl::operator=(FiberImpl&& other) noexcept {
  unwindLink_ = std::exchange(other.unwindLink_, nullptr);
  func_ = std::move(other.func_);
  fiberContext_ = std::exchange(other.fiberContext_, nullptr);
  mainContext_ = std::exchange(other.mainContext_, nullptr);
  stackLimit_ = other.stackLimit_;
  stackSize_ = other.stackSize_;
  mainStackBottom_ = other.mainStackBottom_;
  mainStackSize_ = other.mainStackSize_;
  return *this;
}

void FiberImpl::fiberFunc(boost::context::detail::transfer_t transfer) {
  auto* self = static_cast<FiberImpl*>(transfer.data);
#if ZELKO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->mainStackBottom_, &self->mainStackSize_);
#endif
  self->mainContext_ = transfer.fctx;
  // This frame never returns, so its saved frame pointer and return address
  // are free to point at whoever switched in last.
  self->unwindLink_ = static_cast<void**>(__builtin_frame_address(0));
  self->linkUnwindToMain();
  self->func_();  // never returns
  // Keeps this frame (and so the link) in place under the entry function:
  // a tail call would hand the link's words to the callee's own frame.
  asm volatile("" ::: "memory");
}

// ---- fiber -----------------------------------------------------------------

Fiber::Fiber(FiberManager& manager)
    : fiberManager_(manager),
      fiberStackSize_(manager.options_.stackSize),
      fiberStackLimit_(manager.stackAllocator_.allocate(fiberStackSize_)),
      fiberImpl_([this] { fiberFunc(); }, fiberStackLimit_, fiberStackSize_) {
  fiberManager_.allFibers_.pushBack(this);
}

Fiber::~Fiber() {
  fiberManager_.allFibers_.remove(this);
#if ZELKO_FIBER_ASAN
  // The suspended frames leave poisoned shadow behind; the next fiber on
  // this stack must start clean.
  __asan_unpoison_memory_region(fiberStackLimit_, fiberStackSize_);
#endif
  fiberManager_.stackAllocator_.deallocate(fiberStackLimit_, fiberStackSize_);
}

void Fiber::init(bool recordStackUsed) {
  recordStackUsed_ = recordStackUsed;
  if (!recordStackUsed || stackFilledWithMagic_) {
    return;
  }
  CHECK_EQ(reinterpret_cast<intptr_t>(fiberStackLimit_) % sizeof(uint64_t), 0u);
  CHECK_EQ(fiberStackSize_ % sizeof(uint64_t), 0u);
  auto* begin = reinterpret_cast<uint64_t*>(fiberStackLimit_);
  auto* end = reinterpret_cast<uint64_t*>(fiberStackLimit_ + fiberStackSize_);
  std::fill(begin, end, kMagic8Bytes);
  stackFilledWithMagic_ = true;
  // The fill overwrote the context record at the top of the stack.
  fiberImpl_ = FiberImpl([this] { fiberFunc(); }, fiberStackLimit_, fiberStackSize_);
}

void Fiber::fiberFunc() {
  while (true) {
    if (logRunningTime_) {
      prevDuration_ = 0;
      currStartTime_ = threadCpuNanos();
    }
    state_ = RUNNING;
    try {
      if (resultFunc_) {
        resultFunc_();
      } else {
        func_();
      }
    } catch (...) {
      fiberManager_.exceptionCallback_(std::current_exception(), "running Fiber func_/resultFunc_");
    }
    if (recordStackUsed_) {
      unsigned char* stackLimit = fiberStackLimit_;
      const size_t stackSize = fiberStackSize_;
      CHECK_EQ(reinterpret_cast<intptr_t>(stackLimit) % sizeof(uint64_t), 0u);
      CHECK_EQ(stackSize % sizeof(uint64_t), 0u);
      auto* limit = reinterpret_cast<uint64_t*>(stackLimit);
      auto* top = reinterpret_cast<uint64_t*>(stackLimit + stackSize);
      auto* p = limit;
      while (p < top && *p == kMagic8Bytes) {
        ++p;
      }
      size_t used = static_cast<size_t>(reinterpret_cast<unsigned char*>(top) - reinterpret_cast<unsigned char*>(p));
      highWatermark_ = std::max(highWatermark_, used);
      size_t mark = fiberManager_.stackHighWatermark_.load(std::memory_order_relaxed);
      while (mark < used && !fiberManager_.stackHighWatermark_.compare_exchange_weak(mark, used)) {
      }
      size_t newHighWatermark = std::max(mark, used);
      VLOG(3) << "Max stack usage: " << newHighWatermark;
      CHECK(newHighWatermark < fiberManager_.options_.stackSize - 64) << "Fiber stack overflow";
    }
    state_ = INVALID;
    fiberManager_.activeFiber_ = nullptr;
    fiberImpl_.deactivate();
  }
}

void Fiber::checkExceptionStateOnPark() {
  // Unqualified so the failure text names the calls as written here.
  using std::current_exception;
  using std::uncaught_exceptions;
  CHECK(fiberManager_.currentException_ == current_exception());
  CHECK(fiberManager_.numUncaughtExceptions_ == uncaught_exceptions());
}

void Fiber::preemptThroughRunner(InlineFunctionRunner& runner, State state) {
  runner.run([this, state] { preemptImpl(state); });
}

void Fiber::pauseRunningTime() {
  auto now = threadCpuNanos();
  prevDuration_ += now - currStartTime_;
  currStartTime_ = now;
}

void Fiber::restartRunningTime() { currStartTime_ = threadCpuNanos(); }

void Fiber::resume() {
  state_ = READY_TO_RUN;
  if (fiberManager_.loopController_->isInLoopThread()) {
    fiberManager_.readyFibers_.pushBack(this);
    fiberManager_.ensureLoopScheduled();
  } else {
    fiberManager_.remoteReadyInsert(this);
  }
}

void Fiber::recordStackPosition() {
  int stackDummy;
  size_t position = static_cast<size_t>(fiberStackLimit_ + fiberStackSize_ -
                                        static_cast<unsigned char*>(static_cast<void*>(&stackDummy)));
  highWatermark_ = std::max(highWatermark_, position);
  size_t mark = fiberManager_.stackHighWatermark_.load(std::memory_order_relaxed);
  while (mark < position && !fiberManager_.stackHighWatermark_.compare_exchange_weak(mark, position)) {
  }
  VLOG(4) << "Stack usage: " << position;
}

std::optional<std::chrono::nanoseconds> Fiber::getRunningTime() const {
  if (!logRunningTime_) {
    return std::nullopt;
  }
  int64_t total = prevDuration_;
  if (state_ == RUNNING && fiberManager_.loopController_->isInLoopThread()) {
    total += threadCpuNanos() - currStartTime_;
  }
  return std::chrono::nanoseconds(total);
}

// ---- local data ------------------------------------------------------------

Fiber::LocalData::LocalData(const LocalData& other) { *this = other; }

Fiber::LocalData& Fiber::LocalData::operator=(const LocalData& other) {
  if (this == &other) {
    return *this;
  }
  reset();
  if (other.data_ == nullptr) {
    return *this;
  }
  type_ = other.type_;
  heapCopy_ = other.heapCopy_;
  heapDestroy_ = other.heapDestroy_;
  bufferCopy_ = other.bufferCopy_;
  bufferDestroy_ = other.bufferDestroy_;
  if (other.data_ == other.buffer_) {
    bufferCopy_(buffer_, other.data_);
    data_ = buffer_;
  } else {
    data_ = heapCopy_(other.data_);
  }
  return *this;
}

void Fiber::LocalData::reset() {
  if (data_ == nullptr) {
    return;
  }
  if (data_ == buffer_) {
    bufferDestroy_(data_);
  } else {
    heapDestroy_(data_);
  }
  data_ = nullptr;
  type_ = nullptr;
  heapCopy_ = nullptr;
  heapDestroy_ = nullptr;
  bufferCopy_ = nullptr;
  bufferDestroy_ = nullptr;
}

} // namespace zelko::fibers

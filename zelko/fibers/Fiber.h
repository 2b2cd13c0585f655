// A fiber: a stack of its own with an execution context on it, owned by a
// fiber manager and reused for many tasks. A running fiber parks itself with
// preempt (waiting on a baton, say) and is made ready again with resume.
// Only FiberManager creates fibers; tasks reach them through the manager.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeinfo>

#include <zelko/Function.h>

namespace zelko {
class RequestContext;
}

namespace zelko::fibers {

class FiberManager;

// Runs a fiber's parking step inside a frame of its own choosing (a scope
// that must stay open while the fiber is switched out, say). The function
// given to run must be called exactly once.
class InlineFunctionRunner {
 public:
  virtual ~InlineFunctionRunner() = default;
  virtual void run(FunctionRef<void()> func) = 0;
};

// The saved contexts of one fiber and the function its context starts in.
class FiberImpl {
 public:
  FiberImpl() = default;
  FiberImpl(Function<void()> func, unsigned char* stackLimit, size_t stackSize);
  FiberImpl& operator=(FiberImpl&& other) noexcept;

  // The frame record at the base of the fiber's first frame, null until the
  // fiber first runs. While the fiber runs it holds the main context's frame
  // pointer and return address, so a frame-pointer walk from inside the
  // fiber continues into the stack of the thread that switched to it.
  void* const* unwindLink() const noexcept { return unwindLink_; }

 private:
  friend class Fiber;
  friend class FiberManager;

  // From the main context into the fiber, until it switches back. Inline
  // (detail/ContextSwitch.h) so that the switch adds no call frames whose
  // returns would miss the processor's return predictor after a jump.
  inline void activate();
  // From inside the fiber back to the main context.
  inline void deactivate();
  static void fiberFunc(boost::context::detail::transfer_t transfer);
  inline void linkUnwindToMain() noexcept;

  void** unwindLink_{nullptr};
  Function<void()> func_;
  boost::context::detail::fcontext_t fiberContext_{nullptr};
  boost::context::detail::fcontext_t mainContext_{nullptr};
  // Stack bounds for address-sanitizer builds, which must be told of switches.
  unsigned char* stackLimit_{nullptr};
  size_t stackSize_{0};
  const void* mainStackBottom_{nullptr};
  size_t mainStackSize_{0};
};

class Fiber {
 public:
  enum State : uint8_t {
    INVALID = 0,
    NOT_STARTED = 1,
    READY_TO_RUN = 2,
    RUNNING = 3,
    AWAITING = 4,
    AWAITING_IMMEDIATE = 5,
  };

  // A value of any copyable type kept per fiber: inline when it fits 128
  // bytes, on the heap otherwise; copied into tasks a fiber adds.
  class LocalData {
   public:
    LocalData() = default;
    LocalData(const LocalData& other);
    LocalData& operator=(const LocalData& other);
    ~LocalData() { reset(); }

    // The stored T, default-made on first use. A second type is a caller error.
    template <class T>
    T& get();
    bool empty() const noexcept { return data_ == nullptr; }
    void reset();

   private:
    static constexpr size_t kBufferSize = 128;

    template <class T>
    static void* heapCopy(const void* from) {
      return new T(*static_cast<const T*>(from));
    }
    template <class T>
    static void heapDestroy(void* p) {
      delete static_cast<T*>(p);
    }
    template <class T>
    static void bufferCopy(void* to, const void* from) {
      ::new (to) T(*static_cast<const T*>(from));
    }
    template <class T>
    static void bufferDestroy(void* p) {
      static_cast<T*>(p)->~T();
    }

    alignas(std::max_align_t) unsigned char buffer_[kBufferSize];
    const std::type_info* type_{nullptr};
    void* (*heapCopy_)(const void*){nullptr};
    void (*heapDestroy_)(void*){nullptr};
    void (*bufferCopy_)(void*, const void*){nullptr};
    void (*bufferDestroy_)(void*){nullptr};
    void* data_{nullptr};
  };

  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Parks the running fiber in `state` (not RUNNING) until it is resumed.
  // Inline, defined in detail/ContextSwitch.h (which FiberManager.h
  // includes), so that the switch happens in the caller's frame.
  inline void preempt(State state);
  // Makes a parked fiber ready again; from any thread.
  void resume();

  State state() const noexcept { return state_; }
  // Empty unless the task asked for it; grows only while the fiber runs.
  std::optional<std::chrono::nanoseconds> getRunningTime() const;
  size_t stackHighWatermark() const noexcept { return highWatermark_; }
  LocalData& localData() noexcept { return localData_; }
  const FiberImpl& context() const noexcept { return fiberImpl_; }
  // The lowest address of the fiber's stack and its size in bytes.
  const unsigned char* stackLimit() const noexcept { return fiberStackLimit_; }
  size_t stackSize() const noexcept { return fiberStackSize_; }

 private:
  friend class FiberManager;
  friend class Baton;

  explicit Fiber(FiberManager& manager);
  void init(bool recordStackUsed);
  void fiberFunc();  // loops for ever; not marked noreturn, which sanitizers mishandle on fiber stacks
  void recordStackPosition();
  inline void preemptImpl(State state);
  void preemptThroughRunner(InlineFunctionRunner& runner, State state);
  // The exact form of the parking check, when the quick one cannot vouch;
  // ends the process when an exception is in flight.
  [[gnu::cold]] void checkExceptionStateOnPark();
  // Running-time bookkeeping around a parked stretch (the task asked for it).
  void pauseRunningTime();
  void restartRunningTime();

  State state_{INVALID};
  bool logRunningTime_{false};
  bool recordStackUsed_{false};
  bool stackFilledWithMagic_{false};
  FiberManager& fiberManager_;
  size_t fiberStackSize_;
  size_t highWatermark_{0};
  unsigned char* fiberStackLimit_;
  FiberImpl fiberImpl_;
  std::shared_ptr<RequestContext> rcontext_;
  Function<void()> func_;
  int64_t currStartTime_{0};
  int64_t prevDuration_{0};
  Fiber* nextRemoteReady_{nullptr};
  Function<void()> resultFunc_;
  Function<void()> finallyFunc_;
  LocalData localData_;
  Fiber* listNext_{nullptr};  // ready list or pool
  Fiber* globalPrev_{nullptr};  // the manager's list of all its fibers
  Fiber* globalNext_{nullptr};
};

template <class T>
T& Fiber::LocalData::get() {
  if (data_ == nullptr) {
    if constexpr (sizeof(T) <= kBufferSize && alignof(T) <= alignof(std::max_align_t)) {
      data_ = ::new (buffer_) T();
    } else {
      data_ = new T();
    }
    type_ = &typeid(T);
    heapCopy_ = &heapCopy<T>;
    heapDestroy_ = &heapDestroy<T>;
    bufferCopy_ = &bufferCopy<T>;
    bufferDestroy_ = &bufferDestroy<T>;
  }
  if (*type_ != typeid(T)) {
    throw std::bad_cast();
  }
  return *static_cast<T*>(data_);
}

} // namespace zelko::fibers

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

// The saved contexts of one fiber and the function its context starts in.
class FiberImpl {
 public:
  FiberImpl() = default;
  FiberImpl(Function<void()> func, unsigned char* stackLimit, size_t stackSize);
  FiberImpl& operator=(FiberImpl&& other) noexcept;

  // From the main context into the fiber, until it switches back.
  void activate();
  // From inside the fiber back to the main context.
  void deactivate();

 private:
  static void fiberFunc(boost::context::detail::transfer_t transfer);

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
  void preempt(State state);
  // Makes a parked fiber ready again; from any thread.
  void resume();

  State state() const noexcept { return state_; }
  // Empty unless the task asked for it; grows only while the fiber runs.
  std::optional<std::chrono::nanoseconds> getRunningTime() const;
  size_t stackHighWatermark() const noexcept { return highWatermark_; }
  LocalData& localData() noexcept { return localData_; }

 private:
  friend class FiberManager;
  friend class Baton;

  explicit Fiber(FiberManager& manager);
  void init(bool recordStackUsed);
  void fiberFunc();  // loops for ever; not marked noreturn, which sanitizers mishandle on fiber stacks
  void recordStackPosition();
  void switchOut();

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
  Fiber* listPrev_{nullptr};  // ready list or pool
  Fiber* listNext_{nullptr};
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

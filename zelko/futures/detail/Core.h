// The state shared by one producer (a promise) and one consumer (a future).
// The producer stores a result, the consumer a callback; whichever arrives
// second completes the core and dispatches the callback: inline, through an
// executor, or through a deferred executor that waits until the consumer
// names one.
//   auto* core = Core<int>::make();
//   core->setCallback([](Executor::KeepAlive<>&&, Try<int>&& t) { use(t); },
//                     RequestContext::saveContext(), InlineContinuation::allowed);
//   core->setResult(Try<int>(42));   // runs the callback here
//   core->detachOne(); core->detachOne();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include <zelko/Executor.h>
#include <zelko/Function.h>
#include <zelko/Try.h>
#include <zelko/lang/Exception.h>
#include <zelko/io/async/Request.h>

namespace zelko::futures::detail {

// Exactly one bit set per state, so sets of states test with one mask.
enum class State : uint8_t {
  Initial = 1 << 0,
  ResultOnly = 1 << 1,
  CallbackOnly = 1 << 2,
  CallbackOnlyInline = 1 << 3,
  Proxied = 1 << 4,
  Completed = 1 << 5,
  Forwarded = 1 << 6,
};
constexpr uint8_t kHasResultMask = 0x22;
constexpr uint8_t kHasCallbackMask = 0x6C;

enum class InlineContinuation { allowed = 0, disallowed = 1 };

class DeferredExecutor;

struct UniqueDeleter {
  void operator()(DeferredExecutor* ptr) const;
};
using DeferredHolder = std::unique_ptr<DeferredExecutor, UniqueDeleter>;
using DeferredWrapper = DeferredHolder;

// The executor slot of a core: a keep-alive, or a deferred executor, or
// nothing (a null deferred pointer, the default).
class KeepAliveOrDeferred {
 public:
  using KA = Executor::KeepAlive<>;

  KeepAliveOrDeferred() noexcept = default;
  /* implicit */ KeepAliveOrDeferred(KA&& ka) noexcept : storage_(std::in_place_index<1>, std::move(ka)) {}
  /* implicit */ KeepAliveOrDeferred(DeferredHolder&& d) noexcept : storage_(std::in_place_index<0>, std::move(d)) {}
  KeepAliveOrDeferred(KeepAliveOrDeferred&&) noexcept = default;
  KeepAliveOrDeferred& operator=(KeepAliveOrDeferred&&) noexcept = default;
  ~KeepAliveOrDeferred() = default;

  DeferredExecutor* getDeferredExecutor() const noexcept {
    return storage_.index() == 0 ? std::get<0>(storage_).get() : nullptr;
  }
  Executor* getKeepAliveExecutor() const noexcept {
    return storage_.index() == 1 ? std::get<1>(storage_).get() : nullptr;
  }
  KA stealKeepAlive() && noexcept {
    return storage_.index() == 1 ? std::move(std::get<1>(storage_)) : KA();
  }
  DeferredHolder stealDeferred() && noexcept {
    return storage_.index() == 0 ? std::move(std::get<0>(storage_)) : DeferredHolder();
  }
  bool isDeferred() const noexcept { return storage_.index() == 0; }
  bool isKeepAlive() const noexcept { return storage_.index() == 1; }
  KeepAliveOrDeferred copy() const;
  explicit operator bool() const noexcept {
    return storage_.index() == 0 ? static_cast<bool>(std::get<0>(storage_)) : static_cast<bool>(std::get<1>(storage_));
  }

 private:
  std::variant<DeferredHolder, KA> storage_;
};

// Holds a continuation until the consumer of a semi-future names an executor.
class DeferredExecutor final {
 public:
  using KA = Executor::KeepAlive<>;

  static DeferredHolder create();
  DeferredHolder copy();

  // Runs f now (same executor), queues it on the stored executor, keeps it
  // until one is given, or drops it when detached.
  void addFrom(KA&& completingKA, Function<void(KA&&)> func);
  Executor* getExecutor() const;
  void setExecutor(KA executor, bool runInline = false);
  void setNestedExecutors(std::vector<DeferredHolder> executors);
  void detach();

  void acquire();
  void release();

 private:
  enum class DState : int32_t { Idle = 0, FunctionStored = 1, ExecutorStored = 2, Detached = 3 };

  DeferredExecutor() = default;
  ~DeferredExecutor() = default;
  friend struct UniqueDeleter;

  std::atomic<DState> state_{DState::Idle};
  Function<void(KA&&)> func_;
  KA executor_;
  std::unique_ptr<std::vector<DeferredHolder>> nestedExecutors_;
  std::atomic<int64_t> keepAliveCount_{1};
};

// Receiver of cancellation requests (interrupts).
class InterruptHandler {
 public:
  virtual ~InterruptHandler();
  virtual void handle(const exception_wrapper& ew) const = 0;
  void acquire() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

 private:
  std::atomic<int64_t> refCount_{1};
};

template <class F>
class InterruptHandlerImpl final : public InterruptHandler {
 public:
  template <typename R>
  explicit InterruptHandlerImpl(R&& f) noexcept(noexcept(F(static_cast<R&&>(f)))) : f_(static_cast<R&&>(f)) {}
  void handle(const exception_wrapper& ew) const override { f_(ew); }

 private:
  mutable F f_;
};

class CoreBase {
 protected:
  using Context = std::shared_ptr<RequestContext>;
  using Callback = Function<void(CoreBase&, Executor::KeepAlive<>&&, exception_wrapper*)>;

 public:
  // Holds one core reference and one callback reference.
  class CoreAndCallbackReference {
   public:
    explicit CoreAndCallbackReference(CoreBase* core) noexcept : core_(core) {}
    ~CoreAndCallbackReference() noexcept { detach(); }
    CoreAndCallbackReference(const CoreAndCallbackReference&) = delete;
    CoreAndCallbackReference& operator=(const CoreAndCallbackReference&) = delete;
    CoreAndCallbackReference& operator=(CoreAndCallbackReference&&) = delete;
    CoreAndCallbackReference(CoreAndCallbackReference&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    CoreBase* getCore() const noexcept { return core_; }

   private:
    void detach() noexcept {
      if (core_) {
        core_->derefCallback();
        core_->detachOne();
      }
    }
    CoreBase* core_{nullptr};
  };

  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;

  bool hasCallback() const noexcept {
    return static_cast<uint8_t>(state_.load(std::memory_order_acquire)) & kHasCallbackMask;
  }
  // Sees through proxies.
  bool hasResult() const noexcept;
  bool ready() const noexcept { return hasResult(); }

  State getStateForTesting() const noexcept { return state_.load(std::memory_order_acquire); }
  uint8_t attachCountForTesting() const noexcept { return attached_.load(std::memory_order_acquire); }

  // Gives up one hold; the last one deletes the core.
  void detachOne() noexcept;
  void detachFuture() noexcept { detachOne(); }
  void detachPromise() noexcept { detachOne(); }

  void setExecutor(KeepAliveOrDeferred&& x) { executor_ = std::move(x); }
  Executor* getExecutor() const;
  DeferredExecutor* getDeferredExecutor() const;
  DeferredHolder stealDeferredExecutor();

  // Delivers an interrupt to the handler (now or when one is set).
  void raise(exception_wrapper e);
  void initCopyInterruptHandlerFrom(const CoreBase& other);

  template <typename F>
  void setInterruptHandler(F&& f);

 protected:
  CoreBase(State state, uint8_t attached);
  virtual ~CoreBase();

  void setCallback_(Callback&& callback, Context&& context, InlineContinuation allowInline);
  void setResult_(Executor::KeepAlive<>&& completingKA);
  void setProxy_(CoreBase* proxy);
  bool destroyDerived() noexcept;
  void derefCallback() noexcept;
  void doCallback(Executor::KeepAlive<>&& completingKA, State priorState);
  void proxyCallback(State priorState);
  [[noreturn]] static void fatalState(const char* op, int state);

  static constexpr uintptr_t kInterruptTagMask = 3;
  enum InterruptTag : uintptr_t { kNone = 0, kHandlerSet = 1, kPending = 2, kDelivered = 3 };

  Callback callback_;
  std::atomic<State> state_;
  std::atomic<uint8_t> attached_;
  std::atomic<uint8_t> callbackReferences_{0};
  KeepAliveOrDeferred executor_;
  Context context_;
  std::atomic<uintptr_t> interrupt_{0};
  CoreBase* proxy_{nullptr};
};

template <typename F>
void CoreBase::setInterruptHandler(F&& f) {
  using Handler = InterruptHandlerImpl<std::decay_t<F>>;
  if (hasResult()) {
    return;
  }
  uintptr_t word = interrupt_.load(std::memory_order_acquire);
  switch (word & kInterruptTagMask) {
    case kNone: {
      auto* handler = new Handler(std::forward<F>(f));
      if (interrupt_.compare_exchange_strong(word, reinterpret_cast<uintptr_t>(handler) | kHandlerSet,
                                             std::memory_order_acq_rel, std::memory_order_acquire)) {
        return;
      }
      if ((word & kInterruptTagMask) == kPending &&
          interrupt_.compare_exchange_strong(word, kDelivered, std::memory_order_acq_rel, std::memory_order_acquire)) {
        auto* cell = reinterpret_cast<exception_wrapper*>(word & ~kInterruptTagMask);
        handler->handle(*cell);
        handler->release();
        delete cell;
        return;
      }
      handler->release();
      terminate_with<std::logic_error>("set-interrupt-handler race");
    }
    case kPending: {
      if (interrupt_.compare_exchange_strong(word, kDelivered, std::memory_order_acq_rel, std::memory_order_acquire)) {
        auto* cell = reinterpret_cast<exception_wrapper*>(word & ~kInterruptTagMask);
        std::forward<F>(f)(std::as_const(*cell));
        delete cell;
        return;
      }
      terminate_with<std::logic_error>("set-interrupt-handler race");
    }
    case kHandlerSet:
      terminate_with<std::logic_error>("set-interrupt-handler duplicate");
    default:
      terminate_with<std::logic_error>("set-interrupt-handler after done");
  }
}

template <typename T>
class Core final : public CoreBase {
  static_assert(!std::is_void_v<T>, "use Core<Unit>");

 public:
  using Result = Try<T>;

  static Core* make() { return new Core(); }
  static Core* make(Try<T>&& t) { return new Core(std::move(t)); }
  template <typename... Args>
  static Core* make(std::in_place_t, Args&&... args) {
    return new Core(std::in_place, std::forward<Args>(args)...);
  }

  // The result of the last core of a proxy chain; only once it has one.
  Try<T>& getTry() { return getCore().result_; }
  const Try<T>& getTry() const { return getCore().result_; }

  // Registers the continuation: f(KeepAlive<>&&, Try<T>&&).
  template <typename F>
  void setCallback(F&& func, std::shared_ptr<RequestContext>&& context, InlineContinuation allowInline) {
    Callback callback = [func = static_cast<F&&>(func)](CoreBase& coreBase, Executor::KeepAlive<>&& ka,
                                                         exception_wrapper* ew) mutable {
      auto& core = static_cast<Core&>(coreBase);
      func(std::move(ka), std::move(setCallbackGetResult(core, ew)));
    };
    setCallback_(std::move(callback), std::move(context), allowInline);
  }

  void setResult(Try<T>&& t) { setResult(Executor::KeepAlive<>{}, std::move(t)); }
  void setResult(Executor::KeepAlive<>&& completingKA, Try<T>&& t) {
    ::new (&result_) Result(std::move(t));
    setResult_(std::move(completingKA));
  }

  // This core's result will come from `proxy`, which must not be shared yet.
  void setProxy(Core* proxy) { setProxy_(proxy); }

  static Try<T>& setCallbackGetResult(CoreBase& coreBase, exception_wrapper* ew) {
    auto& core = static_cast<Core&>(coreBase);
    if (ew != nullptr) {
      core.result_ = Try<T>(std::move(*ew));
    }
    return core.result_;
  }

 private:
  Core() : CoreBase(State::Initial, 2) {}
  explicit Core(Try<T>&& t) : CoreBase(State::ResultOnly, 1) { ::new (&result_) Result(std::move(t)); }
  template <typename... Args>
  explicit Core(std::in_place_t, Args&&... args) : CoreBase(State::ResultOnly, 1) {
    ::new (&result_) Result(std::in_place, std::forward<Args>(args)...);
  }

  ~Core() override {
    if (destroyDerived()) {
      result_.~Result();
    }
  }

  const Core& getCore() const {
    const Core* c = this;
    while (c->state_.load(std::memory_order_acquire) == State::Proxied) {
      c = static_cast<const Core*>(c->proxy_);
    }
    return *c;
  }
  Core& getCore() { return const_cast<Core&>(std::as_const(*this).getCore()); }

  // Constructed only while the state is ResultOnly or Completed.
  union {
    Result result_;
  };
};

} // namespace zelko::futures::detail
